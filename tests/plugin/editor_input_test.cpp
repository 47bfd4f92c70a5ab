// Real X input to the embedded editor: events sent to its window through the
// X server, the timer driven by the host, and what reaches the host's flush.

#include <chrono>
#include <cmath>
#include <thread>

#include "editor_fixture.h"

namespace {

enum Kind { PRESS, RELEASE, MOTION, LEAVE, EXPOSE };
enum Space { PANEL, STRIP };

// One X event at a point of the panel or the lower strip.
struct Act {
    Kind kind;
    Space space = PANEL;
    double x = 0, y = 0;
    unsigned button = 1;
    unsigned long timeMs = 0;
};

struct InputTest : EditorTest {
    void SetUp() override {
        EditorTest::SetUp();
        if (HasFatalFailure()) return;
        openEditor();
    }

    // Ticks until the response plot's circuit has arrived and its curves are
    // painted, so that the arrival does not paint in the middle of a count.
    void settlePlot() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (ui()->curveNow.size() != 120 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            tick();
        }
        ASSERT_EQ(ui()->curveNow.size(), 120u);
    }

    // Sets parameters as the host would, and forgets what that flushed.
    void hostSet(const std::vector<std::pair<clap_id, double>>& values) {
        zvh::EventList ev;
        for (const auto& [id, v] : values) zvh::pushValue(ev, id, v);
        ASSERT_TRUE(zvh::flush(h, ev));
        takeOut();
    }

    void resize(uint32_t w) {
        uint32_t ww = w, hh = 0;
        h.gui->adjust_size(h.plugin, &ww, &hh);
        h.gui->set_size(h.plugin, w, hh);
        XResizeWindow(e.dpy, e.parent, w, hh);
    }

    // Window pixels of a point.
    std::pair<int, int> px(const Act& a) const {
        const double w = ui()->width, e1 = w / 1800, s = w / 1200;
        if (a.space == PANEL) return {static_cast<int>(std::lround(a.x * e1)), static_cast<int>(std::lround(a.y * e1))};
        return {static_cast<int>(std::lround(a.x * s)), static_cast<int>(std::lround(260 * e1 + a.y * s))};
    }

    // Sends the events to the editor's window; the plug-in's connection has
    // them queued when this returns (a round trip on it follows ours).
    void send(const std::vector<Act>& acts) {
        const Window w = ui()->win;
        for (const Act& a : acts) {
            XEvent ev{};
            const auto [x, y] = px(a);
            long mask = 0;
            switch (a.kind) {
                case PRESS:
                case RELEASE:
                    ev.type = a.kind == PRESS ? ButtonPress : ButtonRelease;
                    ev.xbutton.window = w;
                    ev.xbutton.x = x;
                    ev.xbutton.y = y;
                    ev.xbutton.button = a.button;
                    ev.xbutton.time = a.timeMs;
                    ev.xbutton.same_screen = True;
                    mask = a.kind == PRESS ? ButtonPressMask : ButtonReleaseMask;
                    break;
                case MOTION:
                    ev.type = MotionNotify;
                    ev.xmotion.window = w;
                    ev.xmotion.x = x;
                    ev.xmotion.y = y;
                    ev.xmotion.time = a.timeMs;
                    ev.xmotion.same_screen = True;
                    mask = PointerMotionMask;
                    break;
                case LEAVE:
                    ev.type = LeaveNotify;
                    ev.xcrossing.window = w;
                    mask = LeaveWindowMask;
                    break;
                case EXPOSE:
                    ev.type = Expose;
                    ev.xexpose.window = w;
                    ev.xexpose.width = 10;
                    ev.xexpose.height = 10;
                    mask = ExposureMask;
                    break;
            }
            ASSERT_TRUE(XSendEvent(e.dpy, w, False, mask, &ev));
        }
        XSync(e.dpy, False);
        XSync(inst()->display, False);
    }

    // Sends, ticks once, and returns what the host received.
    std::vector<Rec> run(const std::vector<Act>& acts) {
        send(acts);
        tick();
        return takeOut();
    }
};

