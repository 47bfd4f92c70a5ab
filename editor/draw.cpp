// The editor's paint: the scaled panel picture with its live controls, and the
// lower strip with levers, drive meters, input and output knobs and the plot.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "gui.h"
#include "layout.h"
#include "params.h"
#include "plot.h"
#include "text.h"
#include "toggle.h"

namespace zvgui {

namespace {

// Starts a fresh path so the arc is never joined to whatever path was current; each caller then
// fills or strokes it.
void circle(cairo_t* cr, double x, double y, double r) {
    cairo_new_path(cr);
    cairo_arc(cr, x, y, r, 0, 2 * std::numbers::pi);
}

void highlight(cairo_t* cr) { rgb8(cr, 255, 211, 77); }

// A lit LED's glow: from the glow colour at half alpha at radius 4 to clear at 14.
void glow(cairo_t* cr, double x, double y, double r, double g, double b) {
    cairo_pattern_t* pat = cairo_pattern_create_radial(x, y, 4, x, y, 14);
    cairo_pattern_add_color_stop_rgba(pat, 0, r, g, b, 0.5);
    cairo_pattern_add_color_stop_rgba(pat, 1, 1.0, 0.3, 0.2, 0);
    cairo_set_source(cr, pat);
    // The filled disc has the gradient's outer radius, so the glow fades to fully clear exactly at
    // its edge.
    circle(cr, x, y, 14);
    cairo_fill(cr);
    cairo_pattern_destroy(pat);
}

// The live parts over the panel picture, in panel units.
void panelOverlays(const Gui& g, cairo_t* cr, const double* p) {
    // The output jack is a dark disc with a grey ring.
    circle(cr, ZVJACK.x, ZVJACK.y, 9.66);
    rgb8(cr, 32, 32, 32);
    cairo_fill_preserve(cr);
    rgb8(cr, 138, 138, 138);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);

    // The first LED follows P_BSW: above 0.5 it is filled bright red and given a glow, otherwise
    // it is drawn as a dark, unlit red. The second LED is always drawn lit green.
    circle(cr, ZVLED[0].x, ZVLED[0].y, 6);
    if (p[P_BSW] > 0.5) {
        rgb8(cr, 255, 59, 42);
        cairo_fill(cr);
        glow(cr, ZVLED[0].x, ZVLED[0].y, 1.0, 0.3, 0.2);
    } else {
        rgb8(cr, 58, 16, 16);
        cairo_fill(cr);
    }
    circle(cr, ZVLED[1].x, ZVLED[1].y, 6);
    rgb8(cr, 62, 194, 90);
    cairo_fill(cr);
    glow(cr, ZVLED[1].x, ZVLED[1].y, 0.3, 0.9, 0.2);

    // Each of the nine panel knobs reads its parameter through KPARAM and turns its pointer by 30
    // degrees per unit, minus 150. A value of 0 points 150 degrees left of straight up, 5 points
    // straight up and 10 points 150 degrees right. The pointer runs from 25 % to 92 % of the knob
    // radius.
    for (int k = 0; k < 9; ++k) {
        const KnobPos& kp = ZVKNOB[k];
        const double v = p[KPARAM[k]];
        cairo_save(cr);
        cairo_translate(cr, kp.x, kp.y);
        cairo_rotate(cr, (30 * v - 150) * std::numbers::pi / 180);
        rgb8(cr, 242, 242, 242);
        cairo_set_line_width(cr, 4.5);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_move_to(cr, 0, -0.25 * kp.r);
        cairo_line_to(cr, 0, -0.92 * kp.r);
        cairo_stroke(cr);
        cairo_restore(cr);
        // A ring just outside the knob marks the knob being dragged or the one under the mouse.
        // Both use the hit test's indices 0 to 8.
        if (k == g.dragKnob || k == g.hover) {
            circle(cr, kp.x, kp.y, 1.08 * kp.r);
            highlight(cr);
            cairo_set_line_width(cr, 3);
            cairo_stroke(cr);
        }
    }

