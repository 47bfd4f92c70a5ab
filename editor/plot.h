// The frequency-response plot at the bottom of the lower strip.
#pragma once

#include <cairo/cairo.h>

#include <string>

#include "gui.h"

namespace zvgui {

// The parameters the curves depend on, each "%.4g|", in index order 0..14, 16, 20, 21.
std::string plotKeyOf(const double* params);

// Asks plotCurves for new curves when the key changed, at most once per 0.1 s
// while a current curve exists; otherwise marks the request as held back.
// now: monotonic seconds.
void requestCurves(Gui& gui, const double* params, double now);

// Draws the plot; cr is in lower-strip units (the plot occupies y 150..450).
void drawPlot(const Gui& gui, cairo_t* cr, const double* params);

}  // namespace zvgui
