// The lever switch widget drawn alone into an image surface, one pixel per unit.
#include <gtest/gtest.h>

#include <cairo/cairo.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "editor_rig.h"
#include "toggle.h"

namespace {

using zvtest::DrawnText;
using zvtest::Rgb;

constexpr double X = 80;  // lever centre; the vertical origin is 0 unless given
const Rgb AMBER{255, 217, 138}, DOT_OFF{80, 83, 90}, NAME_OFF{141, 145, 154};
const char* const NAMES3[3] = {"LOW", "MIDDLE", "HIGH"};
const char* const NAMES2[2] = {"ON", "OFF"};

struct Widget {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 160);
    std::vector<DrawnText> texts;

    Widget(int positions, int selected, const char* title = "TITLE", const char* sub = "sub text", double y = 0) {
        cairo_t* cr = cairo_create(s);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        std::function<void(cairo_t*, const char*)> probe;
        zvtest::recordTexts(cr, probe, texts);
        vhw::toggle(cr, X, y, positions, selected, title, positions == 3 ? NAMES3 : NAMES2, sub, true);
        cairo_destroy(cr);
        cairo_surface_flush(s);
    }
    ~Widget() { cairo_surface_destroy(s); }
    Rgb at(double x, double y) const {
        const unsigned char* d =
            cairo_image_surface_get_data(s) + int(y) * cairo_image_surface_get_stride(s) + int(x) * 4;
        uint32_t p;
        std::memcpy(&p, d, 4);
        return {int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)};
    }
    // Ink columns (luma above 60) of the rows y0..y1: first and last, -1 when none.
    std::pair<int, int> inkColumns(int y0, int y1, int xFrom = 0) const {
        int lo = -1, hi = -1;
        for (int y = y0; y <= y1; ++y)
            for (int x = xFrom; x < 200; ++x)
                if (at(x, y).luma() > 60) {
                    if (lo < 0 || x < lo) lo = x;
                    if (x > hi) hi = x;
                }
        return {lo, hi};
    }
};

enum Lever { UP, DOWN, BALL };

// Bright where the chrome is, against the dark slot and the black background.
// The tip ball's top row (51 below the origin) and bottom row (125) lie
// outside the slot, so they also pin the tip's centre at 57 or 119.
TEST(Toggle, LeverPointsAtTheSelectedPosition) {
    const struct {
        int positions, selected;
        Lever lever;
        double y = 0;  // the widget's vertical origin
    } cases[] = {{2, 0, UP},   {2, 1, DOWN}, {2, -1, DOWN}, {2, 7, DOWN}, {3, 0, UP},
                 {3, 1, BALL}, {3, 2, DOWN}, {3, -1, BALL}, {3, 3, BALL}, {3, 2, DOWN, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.positions << " positions, selected " << c.selected << ", y " << c.y);
        Widget w(c.positions, c.selected, "TITLE", "sub text", c.y);
        EXPECT_EQ(w.at(X, c.y + 51.5).luma() > 100, c.lever == UP);
        EXPECT_EQ(w.at(X, c.y + 72).luma() > 100, c.lever == UP);
        EXPECT_EQ(w.at(X, c.y + 104).luma() > 100, c.lever == DOWN);
        EXPECT_EQ(w.at(X, c.y + 125.5).luma() > 100, c.lever == DOWN);
        if (c.lever == BALL) {
            EXPECT_GT(w.at(X, c.y + 88).luma(), 150);
        } else {
            EXPECT_LT(w.at(X + 9.5, c.y + 88).luma(), w.at(X - 9.5, c.y + 88).luma());  // the nut's light side is left
        }
    }
}