    // Each bat switch is a tapered body from its pivot to a tip 40 panel units away; d flips it
    // upward when the switch parameter is above 0.5. The curve's control points lie 16/3 beyond
    // the tip's ends, which rounds the tip.
    for (int i = 0; i < 6; ++i) {
        const double sx = ZVSW[i].x, sy = ZVSW[i].y;
        const double d = p[SWP[i]] > 0.5 ? -1 : 1;  // up when on
        cairo_new_path(cr);
        cairo_move_to(cr, sx - 6, sy);
        cairo_line_to(cr, sx - 8, sy + 40 * d);
        cairo_curve_to(cr, sx - 8 + 16.0 / 3, sy + (40 + 16.0 / 3) * d, sx + 8 - 16.0 / 3, sy + (40 + 16.0 / 3) * d,
                       sx + 8, sy + 40 * d);
        cairo_line_to(cr, sx + 6, sy);
        cairo_close_path(cr);
        rgb8(cr, 216, 218, 223);
        cairo_fill_preserve(cr);
        rgb8(cr, 74, 77, 82);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
        // Switch hover uses the codes 20 to 25, so it cannot clash with knob indices 0 to 10.
        if (g.hover == 20 + i) {
            circle(cr, sx, sy, 26);
            highlight(cr);
            cairo_set_line_width(cr, 3);
            cairo_stroke(cr);
        }
    }
}

// Position of a three-position lever from its parameter: 1 -> 1, 2 or more -> 2, else 0.
int threeWay(double v) {
    // Rounding before comparing makes 1.4 count as 1 and 1.6 as 2; values below 0.5, negatives
    // included, give 0.
    const long q = std::lround(v);
    return q == 1 ? 1 : (q >= 2 ? 2 : 0);
}

void levers(const Gui& g, cairo_t* cr, const double* p) {
    static const char* const SPEAKER[2] = {"ON", "OFF"};
    static const char* const OS[3] = {"1x", "2x", "4x"};
    static const char* const OUTPUT[2] = {"SPEAKER", "DIRECT"};
    static const char* const POWER[2] = {"CLIP", "LINEAR"};
    static const char* const TAPER[3] = {"LOG 15 %", "LOG 10 %", "LINEAR"};
    // Each lever gets a position index into its label array, so SPEAKER above 0.5 shows index 0,
    // "ON", and POWER AMPS with clip set shows "CLIP". The oversampling sub text compares the
    // lever with osIndex, the factor actually running, and reads "switching ..." while they
    // differ.
    const int os = threeWay(p[P_OS]);
    const bool direct = p[P_DIR] > 0.5, clip = p[P_PWR] > 0.5;
    static constexpr double X[5] = {60, 170, 282, 394, 506};
    const char* const subs[5] = {"15\" CB158, est.", g.osIndex != os ? "switching ..." : "against aliasing",
                                 direct ? "post EQ, pre boost" : "both amps summed",
                                 clip ? "rated power limit" : "no limit", "volume (50KA)"};
    // The sub texts are drawn here, a size smaller than the widget's own, so
    // that the widest of neighbours keep apart at every width.
    vhw::toggle(cr, X[0], 0, 2, p[P_SPEAKER] > 0.5 ? 0 : 1, "SPEAKER", SPEAKER, nullptr, true);
    vhw::toggle(cr, X[1], 0, 3, os, "OVERSAMPLING", OS, nullptr, true);
    vhw::toggle(cr, X[2], 0, 2, direct ? 1 : 0, "OUTPUT", OUTPUT, nullptr, true);
    vhw::toggle(cr, X[3], 0, 2, clip ? 0 : 1, "POWER AMPS", POWER, nullptr, true);
    vhw::toggle(cr, X[4], 0, 3, threeWay(p[P_TAP]), "POT TAPER", TAPER, nullptr, true);
    sans(cr, 11, false);
    rgb8(cr, 154, 158, 166);
    for (int i = 0; i < 5; ++i) textCentred(cr, subs[i], X[i], 144);
}

void driveMeters(const Gui& g, cairo_t* cr) {
    struct Row {
        const char* name;
        double rated;  // 0 for a ratio meter
    };
    static constexpr Row ROWS[5] = {
        {"input stage", 0}, {"EQ stages", 0}, {"boost (J113)", 0}, {"300 W amp", 300}, {"100 W amp", 100}};
    constexpr double W0 = METER_WELL_X, BAR = METER_WELL_W - 2;  // the bar inside the well's outline
    rgb8(cr, 220, 222, 226);
    sans(cr, 13, true);
    textFrom(cr, "DRIVE", DRIVE_X, METER_T0 - 5);
    sans(cr, 12, false);
    cairo_set_line_width(cr, 1);
    // Each row has a label, a dark well with a one-pixel outline, a bar filling fraction f of the
    // inner width, a faint mark at the reference level and the value text.
    for (int k = 0; k < 5; ++k) {
        const double t = METER_T0 + METER_DT * k, m = g.meters[k], rated = ROWS[k].rated;
        rgb8(cr, 154, 158, 166);
        textFrom(cr, ROWS[k].name, DRIVE_X, t + 12);

        rgb8(cr, 15, 17, 20);
        cairo_rectangle(cr, W0, t, METER_WELL_W, 15);
        cairo_fill(cr);
        rgb8(cr, 46, 49, 56);
        cairo_rectangle(cr, W0 + 0.5, t + 0.5, METER_WELL_W - 1, 14);
        cairo_stroke(cr);

        double f, mark, amber;
        bool red = false;
        char text[24];
        // For a ratio meter the bar is full at 150 %, the mark sits at 100 % (two thirds of the
        // bar), amber starts above 70 % and red from 100 %. Example: m = 0.8 gives f = 0.533,
        // which is above amber = 0.467, so the bar is amber and reads "80 %".
        if (rated == 0) {
            f = std::min(m / 1.5, 1.0);
            red = m >= 1;
            if (100 * m < 9999.5)
                std::snprintf(text, sizeof text, "%.0f %%", 100 * m);
            else
                std::snprintf(text, sizeof text, ">9999 %%");
            mark = 1 / 1.5;
            amber = 0.7 / 1.5;
        } else {
            // For a power meter the bar is full at 125 % of the rated power, the mark at 0.8 of
            // the bar is the rated power itself, and amber starts at 70 % of rated. Example: 250 W
            // on the 300 W amp gives f = 250 / 300 / 1.25 = 0.667, above 0.56, so the bar is amber
            // and reads "250 W".
            f = m / rated / 1.25;
            if (f >= 1) {
                f = 1;
                if (m < 9999.5)
                    std::snprintf(text, sizeof text, "%.0f W", m);
                else
                    std::snprintf(text, sizeof text, ">9999 W");
                // This branch means m is at least 1.25 times the rated power, so red always holds
                // here.
                red = m > rated;
            } else if (m < 0.05) {
                // Readings under 0.05 W show a dash, and readings under 10 W show one decimal.
                // Neither can exceed the smaller rated power of 100 W, so only the whole-watt
                // branches test for red.
                std::snprintf(text, sizeof text, "-");
            } else if (m < 10) {
                std::snprintf(text, sizeof text, "%.1f W", m);
            } else {
                std::snprintf(text, sizeof text, "%.0f W", m);
                red = m > rated;
            }
            mark = 0.8;
            amber = 0.7 * 0.8;
        }
        // While not running, the well stays empty and the value reads "-", but the reference mark
        // is still drawn.
        if (g.running) {
            if (red)
                rgb8(cr, 255, 59, 42);
            else if (f > amber)
                rgb8(cr, 232, 178, 60);
            else
                rgb8(cr, 62, 194, 90);
            cairo_rectangle(cr, W0 + 1, t + 1, BAR * f, 13);
            cairo_fill(cr);
        }
        cairo_set_source_rgba(cr, 1, 1, 1, 0.45);
        cairo_rectangle(cr, W0 + 1 + BAR * mark - 0.5, t, 1, 15);
        cairo_fill(cr);

        if (g.running && red)
            rgb8(cr, 255, 179, 168);
        else
            rgb8(cr, 207, 209, 214);
        textFrom(cr, g.running ? text : "-", METER_VALUE_X, t + 12);
    }
}

// INPUT or OUTPUT: knob at (x, KN_Y) with its pointer at position pos (0..1).
void stripKnob(cairo_t* cr, double x, double pos, bool lit, const char* name, const char* value) {
    // The pointer turns 300 degrees over pos 0..1, from 150 degrees left of up to 150 degrees
    // right. When lit, a highlight ring is added. The name and the value are centred below the
    // knob at strip y 114 and 131.
    circle(cr, x, KN_Y, 22);
    rgb8(cr, 12, 12, 12);
    cairo_fill_preserve(cr);
    rgb8(cr, 69, 71, 76);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    cairo_save(cr);
    cairo_translate(cr, x, KN_Y);
    cairo_rotate(cr, (300 * pos - 150) * std::numbers::pi / 180);
    cairo_move_to(cr, 0, -6);
    cairo_line_to(cr, 0, -19);
    cairo_set_line_width(cr, 4);
    rgb8(cr, 242, 242, 238);
    cairo_stroke(cr);
    cairo_restore(cr);
    if (lit) {
        circle(cr, x, KN_Y, 28);
        highlight(cr);
        cairo_set_line_width(cr, 3);
        cairo_stroke(cr);
    }
    rgb8(cr, 220, 222, 226);
    sans(cr, 13, true);
    textCentred(cr, name, x, 114);
    rgb8(cr, 207, 209, 214);
    sans(cr, 12, false);
    textCentred(cr, value, x, 131);
}

// Returns steady-clock seconds as a double; this is the curve request's clock when plotClock is
// empty.
double steadySeconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1e9;
}

}  // namespace

