// The editor window's paint and teardown, the panel picture's decoding and
// the X error guard.

#include "gui.h"

#include <cairo/cairo-xlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "panel.h"
#include "vhx.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace zvgui {

void Gui::closeWindow() {
    // The xlib surface is destroyed before its window; the decoded panel is kept so a later window
    // can reuse it.
    if (winSurface) {
        cairo_surface_destroy(winSurface);
        winSurface = nullptr;
    }
    if (scaledPanel) {
        cairo_surface_destroy(scaledPanel);
        scaledPanel = nullptr;
    }
    if (win != 0) {
        XDestroyWindow(dpy, win);
        win = 0;
    }
}

void Gui::paintNow() {
    if (!winSurface) return;
    ++paintCount;
    cairo_t* cr = cairo_create(winSurface);
    // Drawing into a group and painting it with the SOURCE operator replaces the window in one
    // step, so no half-drawn frame appears. The surface flush and XFlush then push the requests to
    // the server at once.
    cairo_push_group(cr);
    drawTo(cr);
    cairo_pop_group_to_source(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(winSurface);
    XFlush(dpy);
}

cairo_surface_t* decodePanel() {
    int w = 0, h = 0, n = 0;
    // Asking stb for 3 channels makes rgb tightly packed at w * 3 bytes per row, whatever the JPEG
    // holds.
    unsigned char* rgb = stbi_load_from_memory(ZVPANEL_JPG, static_cast<int>(ZVPANEL_JPG_SIZE), &w, &h, &n, 3);
    if (!rgb) return nullptr;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // If cairo gives no pixel data, the surface is returned without the picture written into it.
    if (data) {
        // Surface rows start every stride bytes, which may be more than 4 * w. Each pixel is
        // written as blue, green, red, then 0xFF in the unused byte. mark_dirty tells cairo its
        // data changed directly.
        for (int y = 0; y < h; ++y) {
            const unsigned char* src = rgb + static_cast<size_t>(y) * w * 3;
            unsigned char* dst = data + static_cast<size_t>(y) * stride;
            for (int x = 0; x < w; ++x) {
                dst[4 * x + 0] = src[3 * x + 2];
                dst[4 * x + 1] = src[3 * x + 1];
                dst[4 * x + 2] = src[3 * x + 0];
                dst[4 * x + 3] = 0xFF;
            }
        }
        cairo_surface_mark_dirty(s);
    }
    stbi_image_free(rgb);
    return s;
}

void finishDisplay(Display* d) {
    // A 1 × 1 surface on the root window reaches cairo's device for this display; finishing that
    // device releases what cairo holds for the connection.
    cairo_surface_t* s = cairo_xlib_surface_create(d, DefaultRootWindow(d), DefaultVisual(d, DefaultScreen(d)), 1, 1);
    if (cairo_device_t* dev = cairo_surface_get_device(s)) cairo_device_finish(dev);
    cairo_surface_destroy(s);
}

}  // namespace zvgui

namespace vhx {

Reg::~Reg() = default;

// On the heap and never destroyed by the runtime, like the prototype cache:
// an instance destroyed from a host's static destructor still finds it.
static Reg*& regPtr() {
    static Reg* r = new Reg;
    return r;
}

Reg& reg() {
    // A new registry is made here if dropReg deleted the old one.
    if (!regPtr()) regPtr() = new Reg;
    return *regPtr();
}

void dropReg() {
    delete regPtr();
    regPtr() = nullptr;
}

// Static TLS: the plug-in may be unloaded while the host's threads live on,
// and a block in the static TLS area needs no per-thread allocation.
int& depth() {
    // This counts Guard nesting on this thread; only the outermost Guard installs and removes the
    // handler.
    static thread_local int d __attribute__((tls_model("initial-exec"))) = 0;
    return d;
}

XErrorHandler& prevH() {
    static thread_local XErrorHandler p __attribute__((tls_model("initial-exec"))) = nullptr;
    return p;
}

int onError(Display* display, XErrorEvent* event) {
    {
        // Errors on registered displays are swallowed. Others go to the handler that was active
        // before the outermost Guard, but never back to onError itself, which would recurse.
        Reg& r = reg();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.displays.count(display)) return 0;
    }
    XErrorHandler prev = prevH();
    if (prev && prev != onError) return prev(display, event);
    return 0;
}

Guard::Guard() {
    if (depth()++ == 0) {
        XErrorHandler old = XSetErrorHandler(onError);
        prevH() = old == onError ? nullptr : old;
    }
}

Guard::~Guard() {
    if (--depth() != 0) return;
    // Displays are copied under the lock and synchronised outside it. XSync makes the server
    // answer every pending request, so any errors those requests caused arrive while onError is
    // still installed.
    std::vector<Display*> copy;
    try {
        Reg& r = reg();
        std::lock_guard<std::mutex> lock(r.mutex);
        copy.assign(r.displays.begin(), r.displays.end());
    } catch (...) {  // no memory: nothing is synchronised
    }
    for (Display* d : copy) XSync(d, False);
    XErrorHandler now = XSetErrorHandler(prevH());
    // If some other handler was installed after the outermost Guard, it is put back rather than
    // replaced by the saved one.
    if (now != onError) XSetErrorHandler(now);
    prevH() = nullptr;
}

}  // namespace vhx