// The shadow lies right of the lever at half its length; the left side and the
// same place without a lever (centre ball) are lighter.
TEST(Toggle, ShadowFallsToTheRightOfTheLever) {
    Widget ball(3, 1);
    for (int sel : {0, 2}) {
        SCOPED_TRACE(sel);
        Widget w(3, sel);
        const double tip = sel == 0 ? 57 : 119, mid = (88 + tip + 3) / 2;
        EXPECT_LT(w.at(X + 7, mid).luma(), ball.at(X + 7, mid).luma() * 0.8);
        EXPECT_NEAR(w.at(X - 8, mid).luma(), ball.at(X - 8, mid).luma(), 1.0);
    }
}

TEST(Toggle, SelectedDotAndNameAreAmberTheOthersGrey) {
    const double dotY3[3] = {61, 88, 115}, dotY2[2] = {61, 115};
    for (int positions : {2, 3})
        for (int sel = -1; sel <= positions; ++sel) {
            SCOPED_TRACE(testing::Message() << positions << " positions, selected " << sel);
            Widget w(positions, sel);
            for (int pos = 0; pos < positions; ++pos) {
                const double y = positions == 3 ? dotY3[pos] : dotY2[pos];
                // The pixel just below-right of the dot's centre is wholly inside the dot.
                EXPECT_LE(zvtest::dist(w.at(X + 13, y), pos == sel ? AMBER : DOT_OFF), 1) << pos;
                const char* name = positions == 3 ? NAMES3[pos] : NAMES2[pos];
                int found = 0;
                for (const DrawnText& t : w.texts)
                    if (t.s == name) {
                        ++found;
                        EXPECT_EQ(zvtest::dist(t.colour(), pos == sel ? AMBER : NAME_OFF), 0) << name;
                        EXPECT_EQ(t.bold, pos == sel) << name;
                        EXPECT_DOUBLE_EQ(t.size, 12.5);
                    }
                EXPECT_EQ(found, 1) << name;
            }
            if (positions == 2) {
                EXPECT_LT(w.at(X + 13, 88).luma(), 60);  // no middle dot
            }
        }
}

// Titles and sub texts of any length are centred on x; option names start at
// x + 24; a null title or sub text is left out and the rest stays.
TEST(Toggle, TextsSitAtTheirAnchorsFromTheirInk) {
    for (const char* title : {"A", "OVERSAMPLING"}) {
        SCOPED_TRACE(title);
        Widget w(3, 1, title, "against aliasing");
        auto [t0, t1] = w.inkColumns(26, 41);
        EXPECT_NEAR((t0 + t1 + 1) / 2.0, X, 1.0);
        auto [s0, s1] = w.inkColumns(134, 146);
        EXPECT_NEAR((s0 + s1 + 1) / 2.0, X, 1.0);
        for (double baseline : {66, 93, 120}) {
            auto [n0, n1] = w.inkColumns(int(baseline) - 9, int(baseline), int(X) + 20);
            EXPECT_NEAR(n0, X + 24, 1.0) << baseline;
            (void)n1;
        }
        ASSERT_EQ(w.texts.size(), 5u);
        EXPECT_EQ(w.texts[0].s, title);
        EXPECT_TRUE(w.texts[0].bold);
        EXPECT_DOUBLE_EQ(w.texts[0].size, 14);
        EXPECT_NEAR(w.texts[0].y1, 40, 0.5);  // capitals sit on the baseline
        EXPECT_EQ(w.texts[4].s, "against aliasing");
        EXPECT_FALSE(w.texts[4].bold);
    }
    Widget bare(2, 0, nullptr, nullptr);
    Widget full(2, 0);
    ASSERT_EQ(bare.texts.size(), 2u);
    EXPECT_EQ(bare.texts[0].s, "ON");
    EXPECT_EQ(bare.inkColumns(20, 44).first, -1);
    EXPECT_EQ(bare.inkColumns(132, 150).first, -1);
    for (double y : {57.0, 72.0, 88.0, 104.0, 115.0})
        EXPECT_EQ(zvtest::dist(bare.at(X, y), full.at(X, y)), 0) << y;
}

}  // namespace
