// What the editor draws over the panel picture, probed at computed pixels of a
// window 1800 pixels wide (one pixel per panel unit), and the scaled picture's cache.
#include <gtest/gtest.h>

#include <cmath>

#include "editor_rig.h"
#include "layout.h"
#include "params.h"

namespace {

using zvtest::EditorRig;
using zvtest::Rgb;

constexpr double PI = 3.14159265358979323846;
const Rgb HIGHLIGHT{255, 211, 77}, POINTER{242, 242, 242}, LEVER{216, 218, 223};

// The picture's own pixel at a panel point (the window at 1800 shows it unscaled).
Rgb picture(const EditorRig& r, double x, double y) {
    cairo_surface_t* p = r.gui.panel;
    const unsigned char* d = cairo_image_surface_get_data(p) + int(y) * cairo_image_surface_get_stride(p) + int(x) * 4;
    return {d[2], d[1], d[0]};
}

// Source colour c at alpha a over the pixel under it.
Rgb over(Rgb c, double a, Rgb under) {
    auto mix = [a](int s, int u) { return int(std::lround(s * a + u * (1 - a))); };
    return {mix(c.r, under.r), mix(c.g, under.g), mix(c.b, under.b)};
}

TEST(DrawPanel, BoostLedLitAndGlowingOnlyWithTheBoostSwitchOnPowerLedAlwaysGreen) {
    const double bx = zvgui::ZVLED[0].x, by = zvgui::ZVLED[0].y, gx = zvgui::ZVLED[1].x, gy = zvgui::ZVLED[1].y;
    for (double bsw : {0.0, 1.0}) {
        SCOPED_TRACE(bsw);
        EditorRig r(1800);
        r.params[P_BSW] = bsw;
        r.paint();
        // Glow colour (1, 0.3, 0.2): alpha 0.5 at radius 4 and inside, 0 at 14.
        const Rgb boostGlow{255, 77, 51};
        if (bsw > 0.5) {
            EXPECT_LE(zvtest::dist(r.atPanel(bx, by), over(boostGlow, 0.5, Rgb{255, 59, 42})), 1);
            // Outside the LED the glow fades linearly from alpha 0.5 at radius 4
            // to 0 at 14; the pixel whose centre is 9.5 to the right shows it over the bezel.
            const double rc = std::hypot(9.5, 0.5), alpha = 0.5 * (1 - (rc - 4) / 10);
            EXPECT_LE(zvtest::dist(r.atPanel(bx + 9.5, by), over(boostGlow, alpha, picture(r, bx + 9.5, by))), 1);
        } else {
            EXPECT_LE(zvtest::dist(r.atPanel(bx, by), Rgb{58, 16, 16}), 1);
            EXPECT_EQ(zvtest::dist(r.atPanel(bx + 9.5, by), picture(r, bx + 9.5, by)), 0);
        }
        EXPECT_LE(zvtest::dist(r.atPanel(gx, gy), over(Rgb{77, 230, 51}, 0.5, Rgb{62, 194, 90})), 1);
        const Rgb ring = r.atPanel(gx + 9.5, gy), bare = picture(r, gx + 9.5, gy);
        EXPECT_GT(ring.g - bare.g, 4);
        EXPECT_EQ(zvtest::dist(r.atPanel(gx + 15, gy), picture(r, gx + 15, gy)), 0);  // nothing beyond 14
    }
}

// The input jack's socket has a grey ring of width 1.5 on its radius 9.66: the
// pixel whose centre is 9.5 right of the socket's centre lies wholly on it.
TEST(DrawPanel, JackSocketHasItsRing) {
    EditorRig r(1800);
    r.paint();
    EXPECT_LE(zvtest::dist(r.atPanel(zvgui::ZVJACK.x + 9.5, zvgui::ZVJACK.y), Rgb{138, 138, 138}), 1);
}

// Pixels along each knob's pointer are the pointer's white; beside it, at the
// same distance from the centre 15 degrees either way, the dark cap shows.
TEST(DrawPanel, KnobPointersFollowTheirValues) {
    for (double v : {0.0, 5.0, 10.0, 2.5, 7.3}) {
        SCOPED_TRACE(v);
        EditorRig r(1800);
        for (int k = 0; k < 9; ++k) r.params[zvgui::KPARAM[k]] = k % 2 ? v : 10 - v;
        r.paint();
        for (int k = 0; k < 9; ++k) {
            const zvgui::KnobPos& kp = zvgui::ZVKNOB[k];
            const double a = (30 * (k % 2 ? v : 10 - v) - 150) * PI / 180;
            for (double d : {0.35, 0.6, 0.85}) {
                const double rr = d * kp.r;
                EXPECT_LE(zvtest::dist(r.atPanel(kp.x + rr * std::sin(a), kp.y - rr * std::cos(a)), POINTER), 40)
                    << "knob " << k << " at " << d;
                for (double side : {-15.0, 15.0}) {
                    const double b = a + side * PI / 180;
                    EXPECT_LT(r.atPanel(kp.x + 0.6 * kp.r * std::sin(b), kp.y - 0.6 * kp.r * std::cos(b)).luma(), 90)
                        << "knob " << k << " side " << side;
                }
            }
        }
    }
}

// A switch whose parameter is on has its lever up; off, down.
TEST(DrawPanel, SwitchLeversUpWhenOnDownWhenOff) {
    for (int flip : {0, 1}) {
        EditorRig r(1800);
        for (int i = 0; i < 6; ++i) r.params[zvgui::SWP[i]] = (i + flip) % 2;
        r.paint();
        for (int i = 0; i < 6; ++i) {
            const bool on = (i + flip) % 2 == 1;
            const double x = zvgui::ZVSW[i].x, y = zvgui::ZVSW[i].y;
            SCOPED_TRACE(i);
            EXPECT_LE(zvtest::dist(r.atPanel(x, y + (on ? -30 : 30)), LEVER), 2);
            EXPECT_LT(r.atPanel(x, y + (on ? 30 : -30)).luma(), 40);
            // The rounded end bulges to 44 units out (40 plus the curve's), outlined 1 wide.
            EXPECT_LE(zvtest::dist(r.atPanel(x, y + (on ? -41.5 : 41.5)), LEVER), 2);
        }
    }
}

// The ring marks the dragged knob and the hovered one, panel or strip; a
// hovered switch gets its own ring; nothing else is ringed.
TEST(DrawPanel, HighlightRingsOnDraggedAndHoveredControls) {
    const struct {
        int drag, hover;
    } cases[] = {{2, 5}, {-1, 0}, {8, -1}, {9, 10}, {-1, 22}, {-1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "drag " << c.drag << " hover " << c.hover);
        EditorRig r(1800);
        r.gui.dragKnob = c.drag;
        r.gui.hover = c.hover;
        r.paint();
        const double diag = std::sqrt(0.5);
        for (int k = 0; k < 9; ++k) {
            const zvgui::KnobPos& kp = zvgui::ZVKNOB[k];
            const double rr = 1.08 * kp.r;
            const bool lit = k == c.drag || k == c.hover;
            EXPECT_EQ(zvtest::dist(r.atPanel(kp.x + rr * diag, kp.y + rr * diag), HIGHLIGHT) <= 2, lit) << k;
        }
        for (int i = 0; i < 6; ++i) {
            const bool lit = 20 + i == c.hover;
            EXPECT_EQ(zvtest::dist(r.atPanel(zvgui::ZVSW[i].x + 26 * diag, zvgui::ZVSW[i].y + 26 * diag), HIGHLIGHT) <= 2,
                      lit)
                << "switch " << i;
        }
        for (int k : {9, 10}) {
            const bool lit = k == c.drag || k == c.hover;
            EXPECT_EQ(zvtest::dist(r.atStrip(zvgui::KN_X[k - 9] + 28 * diag, zvgui::KN_Y + 28 * diag), HIGHLIGHT) <= 2, lit)
                << k;
        }
    }
}

TEST(DrawPanel, ScaledPictureIsMadeOncePerWidth) {
    EditorRig r(1400);
    r.paint();
    cairo_surface_t* first = r.gui.scaledPanel;
    ASSERT_NE(first, nullptr);
    r.paint();
    EXPECT_EQ(r.gui.scaledPanel, first);
    EXPECT_EQ(r.gui.panelScales, 1u);
    for (int w : {1400, 2600, 2600, 700}) {
        SCOPED_TRACE(w);
        const uint64_t before = r.gui.panelScales;
        const bool changed = w != r.gui.width;
        r.resize(w);
        r.paint();
        EXPECT_EQ(r.gui.panelScales, before + (changed ? 1 : 0));
        const double e = w / 1800.0;
        EXPECT_EQ(r.gui.scaledPanelScale, e);
        EXPECT_EQ(cairo_image_surface_get_width(r.gui.scaledPanel), int(std::ceil(1800 * e)));
        EXPECT_EQ(cairo_image_surface_get_height(r.gui.scaledPanel), int(std::ceil(260 * e)));
        // The scaled picture shows a knob cap at the first knob's centre.
        EXPECT_LT(r.atPanel(zvgui::ZVKNOB[0].x + 6, zvgui::ZVKNOB[0].y + 20).luma(), 60);
        EXPECT_GT(r.atPanel(zvgui::ZVKNOB[0].x, zvgui::ZVKNOB[0].y - 52).luma(), 120);
    }
}

}  // namespace
