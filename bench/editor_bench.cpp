// The editor on the host's main thread: the built .clap embedded by the
// project's host under a private X server, editor 1400 px wide.
//
// BM_EditorIdleTick: one timer tick with no event and nothing changed (the
// status line, the meters, the pump's signature test; no paint).
// BM_EditorPump100Motions: one tick whose pump handles 100 queued pointer
// motions (the hover changing on every one) and paints once.
// Times are milliseconds of the main thread: real time includes the X
// server's work that the tick waits for at its end; counter paints = paints
// per tick.
#include <benchmark/benchmark.h>

#include "clap_host.h"
#include "gui.h"
#include "host_gui.h"
#include "plugin.h"
#include "xserver.h"

namespace {

struct EditorRig {
    zvh::Host h;
    zvh::Editor e;
    std::string error;

    EditorRig() {
        error = xtest::startServer();
        if (!error.empty()) return;
        if (!zvh::open(h, ZV_CLAP_PATH) || !zvh::create(h)) {
            error = h.error;
            return;
        }
        if (!zvh::openEditor(h, e, true)) {
            error = e.error;
            return;
        }
        for (int i = 0; i < 3; ++i) zvh::tickEditor(h);
    }
    ~EditorRig() {
        zvh::closeEditor(h, e);
        zvh::close(h);
    }
    zvgui::Gui* ui() const { return toPlugin(h.plugin)->gui; }
};

void BM_EditorIdleTick(benchmark::State& state) {
    EditorRig r;
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const uint64_t before = r.ui()->paintCount;
    for (auto _ : state) zvh::tickEditor(r.h);
    state.counters["paints"] =
        benchmark::Counter(static_cast<double>(r.ui()->paintCount - before), benchmark::Counter::kAvgIterations);
}

void BM_EditorPump100Motions(benchmark::State& state) {
    EditorRig r;
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const Window w = r.ui()->win;
    Display* plug = toPlugin(r.h.plugin)->display;
    const uint64_t before = r.ui()->paintCount;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 100; ++i) {
            XEvent ev{};
            ev.type = MotionNotify;
            ev.xmotion.window = w;
            ev.xmotion.x = i % 2 ? 225 : 20;  // on knob 0, then off it
            ev.xmotion.y = 92;
            ev.xmotion.same_screen = True;
            XSendEvent(r.e.dpy, w, False, PointerMotionMask, &ev);
        }
        XSync(r.e.dpy, False);
        XSync(plug, False);  // the events wait in the plug-in's queue
        state.ResumeTiming();
        zvh::tickEditor(r.h);
    }
    state.counters["paints"] =
        benchmark::Counter(static_cast<double>(r.ui()->paintCount - before), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_EditorIdleTick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditorPump100Motions)->Unit(benchmark::kMillisecond)->UseRealTime();
