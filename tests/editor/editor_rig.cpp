/*
 * Gives the editor tests a drawing rig with no window or host. The constructor points the Gui's
 * callbacks at a parameter array and at the rig's curves and clock. Each paint starts a fresh
 * image surface and installs a text probe before the Gui draws. The probe records every drawn
 * string with its device-space ink box, colour, size and weight, and the tests then read pixels
 * and texts back from that surface.
 */
#include <gtest/gtest.h>

#include "editor_rig.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "panel.h"
#include "params.h"
#include "text.h"

namespace zvtest {

void recordTexts(cairo_t* cr, std::function<void(cairo_t*, const char*)>& probe, std::vector<DrawnText>& out) {
    // The lambda holds out by reference and is reached only through the user data set below, so
    // probe and out must live until drawing ends.
    probe = [&out](cairo_t* c, const char* s) {
        double x, y;
        cairo_get_current_point(c, &x, &y);
        cairo_text_extents_t te;
        cairo_text_extents(c, s, &te);
        // The four corners of the ink box go through the user-to-device transform, and their min
        // and max give an axis-aligned box even under scaling.
        double xs[4] = {x + te.x_bearing, x + te.x_bearing + te.width, x + te.x_bearing, x + te.x_bearing + te.width};
        double ys[4] = {y + te.y_bearing, y + te.y_bearing, y + te.y_bearing + te.height, y + te.y_bearing + te.height};
        // The ±1e9 starting bounds let the first corner set every edge.
        DrawnText t{s, 1e9, 1e9, -1e9, -1e9, -1, -1, -1, 0, false};
        for (int i = 0; i < 4; ++i) {
            cairo_user_to_device(c, &xs[i], &ys[i]);
            t.x0 = std::min(t.x0, xs[i]);
            t.x1 = std::max(t.x1, xs[i]);
            t.y0 = std::min(t.y0, ys[i]);
            t.y1 = std::max(t.y1, ys[i]);
        }
        double a;
        cairo_pattern_get_rgba(cairo_get_source(c), &t.r, &t.g, &t.b, &a);
        cairo_matrix_t fm;
        cairo_get_font_matrix(c, &fm);
        t.size = fm.yy;
        t.bold = cairo_toy_font_face_get_weight(cairo_get_font_face(c)) == CAIRO_FONT_WEIGHT_BOLD;
        out.push_back(t);
    };
    cairo_set_user_data(cr, &zvgui::TEXT_PROBE_KEY, &probe, nullptr);
}

EditorRig::EditorRig(int width, bool withPanel) {
    for (int i = 0; i < N_PARAMS; ++i) params[i] = PD[i].def;
    gui.width = width;
    if (withPanel) gui.panel = zvgui::decodePanel();
    gui.getParam = [this](int i) { return params[i]; };
    gui.setParam = [this](int i, double v) { params[i] = v; };
    gui.gesture = [](int, bool) {};
    gui.resetPeak = [this] { gui.learnedPeakDb = -999.0; };
    gui.statusText = [] { return std::string("48.0 kHz \xC2\xB7 2x oversampling \xC2\xB7 CPU 3.1 %"); };
    gui.plotCurves = [this](std::vector<double>& now, std::vector<double>& ref) {
        ++plotCalls;
        now = curveNow;
        ref = curveRef;
    };
    gui.plotClock = [this] { return clock; };
}

EditorRig::~EditorRig() {
    if (shot) cairo_surface_destroy(shot);
    if (gui.scaledPanel) cairo_surface_destroy(gui.scaledPanel);
    if (gui.panel) cairo_surface_destroy(gui.panel);
}

// For example, width 1400 gives 1400 × 935 / 1800 = 727.2, rounded to 727.
int EditorRig::height() const { return int(std::lround(gui.width * 935.0 / 1800.0)); }

void EditorRig::resize(int width) { gui.width = width; }

void EditorRig::paint() { paintInto(gui.width, height()); }

// Text extents and device transforms do not depend on the surface's size, so the recorded boxes
// match those of paint().
void EditorRig::paintTexts() { paintInto(1, 1); }

void EditorRig::paintInto(int w, int h) {
    if (shot) cairo_surface_destroy(shot);
    shot = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(shot);
    texts.clear();
    zvgui::TextProbe probe;
    recordTexts(cr, probe, texts);
    gui.drawTo(cr);
    // The context is destroyed while the local probe it points to still exists.
    cairo_destroy(cr);
    // Flushing before any pixel read makes the drawn data visible through get_data.
    cairo_surface_flush(shot);
}

Rgb EditorRig::at(double x, double y) const {
    const int ix = int(std::floor(x)), iy = int(std::floor(y));
    if (!shot || ix < 0 || iy < 0 || ix >= cairo_image_surface_get_width(shot) ||
        iy >= cairo_image_surface_get_height(shot))
        return {-1, -1, -1};
    const unsigned char* d = cairo_image_surface_get_data(shot) + std::size_t(iy) * cairo_image_surface_get_stride(shot) +
                             std::size_t(ix) * 4;
    uint32_t p;
    std::memcpy(&p, d, 4);
    // An RGB24 pixel is a native-endian 32-bit word with red in bits 16–23; memcpy reads it
    // without assuming alignment.
    return {int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)};
}

std::vector<DrawnText> EditorRig::find(const std::string& s) const {
    std::vector<DrawnText> out;
    for (const DrawnText& t : texts)
        if (t.s == s) out.push_back(t);
    return out;
}

bool EditorRig::write(const std::string& path) const {
    return shot && cairo_surface_write_to_png(shot, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// For example, (10, 20, 30) and (12, 15, 30) are 5 apart.
int dist(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

}  // namespace zvtest
