// The lower strip: drive meters, lever widgets, INPUT and OUTPUT knobs, the
// input-reference line and the strip's texts, probed in a window 2400 pixels
// wide (two pixels per strip unit).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "editor_rig.h"
#include "layout.h"
#include "params.h"

namespace {

using zvtest::DrawnText;
using zvtest::EditorRig;
using zvtest::Rgb;

constexpr double PI = 3.14159265358979323846;
const Rgb GREEN{62, 194, 90}, AMBER{232, 178, 60}, RED{255, 59, 42}, WELL{15, 17, 20};
const Rgb TEXT_RED{255, 179, 168}, TEXT{207, 209, 214}, DOT_AMBER{255, 217, 138};
using zvgui::METER_T0, zvgui::METER_DT, zvgui::METER_VALUE_X;
// The bar's left end and full length inside the well's outline.
constexpr double BAR0 = zvgui::METER_WELL_X + 1, BAR = zvgui::METER_WELL_W - 2;

// The one recorded text equal to s; fails the test when there is not exactly one.
DrawnText only(const EditorRig& r, const std::string& s) {
    auto found = r.find(s);
    EXPECT_EQ(found.size(), 1u) << s;
    return found.empty() ? DrawnText{} : found[0];
}

// Ink box of a text in strip units.
struct Box {
    double x0, y0, x1, y1;
};
Box strip(const EditorRig& r, const DrawnText& t) {
    const double s = r.gui.width / 1200.0, top = r.sy(0);
    return {t.x0 / s, (t.y0 - top) / s, t.x1 / s, (t.y1 - top) / s};
}

enum Bar { NONE, G, A, R };

TEST(DrawStrip, MeterBarsTextsAndColoursAtTheirThresholds) {
    const struct {
        int row;
        double m;
        Bar bar;
        double fraction;  // of the full bar
        const char* text;
    } cases[] = {
        {0, 0.7, G, 0.7 / 1.5, "70 %"},      {0, 0.71, A, 0.71 / 1.5, "71 %"}, {1, 1.0, R, 1 / 1.5, "100 %"},
        {2, 2.0, R, 1.0, "200 %"},            {3, 200, G, 200 / 375.0, "200 W"}, {3, 240, A, 240 / 375.0, "240 W"},
        {3, 300, A, 300 / 375.0, "300 W"},   {3, 301, R, 301 / 375.0, "301 W"}, {3, 400, R, 1.0, "400 W"},
        {3, 5, G, 5 / 375.0, "5.0 W"},       {4, 101, R, 101 / 125.0, "101 W"}, {4, 9.96, G, 9.96 / 125.0, "10.0 W"},
        // Figures past four digits read as the cap, so that they fit their column.
        {1, 99.994, R, 1.0, "9999 %"},      {2, 99.996, R, 1.0, ">9999 %"},   {0, 1e300, R, 1.0, ">9999 %"},
        {4, 9999.4, R, 1.0, "9999 W"},       {4, 9999.6, R, 1.0, ">9999 W"},   {3, 1e300, R, 1.0, ">9999 W"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " m " << c.m);
        EditorRig r(2400, false);
        r.gui.running = true;
        r.gui.meters[c.row] = c.m;
        r.paint();
        const double t = METER_T0 + METER_DT * c.row, yMid = t + 7;
        const Rgb want = c.bar == G ? GREEN : c.bar == A ? AMBER : RED;
        EXPECT_LE(zvtest::dist(r.atStrip(BAR0 + BAR * c.fraction / 2, yMid), want), 1);
        // The bar's end, where the scale mark is not on it.
        const double mark = c.row < 3 ? 1 / 1.5 : 0.8;
        if (std::abs(c.fraction - mark) * 168 > 2) {
            EXPECT_LE(zvtest::dist(r.atStrip(BAR0 + BAR * c.fraction - 0.75, yMid), want), 1);
            if (c.fraction < 0.98) {
                EXPECT_LE(zvtest::dist(r.atStrip(BAR0 + BAR * c.fraction + 0.75, yMid), WELL), 1);
            }
        }
        const DrawnText v = only(r, c.text);
        EXPECT_EQ(zvtest::dist(v.colour(), c.bar == R ? TEXT_RED : TEXT), 0);
        const Box b = strip(r, v);
        EXPECT_NEAR(b.x0, METER_VALUE_X, 1.0);
        EXPECT_NEAR(b.y1, t + 12, 0.6);
    }
}

// 0.04 W reads "-" and still draws a hairline green bar: the well's first
// column turns a little greener than with the same meter while not running.
TEST(DrawStrip, TinyPowerShowsADashAndAHairlineBar) {
    EditorRig on(2400, false), off(2400, false);
    on.gui.running = true;
    on.gui.meters[3] = off.gui.meters[3] = 0.04;
    on.gui.meters[4] = off.gui.meters[4] = 50;
    on.paint();
    off.paint();
    const double y = METER_T0 + METER_DT * 3 + 7;
    const Rgb a = on.atStrip(BAR0 + 0.1, y), b = off.atStrip(BAR0 + 0.1, y);
    EXPECT_GE(a.g - b.g, 3);
    EXPECT_LE(a.r - b.r, a.g - b.g);
    EXPECT_EQ(zvtest::dist(on.atStrip(BAR0 + 1, y), off.atStrip(BAR0 + 1, y)), 0);
    const DrawnText dash = only(on, "-");
    EXPECT_NEAR(strip(on, dash).y1, METER_T0 + METER_DT * 3 + 12, 7);
    EXPECT_NEAR(strip(on, dash).x0, METER_VALUE_X, 1.0);
}

TEST(DrawStrip, NotRunningShowsDashesMarksAndNoBars) {
    EditorRig r(2400, false);
    const double m[5] = {1.2, 0.8, 0.3, 350, 90};
    std::copy(m, m + 5, r.gui.meters);
    r.paint();
    EXPECT_EQ(r.find("-").size(), 5u);
    for (const DrawnText& t : r.find("-")) EXPECT_EQ(zvtest::dist(t.colour(), TEXT), 0);
    const double marks[5] = {1 / 1.5, 1 / 1.5, 1 / 1.5, 0.8, 0.8};
    for (int k = 0; k < 5; ++k) {
        const double t = METER_T0 + METER_DT * k;
        EXPECT_LE(zvtest::dist(r.atStrip(BAR0 + 20, t + 7), WELL), 1) << k;
        // The mark: white at alpha 0.45 over the well, one unit wide.
        const Rgb mark = r.atStrip(BAR0 + BAR * marks[k] - 0.25, t + 7);
        EXPECT_LE(zvtest::dist(mark, Rgb{int(std::lround(15 + 0.45 * 240)), int(std::lround(17 + 0.45 * 238)),
                                        int(std::lround(20 + 0.45 * 235))}),
                  1)
            << k;
    }
    EXPECT_EQ(only(r, "input stage").s, "input stage");
    EXPECT_EQ(only(r, "100 W amp").s, "100 W amp");
    EXPECT_EQ(only(r, "DRIVE").bold, true);
}

// The pointer of INPUT and OUTPUT: pixels on its line between radius 6 and 19
// are light, and beside it the knob's black.
TEST(DrawStrip, InputAndOutputKnobsPointAtTheirValues) {
    const struct {
        double level, outDb;
        double inDeg, outDeg;
    } cases[] = {{100, 0, 300 * std::log(100.0) / std::log(5000.0) - 150, 30},
                 {1, -36, -150, -150},
                 {5000, 24, 150, 150},
                 {0.5, 6, -150, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EditorRig r(2400, false);
        r.params[P_LEVEL] = c.level;
        r.params[P_OUTDB] = c.outDb;
        r.paint();
        for (int k = 0; k < 2; ++k) {
            const double a = (k ? c.outDeg : c.inDeg) * PI / 180, x = zvgui::KN_X[k];
            EXPECT_LE(zvtest::dist(r.atStrip(x + 12.5 * std::sin(a), 72 - 12.5 * std::cos(a)), Rgb{242, 242, 238}), 8)
                << k;
            for (double side : {-25.0, 25.0}) {
                const double b = a + side * PI / 180;
                EXPECT_LE(zvtest::dist(r.atStrip(x + 12.5 * std::sin(b), 72 - 12.5 * std::cos(b)), Rgb{12, 12, 12}), 1)
                    << k << " " << side;
            }
        }
    }
    EXPECT_NEAR(300 * std::log(100.0) / std::log(5000.0) - 150, 12.2, 0.05);
}

// The value texts, names and the reference line's three texts, placed as
// drawn: centred on the knob or on the line, in the rows of their baselines.
// The reference line's text lies in the band that takes its clicks
// (136 < y < 154) and across |x - 1020| < 85 give or take the two units by
// which the longest of its texts is wider.
TEST(DrawStrip, KnobAndReferenceTextsLandInTheirBoxes) {
    const struct {
        double level, outDb, ref, peakDb;
        const char* in;
        const char* out;
        const char* line;
    } cases[] = {
        {100, 0, 0, -999, "100 mV \xC2\xB7 -20.8 dBu", "+0.0 dB", "at your peak (not heard yet)"},
        {2400, -7.5, 0, -6.34, "2400 mV \xC2\xB7 +6.8 dBu", "-7.5 dB", "at your peak (-6.3 dBFS) \xC2\xB7 reset"},
        {1, 24, 1, -3, "1 mV \xC2\xB7 -60.8 dBu", "+24.0 dB", "at 0 dBFS (old) \xC2\xB7 click: auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EditorRig r(2400, false);
        r.params[P_LEVEL] = c.level;
        r.params[P_OUTDB] = c.outDb;
        r.params[P_REF] = c.ref;
        r.gui.learnedPeakDb = c.peakDb;
        r.paint();
        const Box in = strip(r, only(r, c.in)), out = strip(r, only(r, c.out));
        EXPECT_NEAR((in.x0 + in.x1) / 2, zvgui::KN_X[0], 0.5);
        EXPECT_NEAR((out.x0 + out.x1) / 2, zvgui::KN_X[1], 0.5);
        for (const Box& b : {in, out}) {
            EXPECT_GT(b.y0, 131 - 12);
            EXPECT_LT(b.y1, 131 + 3.5);
        }
        const Box line = strip(r, only(r, c.line));
        EXPECT_NEAR((line.x0 + line.x1) / 2, zvgui::REF_X, 0.5);
        EXPECT_GT(line.x0, zvgui::REF_X - zvgui::REF_HALF - 2);
        EXPECT_LT(line.x1, zvgui::REF_X + zvgui::REF_HALF + 2);
        EXPECT_GT(line.y0, zvgui::REF_Y0);
        EXPECT_LT(line.y1, zvgui::REF_Y1);
        // The knob names; "OUTPUT" is also a lever's title, further left and higher.
        for (int k = 0; k < 2; ++k) {
            int found = 0;
            for (const DrawnText& t : r.find(k ? "OUTPUT" : "INPUT")) {
                const Box b = strip(r, t);
                if (std::abs((b.x0 + b.x1) / 2 - zvgui::KN_X[k]) > 0.5) continue;
                ++found;
                EXPECT_NEAR(b.y1, 114, 0.6);
                EXPECT_TRUE(t.bold);
            }
            EXPECT_EQ(found, 1) << k;
        }
    }
}

// Each strip lever shows its parameter: the amber dot beside the selected row,
// or for the middle of a three-position lever the bright centre ball.
TEST(DrawStrip, LeversShowTheirParametersAndSubTexts) {
    const double X[5] = {60, 170, 282, 394, 506}, DOT_Y[3] = {61, 88, 115};
    const struct {
        double speaker, os, dir, pwr, tap;
        int osIndex;
        int rows[5];  // selected row (0 top, 1 middle, 2 bottom) of each lever
        const char* subs[5];
    } cases[] = {
        {0, 1, 0, 1, 0, 1, {2, 1, 0, 0, 0},
         {"15\" CB158, est.", "against aliasing", "both amps summed", "rated power limit", "volume (50KA)"}},
        {1, 2, 1, 0, 1, 1, {0, 2, 2, 2, 1},
         {"15\" CB158, est.", "switching ...", "post EQ, pre boost", "no limit", "volume (50KA)"}},
        {1, 0, 1, 0, 2, 0, {0, 0, 2, 2, 2},
         {"15\" CB158, est.", "against aliasing", "post EQ, pre boost", "no limit", "volume (50KA)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subs[1]);
        EditorRig r(2400, false);
        r.params[P_SPEAKER] = c.speaker;
        r.params[P_OS] = c.os;
        r.params[P_DIR] = c.dir;
        r.params[P_PWR] = c.pwr;
        r.params[P_TAP] = c.tap;
        r.gui.osIndex = c.osIndex;
        r.paint();
        for (int l = 0; l < 5; ++l) {
            const int row = c.rows[l];
            EXPECT_LE(zvtest::dist(r.atStrip(X[l] + 13.25, DOT_Y[row] + 0.25), DOT_AMBER), 1) << l;
            for (int other = 0; other < 3; other += 2) {
                if (other != row) {
                    EXPECT_GT(zvtest::dist(r.atStrip(X[l] + 13.25, DOT_Y[other] + 0.25), DOT_AMBER), 100);
                }
            }
            // Right of the pivot the centre ball is light; beside a lever the bushing is dark.
            EXPECT_EQ(r.atStrip(X[l] + 5.5, 88.5).luma() > 120, row == 1) << l;
            EXPECT_EQ(r.atStrip(X[l], 66).luma() > 120, row == 0) << l;
            EXPECT_EQ(r.atStrip(X[l], 110).luma() > 120, row == 2) << l;
            const Box b = strip(r, only(r, c.subs[l]));
            EXPECT_NEAR((b.x0 + b.x1) / 2, X[l], 0.5);
        }
        if (c.subs[1] == std::string("switching ...")) {
            EXPECT_TRUE(r.find("against aliasing").empty());
        }
    }
}

// The strip's band with its 1-unit lighter line along the top, probed between
// the levers and the meters where nothing else is drawn.
TEST(DrawStrip, BandWithALineAlongItsTop) {
    EditorRig r(2400, false);
    r.paint();
    EXPECT_LE(zvtest::dist(r.atStrip(600, 0.5), Rgb{42, 45, 51}), 1);
    EXPECT_LE(zvtest::dist(r.atStrip(600, 1.5), Rgb{25, 27, 31}), 1);
}

TEST(DrawStrip, VersionLeftStatusRightAndNoStatusWithoutItsCallback) {
    EditorRig r(2400, false);
    r.paint();
    const Box v = strip(r, only(r, "PLUGIN VERSION 1.11"));
    EXPECT_NEAR(v.x0, 16, 0.5);
    const std::string status = r.gui.statusText();
    const Box st = strip(r, only(r, status));
    EXPECT_NEAR(st.x1, 1184, 0.6);
    EXPECT_NEAR(st.y1, 20, 3.5);  // the comma-free status has no descender below 3 units
    r.gui.statusText = nullptr;
    r.paint();
    EXPECT_TRUE(r.find(status).empty());
    EXPECT_EQ(r.find("PLUGIN VERSION 1.11").size(), 1u);
}

}  // namespace