// Worked examples of clicks, drags, double clicks, wheel steps and levers.
TEST_F(InputTest, WorkedExamples) {
    const double in1 = std::round(std::pow(5000.0, (10 * std::log(100.0) / std::log(5000.0) + 1.0) / 10));
    const struct Case {
        const char* name;
        uint32_t width;
        std::vector<std::pair<clap_id, double>> before;
        std::vector<Act> acts;
        std::vector<Rec> sent;
    } cases[] = {
        // At width 900 window pixels are half panel units.
        {"(145, 59) is on knob 0", 900, {}, {{PRESS, PANEL, 290, 118}, {RELEASE, PANEL, 290, 118}},
         {begin(P_VOLUME), end(P_VOLUME)}},
        {"(172, 59) still on knob 0", 900, {}, {{PRESS, PANEL, 344, 118}, {RELEASE, PANEL, 344, 118}},
         {begin(P_VOLUME), end(P_VOLUME)}},
        {"(174, 59) on none", 900, {}, {{PRESS, PANEL, 348, 118}, {RELEASE, PANEL, 348, 118}}, {}},
        // At width 1200 window pixels are strip units.
        {"INPUT dragged 20 strip units up",
         1200,
         {{P_LEVEL, 100}},
         {{PRESS, STRIP, 1020, 72}, {MOTION, STRIP, 1020, 52}, {RELEASE, STRIP, 1020, 52}},
         {begin(P_LEVEL), val(P_LEVEL, in1), end(P_LEVEL)}},
        {"double click on knob 3",
         1400,
         {{P_LOMID, 3}},
         {{PRESS, PANEL, 910, 118, 1, 1000},
          {RELEASE, PANEL, 910, 118, 1, 1050},
          {PRESS, PANEL, 910, 118, 1, 1300},
          {RELEASE, PANEL, 910, 118, 1, 1350}},
         {begin(P_LOMID), end(P_LOMID), begin(P_LOMID), val(P_LOMID, 5.0), end(P_LOMID)}},
        {"clicks further apart are two drags",
         1400,
         {{P_LOMID, 3}},
         {{PRESS, PANEL, 910, 118, 1, 1000},
          {RELEASE, PANEL, 910, 118, 1, 1050},
          {PRESS, PANEL, 910, 118, 1, 1350},
          {RELEASE, PANEL, 910, 118, 1, 1400}},
         {begin(P_LOMID), end(P_LOMID), begin(P_LOMID), end(P_LOMID)}},
        {"knob 3 then knob 4 is a new drag",
         1400,
         {},
         {{PRESS, PANEL, 910, 118, 1, 1000},
          {RELEASE, PANEL, 910, 118, 1, 1050},
          {PRESS, PANEL, 1020, 118, 1, 1100},
          {RELEASE, PANEL, 1020, 118, 1, 1150}},
         {begin(P_LOMID), end(P_LOMID), begin(P_BASS), end(P_BASS)}},
        {"double click on OUTPUT",
         1400,
         {{P_OUTDB, 6}},
         {{PRESS, STRIP, 1130, 72, 1, 5000}, {RELEASE, STRIP, 1130, 72, 1, 5010}, {PRESS, STRIP, 1130, 72, 1, 5100}},
         {begin(P_OUTDB), end(P_OUTDB), begin(P_OUTDB), val(P_OUTDB, 0.0), end(P_OUTDB)}},
        {"double click on INPUT",
         1400,
         {{P_LEVEL, 500}},
         {{PRESS, STRIP, 1020, 72, 1, 5000}, {RELEASE, STRIP, 1020, 72, 1, 5010}, {PRESS, STRIP, 1020, 72, 1, 5100}},
         {begin(P_LEVEL), end(P_LEVEL), begin(P_LEVEL), val(P_LEVEL, 100.0), end(P_LEVEL)}},
        {"wheel at the volume knob's end",
         1400,
         {{P_VOLUME, 9.9}},
         {{PRESS, PANEL, 290, 118, 4}, {PRESS, PANEL, 290, 118, 4}},
         {begin(P_VOLUME), val(P_VOLUME, 10.0), end(P_VOLUME)}},
        {"wheel up on OUTPUT at 0 dB", 1400, {{P_OUTDB, 0}}, {{PRESS, STRIP, 1130, 72, 4}},
         {begin(P_OUTDB), val(P_OUTDB, 1.0), end(P_OUTDB)}},
        {"wheel down on treble", 1400, {{P_TREBLE, 5}}, {{PRESS, PANEL, 690, 118, 5}},
         {begin(P_TREBLE), val(P_TREBLE, 4.8), end(P_TREBLE)}},
        {"upper half of the oversampling lever at 0", 1400, {{P_OS, 0}}, {{PRESS, STRIP, 182, 50}}, {}},
        {"lower half of the oversampling lever: 1, 2, stays 2",
         1400,
         {{P_OS, 0}},
         {{PRESS, STRIP, 182, 120}, {PRESS, STRIP, 182, 120}, {PRESS, STRIP, 182, 120}},
         {begin(P_OS), val(P_OS, 1), end(P_OS), begin(P_OS), val(P_OS, 2), end(P_OS)}},
        {"speaker lever: click toggles, wheel up on, wheel down off",
         1400,
         {{P_SPEAKER, 0}},
         {{PRESS, STRIP, 72, 90}, {PRESS, STRIP, 72, 90, 5}, {PRESS, STRIP, 72, 90, 4}},
         {begin(P_SPEAKER), val(P_SPEAKER, 1), end(P_SPEAKER), begin(P_SPEAKER), val(P_SPEAKER, 0), end(P_SPEAKER),
          begin(P_SPEAKER), val(P_SPEAKER, 1), end(P_SPEAKER)}},
        {"output lever: wheel up gives the speaker outputs", 1400, {{P_DIR, 1}}, {{PRESS, STRIP, 294, 30, 4}},
         {begin(P_DIR), val(P_DIR, 0), end(P_DIR)}},
        {"output lever: click toggles", 1400, {{P_DIR, 0}}, {{PRESS, STRIP, 294, 146}},
         {begin(P_DIR), val(P_DIR, 1), end(P_DIR)}},
        {"panel switch click toggles", 1400, {{P_BSW, 1}}, {{PRESS, PANEL, 1245 + 30, 122 - 50}},
         {begin(P_BSW), val(P_BSW, 0), end(P_BSW)}},
        {"reference line with fixed reference goes back to auto", 1400, {{P_REF, 1}}, {{PRESS, STRIP, 1020, 145}},
         {begin(P_REF), val(P_REF, 0), end(P_REF)}},
        {"a release without a drag", 1400, {}, {{RELEASE, PANEL, 290, 118}}, {}},
        {"other buttons are ignored", 1400, {}, {{PRESS, PANEL, 290, 118, 3}, {PRESS, PANEL, 290, 118, 2}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resize(c.width);
        ASSERT_EQ(ui()->width, static_cast<int>(c.width));
        hostSet(c.before);
        ui()->lastClickKnob = -2;
        EXPECT_EQ(run(c.acts), c.sent);
        EXPECT_EQ(ui()->dragKnob, -1);
        EXPECT_EQ(inst()->gestureParam, -1);
    }
}

TEST_F(InputTest, ReferenceLineInAutoClearsTheLearnedPeak) {
    inst()->learnedPeak = 0.5;
    EXPECT_EQ(run({{PRESS, STRIP, 1020, 145}}), std::vector<Rec>{});
    EXPECT_EQ(inst()->learnedPeak.load(), 0.0);
    EXPECT_TRUE(inst()->peakResetReq.load());
}

TEST_F(InputTest, DragValuesAndHover) {
    hostSet({{P_BASS, 5}});
    // Panel knobs: 0.04 per panel unit, upwards raises the value.
    send({{PRESS, PANEL, 1020, 118}, {MOTION, PANEL, 1020, 93}});
    tick();
    EXPECT_EQ(value(P_BASS), 6.0);
    EXPECT_EQ(ui()->dragKnob, 4);
    send({{MOTION, PANEL, 1020, 300}, {LEAVE}});  // far below: clamped at 0
    tick();
    EXPECT_EQ(value(P_BASS), 0.0);
    EXPECT_TRUE(ui()->hoverShown);  // kept while dragging
    send({{RELEASE, PANEL, 1020, 300}});
    tick();
    EXPECT_EQ(takeOut(), (std::vector<Rec>{begin(P_BASS), val(P_BASS, 6.0), val(P_BASS, 0.0), end(P_BASS)}));

    send({{MOTION, PANEL, 1335, 122}});
    tick();
    EXPECT_EQ(ui()->hover, 25);
    EXPECT_TRUE(ui()->hoverShown);
    send({{MOTION, STRIP, 1130, 72}});
    tick();
    EXPECT_EQ(ui()->hover, 10);
    send({{MOTION, STRIP, 72, 90}});  // a lever is no hover target
    tick();
    EXPECT_EQ(ui()->hover, -1);
    EXPECT_FALSE(ui()->hoverShown);
}

// The repaint rule: at most one paint per tick, only when an event asked for
// it or the signature changed.
TEST_F(InputTest, RepaintOnlyWhenAskedOrChanged) {
    settlePlot();
    tick(2);
    const uint64_t base = ui()->paintCount;
    tick(2);  // nothing changed
    EXPECT_EQ(ui()->paintCount, base);

    send({{EXPOSE}, {EXPOSE}, {MOTION, PANEL, 290, 118}, {MOTION, PANEL, 300, 118}});
    tick();
    EXPECT_EQ(ui()->paintCount, base + 1);  // four events, one paint
    send({{MOTION, PANEL, 295, 118}});      // same hover: no paint
    tick();
    EXPECT_EQ(ui()->paintCount, base + 1);
    send({{PRESS, PANEL, 20, 20}});  // a press on nothing
    tick();
    EXPECT_EQ(ui()->paintCount, base + 1);
    send({{PRESS, PANEL, 20, 20, 4}});  // a wheel step on nothing still repaints
    tick();
    EXPECT_EQ(ui()->paintCount, base + 2);

    inst()->meters[1] = 0.001;  // 60 log10(1.001) rounds to 0: the same signature
    tick();
    EXPECT_EQ(ui()->paintCount, base + 2);
    inst()->meters[1] = 0.05;  // one step up
    tick();
    EXPECT_EQ(ui()->paintCount, base + 3);
    tick();
    EXPECT_EQ(ui()->paintCount, base + 3);

    send({{EXPOSE}});  // an Expose alone, with nothing else changed
    tick();
    EXPECT_EQ(ui()->paintCount, base + 4);
    XClearArea(e.dpy, ui()->win, 0, 0, 0, 0, True);  // one the server makes
    send({});
    tick();
    EXPECT_EQ(ui()->paintCount, base + 5);
}

// Each lever takes presses over the whole of its box, corners and edges
// included, and none just outside it. At width 1800 a strip unit is 1.5
// pixels and the box edges fall on whole pixels; a pixel further out lies
// outside.
TEST_F(InputTest, LeverBoxesReachTheirEdgesAndNoFurther) {
    resize(1800);
    const double out = 1 / 1.5;  // one pixel in strip units
    const double y0 = 26, y1 = 148, mid = 88;
    const struct {
        double x0, x1;
        clap_id p;
        bool threePos;
    } boxes[] = {{28, 116, P_SPEAKER, false}, {138, 226, P_OS, true}, {250, 338, P_DIR, false},
                 {362, 450, P_PWR, false},    {474, 562, P_TAP, true}};
    for (const auto& b : boxes) {
        const clap_id p = b.p;
        const double xm = (b.x0 + b.x1) / 2;
        const struct {
            double x, y;
            bool inside;
        } probes[] = {
            {b.x0, y0, true},        {b.x1, y0, true},        {b.x0, y1, true},    {b.x1, y1, true},
            {b.x0 - out, mid, false}, {b.x1 + out, mid, false}, {xm, y0 - out, false}, {xm, y1 + out, false},
        };
        for (const auto& c : probes) {
            SCOPED_TRACE(testing::Message() << "parameter " << p << " at " << c.x << ", " << c.y);
            hostSet({{p, 1}});
            // From 1 a toggle goes to 0, a three-position lever up to 0 or down to 2.
            const double after = b.threePos && c.y >= mid ? 2 : 0;
            const std::vector<Rec> want = c.inside ? std::vector<Rec>{begin(p), val(p, after), end(p)} : std::vector<Rec>{};
            EXPECT_EQ(run({{PRESS, STRIP, c.x, c.y}}), want);
        }
    }
}

// A key change less than 0.1 s after the last curve request is held back;
// the pump keeps repainting until it goes out, then rests.
TEST_F(InputTest, HeldBackCurveRequestKeepsRepainting) {
    settlePlot();
    // The request rule reads a clock of the test's (a slow paint must not
    // decide what counts as 0.1 s); the signature's tick stays on the real one.
    double now = ui()->lastPlotTime + 1.0;
    ui()->plotClock = [&now] { return now; };
    hostSet({{P_BASS, 7}});
    tick();  // requested at once
    EXPECT_FALSE(ui()->plotPending);
    hostSet({{P_BASS, 8}});
    now += 0.05;
    tick();  // 50 ms after that request: held back
    ASSERT_TRUE(ui()->plotPending);
    const uint64_t base = ui()->paintCount;
    now += 0.06;
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    tick();  // the tenth-second tick repaints, and the request goes out
    EXPECT_EQ(ui()->paintCount, base + 1);
    EXPECT_FALSE(ui()->plotPending);
    tick(3);
    EXPECT_EQ(ui()->paintCount, base + 2);  // the signature loses its tick once, then rest
}

TEST_F(InputTest, EventsAfterTheParentDestroyedTheWindowAreDiscarded) {
    tick();
    send({{EXPOSE}, {EXPOSE}});  // queued before the window goes
    XDestroyWindow(e.dpy, e.parent);
    XSync(e.dpy, False);
    XSync(inst()->display, False);
    e.parent = 0;
    const uint64_t paints = ui()->paintCount;
    tick(2);
    EXPECT_EQ(ui()->win, 0u);
    EXPECT_EQ(ui()->paintCount, paints);
    inst()->meters[0] = 5.0;  // a changed signature paints nothing either
    tick();
    EXPECT_EQ(ui()->paintCount, paints);
}

}  // namespace
