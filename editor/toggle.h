// A bat-lever toggle switch of two or three positions, drawn into a cairo
// context: title, slot, nut, lever, one indicator dot and option name per
// position, sub text. It only draws and keeps no state.
#pragma once

#include <cairo/cairo.h>

namespace vhw {

// x: the lever's horizontal centre; y: the vertical origin of the widget's
// rows (title baseline y + 40, nut centre y + 88, sub text baseline y + 144).
// positions: 2 or 3; selected: 0 = top; names: one per position, top first;
// a null title or sub text is left out. The context's source, font, line width
// and path are changed and not restored. flag: the editor always passes true.
void toggle(cairo_t* cr, double x, double y, int positions, int selected, const char* title,
            const char* const* names, const char* sub, bool flag);

}  // namespace vhw
