// The response plot: when to ask for new curves, and the plot itself.

#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "params.h"
#include "text.h"

namespace zvgui {

namespace {

// Plot area in plot units (the strip moved down by 150).
constexpr double X0 = 58, X1 = 1182, Y_TOP = 36, Y_BOT = 260;

// Maps a frequency to plot x on a log scale. 20 Hz gives 58 (X0) and 20 kHz gives 58 + 1124 = 1182
// (X1). The geometric middle, about 632 Hz, gives 620, where the "Hz" label is centred.
double xOf(double f) { return 58 + 1124 * std::log(f / 20) / std::log(1000.0); }

// Frequency of curve point i: 20 Hz to 20 kHz in 120 logarithmic steps.
double fOf(int i) { return 20 * std::pow(1000.0, i / 119.0); }

// Maps a dB value to plot y. lo lands on 260 (Y_BOT) and hi on 36 (Y_TOP). span must be non-zero,
// which fitRange ensures because hi is at least 15 and lo at most -25.
struct Range {
    double lo, hi, span;
    double y(double v) const { return 260 - (v - lo) * 224 / span; }
};

// Without a current curve the range is -25..15 dB. Otherwise it spans both curves, skipping NaN,
// padded by 3 dB and widened outward to multiples of 5, and never narrower than -25..15. For
// example, a minimum of -31.2 gives floor(-34.2 / 5) * 5 = -35, and a maximum of 9 gives ceil(12 /
// 5) * 5 = 15. If every value is NaN, the 1e9 sentinels fall back to -25..15.
Range fitRange(const Gui& g) {
    double lo = -25, hi = 15;
    if (!g.curveNow.empty()) {
        double mn = 1e9, mx = -1e9;
        for (const auto* c : {&g.curveNow, &g.curveRef})
            for (double v : *c) {
                if (std::isnan(v)) continue;
                if (v < mn) mn = v;
                if (v > mx) mx = v;
            }
        lo = std::fmin(std::floor((mn - 3) / 5) * 5, -25);
        hi = std::fmax(std::ceil((mx + 3) / 5) * 5, 15);
    }
    return {lo, hi, hi - lo};
}

// Builds the path only, and the caller strokes it. It uses at most 120 points, or fewer when the
// vector is shorter. NaN points are pinned to the top edge and others are clamped into the plot
// area.
void curvePath(cairo_t* cr, const Range& r, const std::vector<double>& c) {
    cairo_new_path(cr);
    for (int i = 0; i < 120 && i < int(c.size()); ++i) {
        const double y = std::isnan(c[i]) ? Y_TOP : std::clamp(r.y(c[i]), Y_TOP, Y_BOT);
        if (i == 0)
            cairo_move_to(cr, xOf(fOf(i)), y);
        else
            cairo_line_to(cr, xOf(fOf(i)), y);
    }
}

// Strokes at once, so each segment uses whatever source and dash are current at the call.
void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

}  // namespace

// Four significant digits mean changes below that precision leave the key, and so the curves,
// unchanged. For example, 0.50001 and 0.5 both give "0.5|".
std::string plotKeyOf(const double* p) {
    static constexpr int KEY[18] = {P_PAD,    P_VOLUME,    P_LOCUT,     P_CONTOUR,  P_HIBOOST, P_TREBLE,
                                    P_HIMID,  P_LOMID,     P_BASS,      P_BOOST,    P_BSW,     P_BIAMP,
                                    P_BIAMPFREQ, P_HIMASTER, P_LOMASTER, P_SPEAKER, P_DIR,     P_TAP};
    char buf[320];
    int n = 0;
    for (int i : KEY) {
        // snprintf returns the length it would have written, so a truncated write pushes n to the
        // end of the buffer, where it is clamped.
        int w = std::snprintf(buf + n, sizeof buf - n, "%.4g|", p[i]);
        if (w < 0) break;
        n += w;
        if (n >= int(sizeof buf) - 1) {
            n = sizeof buf - 1;
            break;
        }
    }
    return std::string(buf, n);
}

// Only a changed key triggers a computation. It runs at once when no current curve exists or more
// than 0.1 s has passed since the last one; otherwise plotPending stays set for the caller to
// retry. lastPlotTime moves only when curves are actually computed.
void requestCurves(Gui& g, const double* params, double now) {
    if (!g.plotCurves) {
        g.plotPending = false;
        return;
    }
    std::string key = plotKeyOf(params);
    if (key == g.plotKey) {
        g.plotPending = false;
    } else if (now - g.lastPlotTime > 0.1 || g.curveNow.empty()) {
        g.plotCurves(g.curveNow, g.curveRef);
        g.plotKey = std::move(key);
        g.lastPlotTime = now;
        g.plotPending = false;
    } else {
        g.plotPending = true;
    }
}

void drawPlot(const Gui& g, cairo_t* cr, const double* p) {
    cairo_save(cr);
    // All plot drawing happens 150 strip units down. The restore at the end undoes this along with
    // the source, dash, line width and font.
    cairo_translate(cr, 0, 150);

    rgb8(cr, 20, 22, 26);
    cairo_rectangle(cr, 0, 0, 1200, 300);
    cairo_fill(cr);

    rgb8(cr, 200, 204, 212);
    sans(cr, 13, true);
    // Direct out takes precedence over the speaker setting.
    const char* title = p[P_DIR] > 0.5       ? "FREQUENCY RESPONSE  (small signal, direct out, re 1 kHz)"
                        : p[P_SPEAKER] > 0.5 ? "FREQUENCY RESPONSE  (small signal, re 1 kHz, with speaker)"
                                             : "FREQUENCY RESPONSE  (small signal, speaker outputs, re 1 kHz)";
    textFrom(cr, title, 58, 22);

    const Range r = fitRange(g);
    // Lines are 10 dB apart when the range exceeds 60 dB, so the labels do not crowd. For example,
    // -35..15 (span 50) gets 5 dB lines.
    const double step = r.span > 60 ? 10 : 5;
    cairo_set_line_width(cr, 1);

    // The frequency grid's lines never overlap, so one stroke draws them all.
    rgb8(cr, 35, 38, 43);
    cairo_new_path(cr);
    // For each decade, n * decade is tried from n = 1 to 9. 10 Hz is skipped, and 30000 Hz ends
    // the loop, so the lines run from 20 Hz to 20 kHz.
    for (double decade : {10.0, 100.0, 1000.0, 10000.0})
        for (int n = 1; n <= 9; ++n) {
            const double f = n * decade;
            if (f < 20) continue;
            if (f > 20000) break;
            cairo_move_to(cr, xOf(f), Y_TOP);
            cairo_line_to(cr, xOf(f), Y_BOT);
        }
    cairo_stroke(cr);

    sans(cr, 12, false);
    // lo is a multiple of 5, and the 1e-9 slack keeps hi included despite rounding. The zero line,
    // when a step lands on it, is drawn lighter and labelled plain "0".
    for (double v = r.lo; v <= r.hi + 1e-9; v += step) {
        if (v == 0)
            rgb8(cr, 90, 94, 102);
        else
            rgb8(cr, 42, 45, 51);
        line(cr, X0, r.y(v), X1, r.y(v));
        char label[16];
        if (v == 0)
            std::snprintf(label, sizeof label, "0");
        else
            std::snprintf(label, sizeof label, "%+.0f", v);
        rgb8(cr, 154, 158, 166);
        textRight(cr, label, 50, r.y(v) + 4);
    }

    static constexpr struct {
        double f;
        const char* label;
    } TICKS[10] = {{20, "20"},   {50, "50"}, {100, "100"}, {200, "200"},   {500, "500"},
                   {1000, "1k"}, {2000, "2k"}, {5000, "5k"}, {10000, "10k"}, {20000, "20k"}};
    // The labelled ticks are drawn over the faint grid in a brighter grey, with their labels below
    // the plot at y 281.
    for (const auto& t : TICKS) {
        rgb8(cr, 58, 62, 70);
        line(cr, xOf(t.f), Y_TOP, xOf(t.f), Y_BOT);
        rgb8(cr, 154, 158, 166);
        textCentred(cr, t.label, xOf(t.f), 281);
    }

    // The open E and B strings of a bass.
    static constexpr struct {
        double f;
        const char* label;
    } PITCH[2] = {{41.2, "E"}, {30.9, "B"}};
    static constexpr double MARK_DASH[2] = {2, 4};
    for (const auto& m : PITCH) {
        cairo_set_source_rgba(cr, 141 / 255.0, 145 / 255.0, 154 / 255.0, 0.8);
        // The dash is reset after each marker so the labels and later strokes are solid.
        cairo_set_dash(cr, MARK_DASH, 2, 0);
        line(cr, xOf(m.f), Y_TOP, xOf(m.f), Y_BOT);
        cairo_set_dash(cr, nullptr, 0, 0);
        sans(cr, 12, true);
        textFrom(cr, m.label, xOf(m.f) + 4, 50);
    }

    sans(cr, 12, false);
    rgb8(cr, 154, 158, 166);
    textCentred(cr, "Hz", 620, 294);
    cairo_save(cr);
    cairo_translate(cr, 14, 148);
    // The rotation turns the text a quarter turn counterclockwise about (14, 148). The inner
    // restore undoes it before the curves are drawn.
    cairo_rotate(cr, -std::numbers::pi / 2);
    textCentred(cr, "dB", 0, 4);
    cairo_restore(cr);

    static constexpr double REF_DASH[2] = {8, 6};
    // The dashed reference curve is drawn first so the thicker blue current curve lies on top of
    // it.
    if (!g.curveRef.empty()) {
        rgb8(cr, 141, 145, 154);
        cairo_set_line_width(cr, 2);
        cairo_set_dash(cr, REF_DASH, 2, 0);
        curvePath(cr, r, g.curveRef);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
    }
    if (!g.curveNow.empty()) {
        rgb8(cr, 77, 163, 255);
        cairo_set_line_width(cr, 3);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        curvePath(cr, r, g.curveNow);
        cairo_stroke(cr);
    }

    // Legend, right-aligned to the plot area.
    sans(cr, 12, false);
    cairo_text_extents_t te;
    cairo_text_extents(cr, "knobs at 5, switches off", &te);
    const double xr = 1182 - te.x_advance;
    cairo_text_extents(cr, "current setting", &te);
    // The legend is laid out from the right. The reference text ends at 1182 with its dashed
    // sample 38..8 units left of that text. The current-setting entry starts a further 44 units,
    // plus its own text width, plus 40 units to the left.
    const double xc = xr - 44 - te.x_advance - 40;
    rgb8(cr, 77, 163, 255);
    cairo_set_line_width(cr, 3);
    line(cr, xc, 18, xc + 30, 18);
    rgb8(cr, 200, 204, 212);
    textFrom(cr, "current setting", xc + 38, 22);
    rgb8(cr, 141, 145, 154);
    cairo_set_line_width(cr, 2);
    cairo_set_dash(cr, REF_DASH, 2, 0);
    line(cr, xr - 38, 18, xr - 8, 18);
    cairo_set_dash(cr, nullptr, 0, 0);
    rgb8(cr, 200, 204, 212);
    textFrom(cr, "knobs at 5, switches off", xr, 22);

    cairo_restore(cr);
}

}  // namespace zvgui