void Gui::drawTo(cairo_t* cr) {
    double p[N_PARAMS];
    // Parameters are read once into p, so every part of this paint sees the same values.
    for (int i = 0; i < N_PARAMS; ++i) p[i] = getParam(i);

    // e maps panel units (1800 by 260) to pixels, and s maps strip units (1200 by 150) to pixels;
    // both fit the window width. Example: a 1200 pixel window gives e = 2/3, a panel 173.3 pixels
    // tall, and s = 1 for the strip below it.
    const double e = width / 1800.0, s = width / 1200.0;

    // Text advances unrounded: at every width the texts keep the proportions
    // of the layout instead of growing by whole pixels per glyph.
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_get_font_options(cr, fo);
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, fo);
    cairo_font_options_destroy(fo);

    rgb8(cr, 10, 10, 10);
    cairo_paint(cr);

    // The picture is resampled only when the width changes.
    if (panel && (!scaledPanel || scaledPanelScale != e)) {
        // The new surface is rounded up to whole pixels and kept until the scale changes;
        // panelScales counts each remake.
        if (scaledPanel) cairo_surface_destroy(scaledPanel);
        scaledPanel = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(std::ceil(1800 * e)), int(std::ceil(260 * e)));
        cairo_t* c = cairo_create(scaledPanel);
        cairo_scale(c, e, e);
        cairo_set_source_surface(c, panel, 0, 0);
        cairo_rectangle(c, 0, 0, 1800, 260);
        cairo_fill(c);
        cairo_destroy(c);
        scaledPanelScale = e;
        ++panelScales;
    }
    // With no decoded panel, the picture area stays dark but the overlays still draw.
    if (scaledPanel) {
        cairo_set_source_surface(cr, scaledPanel, 0, 0);
        cairo_rectangle(cr, 0, 0, 1800 * e, 260 * e);
        cairo_fill(cr);
    }

    cairo_save(cr);
    cairo_scale(cr, e, e);
    // The overlays use the same scale e as the picture, so they line up with it in panel units.
    panelOverlays(*this, cr, p);
    cairo_restore(cr);

    char inText[40], outText[40];
    // The level in mV is taken as a peak. It is divided by 1000 for volts and by √2 for RMS, then
    // referred to 0.7746 V, the 0 dBu reference. Example: 100 mV gives 0.0707 V RMS, or 0.0913 of
    // the reference, about -20.8 dBu. The 1e-6 floor keeps the logarithm finite at zero.
    std::snprintf(inText, sizeof inText, "%.0f mV \xC2\xB7 %+.1f dBu", p[P_LEVEL],
                  20 * std::log10(std::max(p[P_LEVEL], 1e-6) / 1000 / std::sqrt(2.0) / 0.7745966692));
    std::snprintf(outText, sizeof outText, "%+.1f dB", p[P_OUTDB]);

    cairo_save(cr);
    // Everything from here is drawn in strip units from the strip's top edge. The matching restore
    // is the last step of drawTo.
    cairo_translate(cr, 0, 260 * e);
    cairo_scale(cr, s, s);

    rgb8(cr, 25, 27, 31);
    cairo_rectangle(cr, 0, 0, 1200, 150);
    cairo_fill(cr);
    rgb8(cr, 42, 45, 51);
    cairo_rectangle(cr, 0, 0, 1200, 1);
    cairo_fill(cr);

    rgb8(cr, 108, 112, 121);
    sans(cr, 12, false);
    textFrom(cr, "PLUGIN VERSION 1.11", 16, 20);
    if (statusText) {
        const std::string status = statusText();
        rgb8(cr, 141, 145, 154);
        sans(cr, 12, false);
        textRight(cr, status.c_str(), 1184, 20);
    }

    levers(*this, cr, p);
    driveMeters(*this, cr);

    // The INPUT pointer follows the level logarithmically: 1 mV at the start, 5000 mV at the end,
    // and 100 mV at ln 100 / ln 5000 = 0.54. OUTPUT maps -36..+24 dB linearly, so 0 dB sits at
    // 0.6. Indices 9 and 10 are the strip knobs' drag and hover codes.
    const double level = std::clamp(p[P_LEVEL], 1.0, 5000.0);
    stripKnob(cr, KN_X[0], std::log(level) / std::log(5000.0), dragKnob == 9 || hover == 9, "INPUT", inText);
    stripKnob(cr, KN_X[1], (p[P_OUTDB] + 36) / 60, dragKnob == 10 || hover == 10, "OUTPUT", outText);

    char refText[64];
    // With P_REF above 0.5 the line offers the auto mode. Otherwise a learnedPeakDb below -900
    // means no peak has been learned yet, since the record starts at -999.
    if (p[P_REF] > 0.5)
        std::snprintf(refText, sizeof refText, "at 0 dBFS (old) \xC2\xB7 click: auto");
    else if (learnedPeakDb < -900)
        std::snprintf(refText, sizeof refText, "at your peak (not heard yet)");
    else
        std::snprintf(refText, sizeof refText, "at your peak (%.1f dBFS) \xC2\xB7 reset", learnedPeakDb);
    rgb8(cr, 154, 158, 166);
    sans(cr, 11, false);
    textCentred(cr, refText, REF_X, 148);

    // Curves are requested before the plot is drawn, so the plot shows whatever the requests have
    // produced so far. plotClock lets tests supply the time.
    requestCurves(*this, p, plotClock ? plotClock() : steadySeconds());
    drawPlot(*this, cr, p);

    cairo_restore(cr);
}

}  // namespace zvgui
