// The editor's X event pump.

#include "gui.h"

namespace zvgui {

void Gui::pump() {
    if (!dpy) return;
    while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == DestroyNotify && win != 0 && ev.xdestroywindow.window == win) {
            if (winSurface) cairo_surface_destroy(winSurface);
            winSurface = nullptr;
            win = 0;
        }
    }
}

}  // namespace zvgui
