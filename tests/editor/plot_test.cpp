// The response plot: when curves are asked for, and what the plot draws,
// probed in a window 2400 pixels wide (two pixels per strip unit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "editor_rig.h"
#include "params.h"
#include "plot.h"

namespace {

using zvtest::DrawnText;
using zvtest::EditorRig;
using zvtest::Rgb;

const Rgb BG{20, 22, 26}, GRID{42, 45, 51}, ZERO{90, 94, 102}, BLUE{77, 163, 255}, GREY{141, 145, 154};

double xOf(double f) { return 58 + 1124 * std::log(f / 20) / std::log(1000.0); }

// Strip-unit point of a plot point.
struct Plot {
    EditorRig& r;
    double lo, hi;
    double y(double v) const { return 150 + 260 - (v - lo) * 224 / (hi - lo); }
    Rgb at(double x, double plotY) const { return r.atStrip(x, 150 + plotY); }
    // The brightest pixel of the window column at strip x within 1.5 units of strip y.
    Rgb brightest(double x, double sy) const {
        Rgb best{0, 0, 0};
        const double px = r.sx(x);
        for (double py = r.sy(sy - 1.5); py <= r.sy(sy + 1.5); py += 1)
            if (r.at(px, py).luma() > best.luma()) best = r.at(px, py);
        return best;
    }
};

// A straight line on the plot: i runs linearly along the x axis, so a ramp
// from first to last in dB is straight from (58, y(first)) to (1182, y(last)).
std::vector<double> ramp(double first, double last) {
    std::vector<double> c(120);
    for (int i = 0; i < 120; ++i) c[i] = first + (last - first) * i / 119.0;
    return c;
}

// first over points 0..59, then a ramp to last at point 119.
std::vector<double> flatThen(double first, double last) {
    std::vector<double> c(120, first);
    for (int i = 60; i < 120; ++i) c[i] = first + (last - first) * (i - 59) / 60.0;
    return c;
}

// Level grid and labels over the fitted range: every step a line in the grid
// colour (brighter at 0 dB), the background half way between, the label
// right-aligned at 50 with its baseline 4 below the line.
TEST(Plot, LevelGridFitsTheCurves) {
    const struct {
        bool curves;
        double mn, mx;
        double lo, hi, step;
    } cases[] = {
        {false, 0, 0, -25, 15, 5},
        {true, -40, 10, -45, 15, 5},
        {true, -10, 20, -25, 25, 5},
        {true, -60, 10, -65, 15, 10},  // 10 dB steps from an odd multiple of 5: no 0 line
        {true, -2, 2, -25, 15, 5},
        {true, -42.5, 10, -50, 15, 10},  // the last line at +10: the grid stops at hi
        {true, -20, 12.5, -25, 20, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mn << ".." << c.mx);
        EditorRig r(2400, false);
        if (c.curves) {
            // Flat over the left half, a quarter step above a grid line, so the
            // probe column at 25 Hz sees the curves well apart from the grid;
            // then out to the extremes.
            const double m0 = c.lo + c.step * 1.25;
            r.curveNow = flatThen(m0, c.mx);
            r.curveRef = flatThen(m0, c.mn);
            r.curveRef[7] = std::nan("");  // passed over by the fit
        }
        r.paint();
        const Plot p{r, c.lo, c.hi};
        const double x = xOf(25);  // between the 20 Hz and 30 Hz grid lines
        int lines = 0;
        for (double v = c.lo; v <= c.hi + 1e-9; v += c.step, ++lines) {
            EXPECT_LE(zvtest::dist(p.brightest(x, p.y(v)), v == 0 ? ZERO : GRID), 1) << v;
            if (v < c.hi) {
                EXPECT_EQ(zvtest::dist(r.atStrip(x, p.y(v + c.step / 2)), BG), 0) << v;
            }
            char label[16];
            std::snprintf(label, sizeof label, v == 0 ? "0" : "%+.0f", v);
            auto found = r.find(label);
            ASSERT_EQ(found.size(), 1u) << label;
            EXPECT_NEAR(found[0].x1 / 2, 50, 0.6) << label;
            EXPECT_NEAR(found[0].y1 / 2 - r.sy(0) / 2, p.y(v) + 4, 0.6) << label;
        }
        EXPECT_EQ(lines, int(std::floor((c.hi - c.lo) / c.step + 1e-9)) + 1);
        for (double beyond : {c.lo - c.step, c.hi + c.step}) {
            char label[16];
            std::snprintf(label, sizeof label, "%+.0f", beyond);
            EXPECT_TRUE(r.find(label).empty()) << label;
        }
    }
}

// The current curve's blue lies on the point computed from the curve; a NaN
// value is drawn at the top of the plot area.
TEST(Plot, CurrentCurveIsBlueOnItsPoints) {
    EditorRig r(2400, false);
    r.curveNow = ramp(8, -30);
    r.curveNow[100] = std::nan("");
    r.curveRef = std::vector<double>(120, 0.0);
    r.paint();
    const Plot p{r, -35, 15};  // fitted: floor(-33 / 5) * 5 and ceil(11 / 5) * 5
    for (int i : {20, 45, 70}) {
        const double x = 58 + 1124 * i / 119.0;
        EXPECT_LE(zvtest::dist(r.atStrip(x, p.y(r.curveNow[i])), BLUE), 2) << i;
        EXPECT_NEAR(x, xOf(20 * std::pow(1000.0, i / 119.0)), 1e-9);
    }
    EXPECT_LE(zvtest::dist(r.atStrip(58 + 1124 * 100 / 119.0, 150 + 36.5), BLUE), 2);
    // The dashed reference at 0 dB: grey on a dash, never blue.
    int grey = 0;
    for (double x = 600; x < 700; x += 1) grey += zvtest::dist(p.brightest(x, p.y(0)), GREY) <= 3;
    EXPECT_GT(grey, 30);
    EXPECT_LT(grey, 80);
}

TEST(Plot, TitleFollowsTheOutputThenTheSpeakerSwitch) {
    const struct {
        double dir, speaker;
        const char* title;
    } cases[] = {
        {1, 1, "FREQUENCY RESPONSE  (small signal, direct out, re 1 kHz)"},
        {1, 0, "FREQUENCY RESPONSE  (small signal, direct out, re 1 kHz)"},
        {0, 1, "FREQUENCY RESPONSE  (small signal, re 1 kHz, with speaker)"},
        {0, 0, "FREQUENCY RESPONSE  (small signal, speaker outputs, re 1 kHz)"},
    };
    for (const auto& c : cases) {
        EditorRig r(2400, false);
        r.params[P_DIR] = c.dir;
        r.params[P_SPEAKER] = c.speaker;
        r.paint();
        auto found = r.find(c.title);
        ASSERT_EQ(found.size(), 1u) << c.title;
        EXPECT_NEAR(found[0].x0 / 2, 58, 0.5);
        EXPECT_LT(found[0].y0 / 2 - r.sy(0) / 2, 150 + 22);
        EXPECT_GT(found[0].y1 / 2 - r.sy(0) / 2, 150 + 22);  // the parentheses descend
        EXPECT_TRUE(found[0].bold);
        EXPECT_DOUBLE_EQ(found[0].size, 13);
    }
}

// Frequency labels centred on their ticks, the string markers, axis names and
// the legend whose samples stand left of their texts.
TEST(Plot, FrequencyLabelsMarkersAxisNamesAndLegend) {
    EditorRig r(2400, false);
    r.paint();
    const double top = r.sy(0) / 2;
    const struct {
        double f;
        const char* label;
    } ticks[] = {{20, "20"},   {50, "50"},   {100, "100"}, {200, "200"},  {500, "500"},
                 {1000, "1k"}, {2000, "2k"}, {5000, "5k"}, {10000, "10k"}, {20000, "20k"}};
    for (const auto& t : ticks) {
        auto found = r.find(t.label);
        ASSERT_EQ(found.size(), 1u) << t.label;
        EXPECT_NEAR(found[0].cx() / 2, xOf(t.f), 0.5) << t.label;
        EXPECT_NEAR(found[0].y1 / 2 - top, 150 + 281, 0.6) << t.label;
    }
    for (auto [f, letter] : {std::pair{41.2, "E"}, std::pair{30.9, "B"}}) {
        auto found = r.find(letter);
        ASSERT_EQ(found.size(), 1u) << letter;
        EXPECT_NEAR(found[0].x0 / 2, xOf(f) + 4, 0.5);
        EXPECT_TRUE(found[0].bold);
        // Dashes 2 on, 4 off from the top: on at 97, off at 100.
        EXPECT_GT(r.atStrip(xOf(f), 150 + 97).luma(), BG.luma() + 40) << letter;
        EXPECT_EQ(zvtest::dist(r.atStrip(xOf(f), 150 + 100.5), BG), 0) << letter;
    }
    auto hz = r.find("Hz");
    ASSERT_EQ(hz.size(), 1u);
    EXPECT_NEAR(hz[0].cx() / 2, 620, 0.5);
    auto db = r.find("dB");
    ASSERT_EQ(db.size(), 1u);
    EXPECT_NEAR((db[0].y0 + db[0].y1) / 4 - top, 150 + 148, 0.5);
    EXPECT_GT(db[0].y1 - db[0].y0, db[0].x1 - db[0].x0);  // upright: turned a quarter
    EXPECT_LT(db[0].x1 / 2, 58);

    auto now = r.find("current setting"), ref = r.find("knobs at 5, switches off");
    ASSERT_EQ(now.size(), 1u);
    ASSERT_EQ(ref.size(), 1u);
    const double xc = now[0].x0 / 2 - 38, xr = ref[0].x0 / 2;
    EXPECT_NEAR(ref[0].x1 / 2, 1182, 1.5);
    EXPECT_NEAR(xc, xr - 44 - 40 - (now[0].x1 - now[0].x0) / 2, 2.0);
    EXPECT_LE(zvtest::dist(r.atStrip(xc + 15, 150 + 18), BLUE), 1);
    EXPECT_LE(zvtest::dist(r.atStrip(xr - 34, 150 + 18), GREY), 1);  // first dash: 8 on
    EXPECT_EQ(zvtest::dist(r.atStrip(xr - 27, 150 + 18), BG), 0);   // then 6 off
}

// Curves are asked for when a parameter of the key changes and for nothing else.
TEST(Plot, OnlyKeyParametersRequestCurves) {
    EditorRig r(1200, false);
    r.curveNow = r.curveRef = ramp(0, 0);
    r.clock = 1;
    r.paint();
    ASSERT_EQ(r.plotCalls, 1);
    EXPECT_EQ(r.gui.plotKey, zvgui::plotKeyOf(r.params));
    EXPECT_EQ(r.gui.lastPlotTime, 1);
    const std::vector<int> key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 20, 21};
    for (int i = 0; i < N_PARAMS; ++i) {
        SCOPED_TRACE(i);
        const int before = r.plotCalls;
        r.params[i] = PD[i].max - (PD[i].max - PD[i].min) * 0.25;
        r.clock += 1;
        r.paint();
        const bool inKey = std::find(key.begin(), key.end(), i) != key.end();
        EXPECT_EQ(r.plotCalls - before, inKey ? 1 : 0);
        EXPECT_FALSE(r.gui.plotPending);
        r.clock += 1;
        r.paint();  // the same key again asks for nothing
        EXPECT_EQ(r.plotCalls - before, inKey ? 1 : 0);
    }
    // A change below four significant digits leaves the key alone.
    r.params[P_VOLUME] = 7.5 + 1e-5;
    r.clock += 1;
    const int before = r.plotCalls;
    r.paint();
    EXPECT_EQ(r.plotCalls, before);
}

