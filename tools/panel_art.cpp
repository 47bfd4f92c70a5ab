// zv-panel-art: draws the amplifier's front panel, 1800 x 260 pixels, and
// writes it as a baseline JPEG (the picture in resources/panel.jpg) and, when
// asked, as a PNG for looking at. The editor draws the live parts over it at
// the layout table's positions: knob pointers, switch levers, LED lights and
// the jack ring; the picture holds what does not move.
//
//   zv-panel-art OUT.jpg [OUT.png]

#include <cairo/cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "layout.h"
#include "text.h"

namespace {

constexpr int W = 1800, H = 260;
constexpr double PI = 3.14159265358979323846;

// Caption baselines shared by every control, so the captions form one row.
constexpr double CAP1_Y = 206, CAP2_Y = 224;
// Section headings over groups of controls.
constexpr double HEAD_Y = 40;

using zvgui::rgb8;
using zvgui::sans;
using zvgui::textCentred;

// An 8-bit colour triple at alpha a.
void rgba8(cairo_t* cr, int r, int g, int b, double a) { cairo_set_source_rgba(cr, r / 255.0, g / 255.0, b / 255.0, a); }

// Text with extra spacing between letters, centred on x; returns the width.
double spaced(cairo_t* cr, const char* s, double x, double y, double gap, bool draw = true) {
    double total = 0;
    std::vector<double> adv;
    char one[2] = {0, 0};
    for (const char* p = s; *p; ++p) {
        one[0] = *p;
        cairo_text_extents_t te;
        cairo_text_extents(cr, one, &te);
        adv.push_back(te.x_advance);
        total += te.x_advance + (p[1] ? gap : 0);
    }
    if (!draw) return total;
    double cx = x - total / 2;
    size_t i = 0;
    for (const char* p = s; *p; ++p, ++i) {
        one[0] = *p;
        cairo_move_to(cr, cx, y);
        cairo_show_text(cr, one);
        cx += adv[i] + gap;
    }
    return total;
}

void roundRect(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - r, y0 + r, r, -PI / 2, 0);
    cairo_arc(cr, x1 - r, y1 - r, r, 0, PI / 2);
    cairo_arc(cr, x0 + r, y1 - r, r, PI / 2, PI);
    cairo_arc(cr, x0 + r, y0 + r, r, PI, 1.5 * PI);
    cairo_close_path(cr);
}

// Small deterministic noise for the brushed finish.
uint32_t rng = 0x2545F491u;
double noise() {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return (rng & 0xffff) / 65535.0;
}

void faceplate(cairo_t* cr) {
    // Satin black aluminium: a soft vertical gradient with fine horizontal brushing.
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, H);
    cairo_pattern_add_color_stop_rgb(g, 0.0, 0.150, 0.155, 0.170);
    cairo_pattern_add_color_stop_rgb(g, 0.5, 0.118, 0.122, 0.135);
    cairo_pattern_add_color_stop_rgb(g, 1.0, 0.092, 0.095, 0.105);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    cairo_set_line_width(cr, 1);
    for (int y = 0; y < H; ++y) {
        double a = 0.010 + 0.020 * noise();
        if (noise() < 0.5)
            cairo_set_source_rgba(cr, 1, 1, 1, a);
        else
            cairo_set_source_rgba(cr, 0, 0, 0, a * 1.5);
        cairo_move_to(cr, 0, y + 0.5);
        cairo_line_to(cr, W, y + 0.5);
        cairo_stroke(cr);
    }
    // Bevelled edges: light along the top, shadow along the bottom.
    rgba8(cr, 255, 255, 255, 0.16);
    cairo_rectangle(cr, 0, 0, W, 2);
    cairo_fill(cr);
    rgba8(cr, 0, 0, 0, 0.55);
    cairo_rectangle(cr, 0, H - 3, W, 3);
    cairo_fill(cr);
}

void screw(cairo_t* cr, double x, double y) {
    cairo_pattern_t* g = cairo_pattern_create_linear(x - 7, y - 7, x + 7, y + 7);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.78, 0.79, 0.81);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.30, 0.31, 0.33);
    cairo_arc(cr, x, y, 7, 0, 2 * PI);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    rgb8(cr, 10, 10, 12);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // Cross-head slot.
    rgb8(cr, 30, 31, 34);
    cairo_set_line_width(cr, 1.8);
    cairo_move_to(cr, x - 4, y - 4);
    cairo_line_to(cr, x + 4, y + 4);
    cairo_move_to(cr, x + 4, y - 4);
    cairo_line_to(cr, x - 4, y + 4);
    cairo_stroke(cr);
}

