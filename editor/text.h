// Colour, font and text placement shared by the editor's drawing, and the
// seam through which tests see every text the editor draws.
#pragma once

#include <cairo/cairo.h>

#include <functional>

namespace zvgui {

// A context that carries a TextProbe under TEXT_PROBE_KEY (cairo user data)
// reports each text just before it is shown, with the current point at the
// text's origin. The editor never sets one; tests do.
using TextProbe = std::function<void(cairo_t*, const char*)>;
inline const cairo_user_data_key_t TEXT_PROBE_KEY{};

inline void showText(cairo_t* cr, const char* s) {
    if (auto* probe = static_cast<const TextProbe*>(cairo_get_user_data(cr, &TEXT_PROBE_KEY))) (*probe)(cr, s);
    cairo_show_text(cr, s);
}

// An 8-bit colour triple, each component used as n/255.
inline void rgb8(cairo_t* cr, int r, int g, int b) { cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0); }

inline void sans(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

// Text placed from its extents: centred on x, with its ink from x, or
// right-aligned at x, on the baseline y.
inline void textCentred(cairo_t* cr, const char* s, double x, double y) {
    cairo_text_extents_t te;
    cairo_text_extents(cr, s, &te);
    cairo_move_to(cr, x - te.width / 2 - te.x_bearing, y);
    showText(cr, s);
}
inline void textFrom(cairo_t* cr, const char* s, double x, double y) {
    cairo_text_extents_t te;
    cairo_text_extents(cr, s, &te);
    cairo_move_to(cr, x - te.x_bearing, y);
    showText(cr, s);
}
inline void textRight(cairo_t* cr, const char* s, double x, double y) {
    cairo_text_extents_t te;
    cairo_text_extents(cr, s, &te);
    cairo_move_to(cr, x - te.width - te.x_bearing, y);
    showText(cr, s);
}

}  // namespace zvgui
