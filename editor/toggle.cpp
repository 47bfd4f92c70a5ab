// The bat-lever toggle switch of the editor's lower strip.

#include "toggle.h"

#include <cmath>
#include <numbers>

#include "text.h"

namespace vhw {

namespace {

// Dot centre and name baseline of the top, middle and bottom rows.
constexpr double DOT_Y[3] = {61, 88, 115};
// Each name's baseline is 5 units below its dot's centre, so the text sits level with the dot.
constexpr double NAME_Y[3] = {66, 93, 120};

}  // namespace

// The parts are painted in order: title, slot, dots, nut, lever, names, sub text. Later parts
// cover earlier ones. names[0] through names[last] are read, so names needs one entry per
// position. The last parameter is never read.
void toggle(cairo_t* cr, double x, double y, int positions, int selected, const char* title,
            const char* const* names, const char* sub, bool /*flag*/) {
    using zvgui::rgb8;
    using zvgui::sans;
    // Any positions value other than 3 is drawn as a two-position lever.
    const bool three = positions == 3;
    const int last = three ? 2 : 1;
    // Row of each position: two positions use the top and bottom rows.
    auto row = [&](int pos) { return three ? pos : pos * 2; };

    if (title) {
        sans(cr, 14, true);
        rgb8(cr, 220, 222, 226);
        zvgui::textCentred(cr, title, x, y + 40);
    }

    // Slot: a rounded rectangle x - 19..x + 19, 52..124, corner radius 6.
    cairo_new_sub_path(cr);
    // The four corner arcs run clockwise from the top right. Their centres are inset by the radius
    // 6 from the slot edges: x ± 19 becomes x ± 13, 52 becomes 58, and 124 becomes 118. Cairo
    // joins consecutive arcs with straight edges.
    cairo_arc(cr, x + 13, y + 58, 6, -std::numbers::pi / 2, 0);
    cairo_arc(cr, x + 13, y + 118, 6, 0, std::numbers::pi / 2);
    cairo_arc(cr, x - 13, y + 118, 6, std::numbers::pi / 2, std::numbers::pi);
    cairo_arc(cr, x - 13, y + 58, 6, std::numbers::pi, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
    cairo_pattern_t* slot = cairo_pattern_create_linear(0, y + 52, 0, y + 124);
    cairo_pattern_add_color_stop_rgb(slot, 0, 0.17, 0.18, 0.20);
    cairo_pattern_add_color_stop_rgb(slot, 1, 0.08, 0.085, 0.095);
    cairo_set_source(cr, slot);
    // fill_preserve keeps the rounded path so the same outline can be stroked afterwards. The
    // pattern can be destroyed because the context holds its own reference.
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(slot);
    rgb8(cr, 62, 65, 72);
    cairo_set_line_width(cr, 1.2);
    cairo_stroke(cr);

    // A two-position lever puts its dots in rows 0 and 2 (y + 61 and y + 115). The selected dot is
    // amber.
    for (int pos = 0; pos <= last; ++pos) {
        if (pos == selected)
            rgb8(cr, 255, 217, 138);
        else
            rgb8(cr, 80, 83, 90);
        cairo_arc(cr, x + 13, y + DOT_Y[row(pos)], 2, 0, 2 * std::numbers::pi);
        cairo_fill(cr);
    }

    // Hexagonal nut, a vertex up and down, flat sides left and right.
    for (int k = 0; k < 6; ++k) {
        // The angles are 30°, 90° and so on, with y pointing down. 90° gives the bottom vertex at
        // y + 101 and 270° the top one at y + 75. The 30° and 330° vertices share x + 13 cos 30° ≈
        // x + 11.3, which forms the flat right side.
        const double a = (30.0 + 60.0 * k) * std::numbers::pi / 180.0;
        const double vx = x + 13 * std::cos(a), vy = y + 88 + 13 * std::sin(a);
        if (k == 0)
            cairo_move_to(cr, vx, vy);
        else
            cairo_line_to(cr, vx, vy);
    }
    cairo_close_path(cr);
    cairo_pattern_t* nut = cairo_pattern_create_linear(x - 13, y + 75, x + 13, y + 101);
    cairo_pattern_add_color_stop_rgb(nut, 0, 0.9, 0.9, 0.91);
    cairo_pattern_add_color_stop_rgb(nut, 0.5, 0.62, 0.63, 0.65);
    cairo_pattern_add_color_stop_rgb(nut, 1, 0.38, 0.39, 0.41);
    cairo_set_source(cr, nut);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(nut);
    rgb8(cr, 43, 44, 48);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    // A dark hole at the nut centre, from which the lever is drawn.
    rgb8(cr, 27, 28, 31);
    cairo_arc(cr, x, y + 88, 7.5, 0, 2 * std::numbers::pi);
    cairo_fill(cr);

    // Lever: up at position 0, down at the last position (and at any other
    // value of a two-position lever), else the centre ball of the middle.
    if (selected == 0 || selected == last || !three) {
        const double tip = y + (selected == 0 ? 57 : 119);
        const double d = selected == 0 ? -1 : 1;
        // The shadow is offset right and 3 units past the tip at 35% black, and it is drawn before
        // the body so the body covers its inner edge.
        cairo_move_to(cr, x - 2, y + 88);
        cairo_line_to(cr, x + 6, tip + 3);
        cairo_line_to(cr, x + 12, tip + 3);
        cairo_line_to(cr, x + 5, y + 88);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
        cairo_fill(cr);

        // The body widens from 7 units at the nut to 11 at the tip. A horizontal gradient peaks at
        // 45% to give it a highlight.
        cairo_move_to(cr, x - 3.5, y + 88);
        cairo_line_to(cr, x - 5.5, tip);
        cairo_line_to(cr, x + 5.5, tip);
        cairo_line_to(cr, x + 3.5, y + 88);
        cairo_close_path(cr);
        cairo_pattern_t* body = cairo_pattern_create_linear(x - 6, 0, x + 6, 0);
        cairo_pattern_add_color_stop_rgb(body, 0, 0.50, 0.51, 0.53);
        cairo_pattern_add_color_stop_rgb(body, 0.45, 0.97, 0.97, 0.98);
        cairo_pattern_add_color_stop_rgb(body, 1, 0.45, 0.46, 0.48);
        cairo_set_source(cr, body);
        cairo_fill(cr);
        cairo_pattern_destroy(body);

        cairo_arc(cr, x, tip, 7, 0, 2 * std::numbers::pi);
        // The highlight centre is 2 units left of the ball centre. Vertically it is offset by -2d
        // - 1: 1 below the tip when up (d = -1) and 3 above it when down.
        cairo_pattern_t* ball = cairo_pattern_create_radial(x - 2, tip - 2 * d - 1, 1, x, tip, 7.5);
        cairo_pattern_add_color_stop_rgb(ball, 0, 1, 1, 1);
        cairo_pattern_add_color_stop_rgb(ball, 0.6, 0.78, 0.79, 0.81);
        cairo_pattern_add_color_stop_rgb(ball, 1, 0.45, 0.46, 0.48);
        cairo_set_source(cr, ball);
        cairo_fill(cr);
        cairo_pattern_destroy(ball);
    } else {
        // The centre position shows only a larger ball on the nut, lit from up and left.
        cairo_arc(cr, x, y + 88, 9, 0, 2 * std::numbers::pi);
        cairo_pattern_t* ball = cairo_pattern_create_radial(x - 3, y + 85, 1, x, y + 88, 10);
        cairo_pattern_add_color_stop_rgb(ball, 0, 1, 1, 1);
        cairo_pattern_add_color_stop_rgb(ball, 0.6, 0.75, 0.76, 0.78);
        cairo_pattern_add_color_stop_rgb(ball, 1, 0.42, 0.43, 0.45);
        cairo_set_source(cr, ball);
        cairo_fill(cr);
        cairo_pattern_destroy(ball);
    }

    for (int pos = 0; pos <= last; ++pos) {
        const bool sel = pos == selected;
        sans(cr, 12.5, sel);
        if (sel)
            rgb8(cr, 255, 217, 138);
        else
            rgb8(cr, 141, 145, 154);
        // The names start 24 right of the lever, past the dots at x + 13. The selected name is
        // bold and amber.
        zvgui::textFrom(cr, names[pos], x + 24, y + NAME_Y[row(pos)]);
    }

    if (sub) {
        sans(cr, 12, false);
        rgb8(cr, 154, 158, 166);
        zvgui::textCentred(cr, sub, x, y + 144);
    }
}

}  // namespace vhw