// Knob body of radius r at (x, y): shadow, knurled skirt, satin cap and the
// printed scale 0..10 over -150..+150 degrees (clockwise from straight up).
void knob(cairo_t* cr, double x, double y, double r) {
    // Scale ticks, outside the highlight ring the editor may draw at 1.08 r.
    for (int v = 0; v <= 10; ++v) {
        double a = (30.0 * v - 150.0) * PI / 180.0;
        double sx = std::sin(a), sy = -std::cos(a);
        if (v == 0 || v == 5 || v == 10) {
            rgb8(cr, 226, 228, 232);
            cairo_set_line_width(cr, 2.4);
            cairo_move_to(cr, x + (r + 6) * sx, y + (r + 6) * sy);
            cairo_line_to(cr, x + (r + 14) * sx, y + (r + 14) * sy);
            cairo_stroke(cr);
        } else {
            rgba8(cr, 210, 212, 218, 0.85);
            cairo_arc(cr, x + (r + 8.5) * sx, y + (r + 8.5) * sy, 1.6, 0, 2 * PI);
            cairo_fill(cr);
        }
    }
    sans(cr, 12, false);
    rgb8(cr, 190, 193, 199);
    for (int v : {0, 10}) {
        double a = (30.0 * v - 150.0) * PI / 180.0;
        double rr = r + 16;
        char t[4];
        std::snprintf(t, sizeof t, "%d", v);
        textCentred(cr, t, x + rr * std::sin(a) + (v == 0 ? -7 : 9), y - rr * std::cos(a) + 10);
    }

    // Drop shadow under the knob.
    cairo_pattern_t* sh = cairo_pattern_create_radial(x + 2, y + 5, r * 0.8, x + 2, y + 5, r + 7);
    cairo_pattern_add_color_stop_rgba(sh, 0, 0, 0, 0, 0.6);
    cairo_pattern_add_color_stop_rgba(sh, 1, 0, 0, 0, 0);
    cairo_arc(cr, x + 2, y + 5, r + 7, 0, 2 * PI);
    cairo_set_source(cr, sh);
    cairo_fill(cr);
    cairo_pattern_destroy(sh);

    // Skirt with knurling.
    cairo_arc(cr, x, y, r, 0, 2 * PI);
    rgb8(cr, 18, 18, 20);
    cairo_fill(cr);
    cairo_set_line_width(cr, 1.3);
    for (int i = 0; i < 60; ++i) {
        double a = i * 2 * PI / 60;
        double l = 0.5 + 0.5 * std::cos(a + PI / 4);  // light from the upper left
        cairo_set_source_rgba(cr, 1, 1, 1, 0.05 + 0.13 * l);
        cairo_move_to(cr, x + (r - 6) * std::cos(a), y + (r - 6) * std::sin(a));
        cairo_line_to(cr, x + (r - 0.8) * std::cos(a), y + (r - 0.8) * std::sin(a));
        cairo_stroke(cr);
    }
    cairo_arc(cr, x, y, r - 0.5, 0, 2 * PI);
    rgb8(cr, 70, 72, 78);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    // Cap: satin black with a soft highlight from the upper left.
    double rc = r - 7;
    cairo_pattern_t* cap = cairo_pattern_create_radial(x - rc * 0.35, y - rc * 0.45, rc * 0.1, x, y, rc);
    cairo_pattern_add_color_stop_rgb(cap, 0, 0.27, 0.275, 0.29);
    cairo_pattern_add_color_stop_rgb(cap, 0.55, 0.13, 0.135, 0.145);
    cairo_pattern_add_color_stop_rgb(cap, 1, 0.065, 0.065, 0.072);
    cairo_arc(cr, x, y, rc, 0, 2 * PI);
    cairo_set_source(cr, cap);
    cairo_fill(cr);
    cairo_pattern_destroy(cap);
    cairo_arc(cr, x, y, rc, 0, 2 * PI);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.8);
    cairo_set_line_width(cr, 1.4);
    cairo_stroke(cr);
    cairo_arc(cr, x, y, rc - 1.2, PI * 1.05, PI * 1.7);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// Hexagonal nut of circumradius r with a chrome gradient.
void hexNut(cairo_t* cr, double x, double y, double r) {
    for (int k = 0; k < 6; ++k) {
        double a = (30 + 60 * k) * PI / 180;
        if (k == 0)
            cairo_move_to(cr, x + r * std::cos(a), y + r * std::sin(a));
        else
            cairo_line_to(cr, x + r * std::cos(a), y + r * std::sin(a));
    }
    cairo_close_path(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(x - r, y - r, x + r, y + r);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.88, 0.88, 0.90);
    cairo_pattern_add_color_stop_rgb(g, 0.5, 0.58, 0.59, 0.61);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.33, 0.34, 0.36);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    rgb8(cr, 30, 31, 34);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

