// Minimal drawing: the background and the panel picture scaled to the width.

#include <cmath>

#include "gui.h"

namespace zvgui {

void Gui::drawTo(cairo_t* cr) {
    cairo_set_source_rgb(cr, 24 / 255.0, 24 / 255.0, 26 / 255.0);
    cairo_paint(cr);
    // Without a picture, or without a width, there is nothing to scale, and a zero width would
    // give a zero scale.
    if (!panel || width <= 0) return;
    const double e = width / 1800.0;
    if (!scaledPanel || scaledPanelScale != e) {
        if (scaledPanel) cairo_surface_destroy(scaledPanel);
        // Rounded sizes with a one-pixel floor keep the surface valid at tiny widths. The
        // smoothing filter is set on the source before painting.
        const int w = static_cast<int>(std::lround(1800 * e)), h = static_cast<int>(std::lround(260 * e));
        scaledPanel = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w > 0 ? w : 1, h > 0 ? h : 1);
        cairo_t* c = cairo_create(scaledPanel);
        cairo_scale(c, e, e);
        cairo_set_source_surface(c, panel, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_GOOD);
        cairo_paint(c);
        cairo_destroy(c);
        scaledPanelScale = e;
        ++panelScales;
    }
    cairo_set_source_surface(cr, scaledPanel, 0, 0);
    cairo_paint(cr);
}

}  // namespace zvgui
