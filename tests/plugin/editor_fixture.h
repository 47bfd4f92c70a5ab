// The built plug-in's editor embedded by the project's host under a private
// X server. The test inspects windows through the host's own connection and
// reads the editor record behind the instance.
#pragma once

#include <tuple>
#include <vector>

#include "clap_fixture.h"  // gtest before Xlib, whose macros clash with its names
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "gui.h"
#include "host_gui.h"
#include "xserver.h"

struct EditorTest : ClapTest {
    zvh::Editor e;

    void SetUp() override {
        const std::string why = xtest::startServer();
        ASSERT_EQ(why, "") << why;
        ClapTest::SetUp();
        ASSERT_NE(h.gui, nullptr);
    }
    void TearDown() override {
        zvh::closeEditor(h, e);
        ClapTest::TearDown();
    }

    void openEditor() { ASSERT_TRUE(zvh::openEditor(h, e, true)) << e.error; }
    zvgui::Gui* ui() const { return inst()->gui; }
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) zvh::tickEditor(h);
    }

    // Children of a window, asked of the server.
    std::vector<Window> children(Window w) const {
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        std::vector<Window> out;
        if (XQueryTree(e.dpy, w, &root, &parent, &kids, &n))
            for (unsigned i = 0; i < n; ++i) out.push_back(kids[i]);
        if (kids) XFree(kids);
        return out;
    }

    // The host's output events as (type, param, value) in order; cleared.
    using Rec = std::tuple<uint16_t, clap_id, double>;
    std::vector<Rec> takeOut() {
        std::vector<Rec> r;
        for (size_t i = 0; i < h.out.events.size(); ++i) {
            const clap_event_header* ev = zvh::at(h.out, i);
            if (ev->type == CLAP_EVENT_PARAM_VALUE) {
                const auto* v = reinterpret_cast<const clap_event_param_value*>(ev);
                r.emplace_back(ev->type, v->param_id, v->value);
            } else {
                const auto* g = reinterpret_cast<const clap_event_param_gesture*>(ev);
                r.emplace_back(ev->type, g->param_id, 0.0);
            }
        }
        h.out.events.clear();
        return r;
    }
};

inline EditorTest::Rec begin(clap_id p) { return {CLAP_EVENT_PARAM_GESTURE_BEGIN, p, 0.0}; }
inline EditorTest::Rec end(clap_id p) { return {CLAP_EVENT_PARAM_GESTURE_END, p, 0.0}; }
inline EditorTest::Rec val(clap_id p, double v) { return {CLAP_EVENT_PARAM_VALUE, p, v}; }