// Toggle switch: recessed plate, nut and bushing; the lever is the editor's.
void switchPlate(cairo_t* cr, double x, double y, const char* up) {
    roundRect(cr, x - 21, y - 54, x + 21, y + 54, 6);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, y - 54, 0, y + 54);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.060, 0.062, 0.068);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.040, 0.041, 0.046);
    cairo_set_source(cr, g);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    rgba8(cr, 255, 255, 255, 0.10);
    cairo_set_line_width(cr, 1.2);
    cairo_stroke(cr);
    roundRect(cr, x - 20, y - 53, x + 20, y + 53, 5);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    hexNut(cr, x, y, 15);
    cairo_arc(cr, x, y, 9, 0, 2 * PI);
    rgb8(cr, 24, 25, 28);
    cairo_fill(cr);
    cairo_arc(cr, x, y, 9, 0, 2 * PI);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.25);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // The lever's upper position: what it switches in.
    sans(cr, 11, true);
    rgb8(cr, 160, 164, 172);
    textCentred(cr, up, x, y - 60);
}

// Chrome bezel of an LED whose light the editor draws (radius 6).
void ledBezel(cairo_t* cr, double x, double y) {
    cairo_arc(cr, x, y, 11, 0, 2 * PI);
    cairo_pattern_t* g = cairo_pattern_create_linear(x - 11, y - 11, x + 11, y + 11);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.85, 0.86, 0.88);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.28, 0.29, 0.31);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_arc(cr, x, y, 7.2, 0, 2 * PI);
    rgb8(cr, 12, 12, 13);
    cairo_fill(cr);
}

// Quarter-inch input jack: knurled chrome nut around the socket; the editor
// draws the socket's ring (radius 9.66).
void jack(cairo_t* cr, double x, double y) {
    cairo_arc(cr, x + 1.5, y + 3, 21, 0, 2 * PI);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
    cairo_fill(cr);
    cairo_arc(cr, x, y, 20, 0, 2 * PI);
    cairo_pattern_t* g = cairo_pattern_create_linear(x - 20, y - 20, x + 20, y + 20);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.90, 0.90, 0.92);
    cairo_pattern_add_color_stop_rgb(g, 0.5, 0.60, 0.61, 0.63);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.30, 0.31, 0.33);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_set_line_width(cr, 1);
    for (int i = 0; i < 48; ++i) {
        double a = i * 2 * PI / 48;
        cairo_set_source_rgba(cr, 0, 0, 0, 0.28);
        cairo_move_to(cr, x + 16.5 * std::cos(a), y + 16.5 * std::sin(a));
        cairo_line_to(cr, x + 20 * std::cos(a), y + 20 * std::sin(a));
        cairo_stroke(cr);
    }
    cairo_arc(cr, x, y, 14, 0, 2 * PI);
    rgb8(cr, 58, 59, 63);
    cairo_fill(cr);
    cairo_arc(cr, x, y, 11.5, 0, 2 * PI);
    rgb8(cr, 8, 8, 9);
    cairo_fill(cr);
}

// A section heading with a thin rule either side, over x0..x1.
void heading(cairo_t* cr, const char* s, double x0, double x1) {
    sans(cr, 13, true);
    double cx = (x0 + x1) / 2;
    double w = spaced(cr, s, cx, HEAD_Y, 2.5, false);
    rgb8(cr, 176, 180, 188);
    spaced(cr, s, cx, HEAD_Y, 2.5);
    rgba8(cr, 150, 154, 162, 0.55);
    cairo_set_line_width(cr, 1);
    double ym = HEAD_Y - 4.5;
    cairo_move_to(cr, x0, ym + 0.5);
    cairo_line_to(cr, cx - w / 2 - 10, ym + 0.5);
    cairo_move_to(cr, cx + w / 2 + 10, ym + 0.5);
    cairo_line_to(cr, x1, ym + 0.5);
    cairo_stroke(cr);
    // Short drops at the ends mark the group's extent.
    cairo_move_to(cr, x0 + 0.5, ym);
    cairo_line_to(cr, x0 + 0.5, ym + 7);
    cairo_move_to(cr, x1 - 0.5, ym);
    cairo_line_to(cr, x1 - 0.5, ym + 7);
    cairo_stroke(cr);
}

// A control's caption: a bold first line and an optional second line.
void caption(cairo_t* cr, double x, const char* line1, const char* line2 = nullptr, bool line2Bold = true) {
    sans(cr, 16, true);
    rgb8(cr, 236, 237, 240);
    textCentred(cr, line1, x, CAP1_Y);
    if (line2) {
        sans(cr, line2Bold ? 16 : 14, line2Bold);
        if (line2Bold)
            rgb8(cr, 236, 237, 240);
        else
            rgb8(cr, 160, 164, 172);
        textCentred(cr, line2, x, CAP2_Y);
    }
}