// Two key changes 50 ms apart: the second waits until more than 0.1 s have
// passed since the request before it; with no current curve it goes at once.
TEST(Plot, SecondChangeWithinATenthIsHeldBack) {
    EditorRig r(1200, false);
    r.curveNow = r.curveRef = ramp(0, 0);
    r.clock = 10;
    r.paint();
    ASSERT_EQ(r.plotCalls, 1);
    r.params[P_BASS] = 6;
    r.clock = 10.2;
    r.paint();
    ASSERT_EQ(r.plotCalls, 2);
    r.params[P_BASS] = 7;
    r.clock = 10.25;
    r.paint();
    EXPECT_EQ(r.plotCalls, 2);
    EXPECT_TRUE(r.gui.plotPending);
    r.clock = 10.29;
    r.paint();
    EXPECT_EQ(r.plotCalls, 2);
    EXPECT_TRUE(r.gui.plotPending);
    r.clock = 10.31;
    r.paint();
    EXPECT_EQ(r.plotCalls, 3);
    EXPECT_FALSE(r.gui.plotPending);
    EXPECT_EQ(r.gui.lastPlotTime, 10.31);
    EXPECT_EQ(r.gui.plotKey, zvgui::plotKeyOf(r.params));

    // While the plot circuit is being built the callback hands out no curves:
    // then a change is asked for at the next paint, however soon.
    r.curveNow.clear();
    r.curveRef.clear();
    r.params[P_BASS] = 8;
    r.clock = 10.5;
    r.paint();
    EXPECT_EQ(r.plotCalls, 4);
    EXPECT_TRUE(r.gui.curveNow.empty());
    r.params[P_BASS] = 9;
    r.clock = 10.51;
    r.paint();
    EXPECT_EQ(r.plotCalls, 5);
    EXPECT_FALSE(r.gui.plotPending);
}

TEST(Plot, WithoutTheCallbackNothingIsRequestedOrHeld) {
    EditorRig r(2400, false);
    r.gui.plotCurves = nullptr;
    r.gui.plotPending = true;
    r.paint();
    EXPECT_FALSE(r.gui.plotPending);
    EXPECT_TRUE(r.gui.plotKey.empty());
    EXPECT_EQ(r.find("+15").size(), 1u);
    EXPECT_EQ(r.find("-25").size(), 1u);
    EXPECT_EQ(r.find("knobs at 5, switches off").size(), 1u);
}

}  // namespace
