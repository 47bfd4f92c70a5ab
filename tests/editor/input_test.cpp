// The editor's knob and lever mappings and its repaint signature, on an
// editor record without window or plug-in: the callbacks are the test's.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "gui.h"

namespace {

// The callbacks point the Gui's reads and writes at params and log every write in sets. This is
// how each knob turn is checked to write exactly one parameter.
struct GuiTest : ::testing::Test {
    double params[23] = {};
    std::vector<std::pair<int, double>> sets;
    std::string status;
    zvgui::Gui g;

    void SetUp() override {
        // Shows up in the signature as the field 1400.
        g.width = 1400;
        g.getParam = [this](int i) { return params[i]; };
        g.setParam = [this](int i, double v) {
            sets.emplace_back(i, v);
            params[i] = v;
        };
        g.statusText = [this] { return status; };
    }
};

TEST_F(GuiTest, KnobPositionsAndTheirParameters) {
    params[17] = 1;
    // Knob 9 is logarithmic over param 17 from 1 to 5000: position = 10·ln(v)/ln(5000). For
    // example, 100 gives 4.605/8.517·10 ≈ 5.407, which is the case listed below.
    EXPECT_DOUBLE_EQ(g.knobVal(9), 0.0);
    params[17] = 5000;
    EXPECT_DOUBLE_EQ(g.knobVal(9), 10.0);
    params[17] = 99999;  // clamped before the logarithm
    EXPECT_DOUBLE_EQ(g.knobVal(9), 10.0);
    params[19] = -36;
    // Knob 10 maps param 19 from -36 dB at 0, through 0 dB at 6, to 24 dB at 12.
    EXPECT_DOUBLE_EQ(g.knobVal(10), 0.0);
    params[19] = 0;
    EXPECT_DOUBLE_EQ(g.knobVal(10), 6.0);
    params[13] = 7.3;
    EXPECT_DOUBLE_EQ(g.knobVal(7), 7.3);

    const struct {
        int knob;
        double pos;
        int param;
        double value;
    } cases[] = {
        {0, 3.14, 1, 3.1},   {0, 3.15, 1, 3.2},  {8, 11, 14, 10},       {8, -1, 14, 0},
        {9, 0, 17, 1},       {9, 10, 17, 5000},  {9, 5.406910566064481, 17, 100},
        {10, 6.2, 19, 1.0},  {10, 0, 19, -36},   {10, 12, 19, 24},      {10, 6.0, 19, 0.0},
    };
    for (const auto& c : cases) {
        sets.clear();
        g.setKnob(c.knob, c.pos);
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(sets[0].first, c.param) << c.knob << " " << c.pos;
        EXPECT_NEAR(sets[0].second, c.value, 1e-12) << c.knob << " " << c.pos;
    }
}

// INPUT and OUTPUT take the pointer within 32 strip units of their centres,
// all the way round.
TEST_F(GuiTest, StripKnobsHitWithinTheirRadius) {
    g.width = 1200;  // window pixels are strip units, below the panel's 173.33
    // top is the panel picture's 260-unit height scaled to the window width: 260·1200/1800 ≈
    // 173.33.
    const double top = 260.0 * 1200 / 1800, knobX[2] = {1020, 1130};
    for (int k = 0; k < 2; ++k)
        for (int a = 0; a < 8; ++a) {
            const double dx = std::cos(a * std::numbers::pi / 4), dy = std::sin(a * std::numbers::pi / 4);
            const double x = knobX[k], y = top + 72;
            // The hit radius is 32 units. Tested in eight directions 45 degrees apart: 31.9 units
            // out hits, 32.1 misses.
            EXPECT_EQ(g.hitKnob(x + 31.9 * dx, y + 31.9 * dy), 9 + k) << k << " at " << 45 * a << " degrees";
            EXPECT_EQ(g.hitKnob(x + 32.1 * dx, y + 32.1 * dy), -1) << k << " at " << 45 * a << " degrees";
        }
}

TEST_F(GuiTest, LeverMoves) {
    const struct {
        int param;
        double before;
        int dir;
        double after;
    } cases[] = {
        {18, 0, -1, 0}, {18, 0, 1, 1}, {18, 2, 1, 2}, {18, 1, 0, 2}, {21, 1.4, -1, 0}, {21, 2, 0, 2},
        {20, 0, 0, 1},  {20, 1, 0, 0}, {20, 0, 1, 1}, {20, 1, -1, 0},
        {16, 0, 0, 1},  {16, 1, 0, 0}, {16, 0, -1, 1}, {16, 1, 1, 0}, {15, 0.4, -1, 1}, {15, 0.6, 1, 0},
    };
    for (const auto& c : cases) {
        params[c.param] = c.before;
        g.moveSwitch(c.param, c.dir);
        EXPECT_EQ(params[c.param], c.after) << c.param << " from " << c.before << " dir " << c.dir;
    }
}

TEST_F(GuiTest, SignatureQuantisesMetersAndCarriesTheState) {
    for (int i = 0; i < 23; ++i) params[i] = i * 0.5;
    g.learnedPeakDb = -6.0206;
    g.meters[0] = 0.001;
    g.meters[1] = 0.05;
    // Meter fields come out as whole steps of 60·log10(1+m): 0.001 gives 0, 0.05 gives 1. The -1
    // meter is shown as 0.
    g.meters[2] = 5000;  // clamped to 999: 60 log10(1000) = 180
    g.meters[3] = -1;
    g.running = true;
    g.osIndex = 2;
    g.hover = 21;
    status = "CPU 3 %";
    EXPECT_EQ(g.signature(),
              "0|0.5|1|1.5|2|2.5|3|3.5|4|4.5|5|5.5|6|6.5|7|7.5|8|8.5|9|9.5|10|10.5|11|-6.0|0|1|180|0|0|1|2|-1|21|0|1400|0"
              "CPU 3 %");
    g.plotPending = true;
    const std::string s = g.signature();
    // With plotPending set, the last field before the status becomes nonzero.
    EXPECT_NE(s.substr(s.rfind('|') + 1, 1), "0");  // the tenth-second tick
}

TEST_F(GuiTest, SignatureCapsItsOwnPartAndAppendsTheStatusInFull) {
    for (double& p : params) p = -1.234e300;
    g.learnedPeakDb = 1e300;  // "%.1f" makes about 300 characters of it
    status = std::string(2000, 's');
    const std::string sig = g.signature();
    // The signature's own fields are cut off at 511 characters, and the status is appended after
    // them in full.
    ASSERT_EQ(sig.size(), 511u + status.size());
    EXPECT_EQ(sig.compare(0, 11, "-1.234e+300"), 0);
    EXPECT_EQ(sig.substr(511), status);
    EXPECT_EQ(sig.find("|0|0|0|0|0|"), std::string::npos);  // the meters did not fit
}

}  // namespace