void brand(cairo_t* cr) {
    // Maker's name, then the model, on the left of the header.
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_ITALIC, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 31);
    cairo_text_extents_t te;
    cairo_text_extents(cr, "Vornhal", &te);
    double x = 58;
    rgba8(cr, 0, 0, 0, 0.6);
    cairo_move_to(cr, x - te.x_bearing + 1.5, 46 + 2);
    cairo_show_text(cr, "Vornhal");
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 46 - 24, 0, 46);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.97, 0.97, 0.98);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.70, 0.71, 0.74);
    cairo_set_source(cr, g);
    cairo_move_to(cr, x - te.x_bearing, 46);
    cairo_show_text(cr, "Vornhal");
    cairo_pattern_destroy(g);
    double xm = x + te.width + 16;
    rgba8(cr, 150, 154, 162, 0.6);
    cairo_rectangle(cr, xm, 22, 1.5, 25);
    cairo_fill(cr);
    sans(cr, 20, true);
    rgb8(cr, 214, 168, 76);
    cairo_text_extents(cr, "ZV 350VQ", &te);
    cairo_move_to(cr, xm + 14 - te.x_bearing, 46);
    cairo_show_text(cr, "ZV 350VQ");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zvgui;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: zv-panel-art OUT.jpg [OUT.png]\n");
        return 2;
    }
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
    cairo_t* cr = cairo_create(surf);

    faceplate(cr);
    for (double sx : {20.0, W - 20.0})
        for (double sy : {24.0, H - 26.0}) screw(cr, sx, sy);
    brand(cr);

    heading(cr, "VOICING", 375, 615);
    heading(cr, "EQUALIZER", 640, 1070);
    heading(cr, "MASTER", 1497, 1708);

    jack(cr, ZVJACK.x, ZVJACK.y);
    caption(cr, ZVJACK.x, "INPUT");

    const char* const up[6] = {"IN", "IN", "IN", "IN", "ON", "ON"};
    for (int i = 0; i < 6; ++i) switchPlate(cr, ZVSW[i].x, ZVSW[i].y, up[i]);
    caption(cr, ZVSW[0].x, "PAD", "-10 dB", false);
    caption(cr, ZVSW[1].x, "LOW", "CUT");
    caption(cr, ZVSW[2].x, "MID", "CONTOUR");
    caption(cr, ZVSW[3].x, "HIGH", "BOOST");
    caption(cr, ZVSW[4].x, "BOOST", "on / off", false);
    caption(cr, ZVSW[5].x, "BI-AMP");

    for (const KnobPos& k : ZVKNOB) knob(cr, k.x, k.y, k.r);
    caption(cr, ZVKNOB[0].x, "VOLUME");
    caption(cr, ZVKNOB[1].x, "TREBLE");
    caption(cr, ZVKNOB[2].x, "HI MID");
    caption(cr, ZVKNOB[3].x, "LO MID");
    caption(cr, ZVKNOB[4].x, "BASS");
    caption(cr, ZVKNOB[5].x, "BOOST", "level", false);
    caption(cr, ZVKNOB[6].x, "FREQ", "bi-amp", false);
    caption(cr, ZVKNOB[7].x, "HIGH", "100 W", false);
    caption(cr, ZVKNOB[8].x, "LOW", "300 W", false);

    for (const SwitchPos& l : ZVLED) ledBezel(cr, l.x, l.y);
    caption(cr, ZVLED[1].x, "POWER");

    cairo_destroy(cr);
    cairo_surface_flush(surf);

    // Cairo's RGB24 pixels are 32-bit 0x00RRGGBB; the JPEG wants R, G, B bytes.
    const unsigned char* data = cairo_image_surface_get_data(surf);
    int stride = cairo_image_surface_get_stride(surf);
    std::vector<unsigned char> rgbBytes(size_t(W) * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint32_t p;
            std::memcpy(&p, data + size_t(y) * stride + size_t(x) * 4, 4);
            unsigned char* o = &rgbBytes[(size_t(y) * W + x) * 3];
            o[0] = (p >> 16) & 0xff;
            o[1] = (p >> 8) & 0xff;
            o[2] = p & 0xff;
        }
    int ok = stbi_write_jpg(argv[1], W, H, 3, rgbBytes.data(), 92);
    if (ok && argc == 3) ok = cairo_surface_write_to_png(surf, argv[2]) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surf);
    if (!ok) {
        std::fprintf(stderr, "zv-panel-art: cannot write %s\n", argv[argc - 1]);
        return 1;
    }
    return 0;
}
