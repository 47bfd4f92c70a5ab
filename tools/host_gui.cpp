/*
 * Hosts the plug-in's embedded X11 editor. openEditor opens the display, asks the plug-in for an
 * embedded X11 gui and builds a parent window of the editor's size for it. runEditor then loops on
 * X events and, about every 33 ms, calls tickEditor, which fires the registered timers, serves
 * ready file descriptors and pumps main-thread requests. snapshot copies an offscreen parent's
 * pixels into a PNG. closeEditor destroys the gui, the window, any colormap and the display
 * connection, then pumps once more; since pumpMain runs there, these calls belong on the host's
 * main thread.
 */
#include "host_gui.h"

#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace zvh {

bool openEditor(Host& h, Editor& e, bool offscreen) {
    if (!h.plugin || !h.gui) {
        e.error = "the plug-in has no gui extension";
        return false;
    }
    e.dpy = XOpenDisplay(nullptr);
    if (!e.dpy) {
        e.error = "cannot open the X display (is DISPLAY set?)";
        return false;
    }
    // Only the embedded (non-floating) X11 API is tried, and e.created is set only after create
    // succeeds, so closeEditor calls destroy only for a gui that exists.
    if (!h.gui->is_api_supported(h.plugin, CLAP_WINDOW_API_X11, false) ||
        !h.gui->create(h.plugin, CLAP_WINDOW_API_X11, false)) {
        e.error = "the plug-in cannot create an embedded X11 editor";
        return false;
    }
    e.created = true;
    // A zero width or height from get_size becomes 1 below, because X refuses windows with a zero
    // dimension.
    uint32_t w = 0, hh = 0;
    h.gui->get_size(h.plugin, &w, &hh);
    const int screen = DefaultScreen(e.dpy);
    XSetWindowAttributes a{};
    a.background_pixel = BlackPixel(e.dpy, screen);
    a.event_mask = StructureNotifyMask;
    // With override_redirect the window manager neither places nor decorates the window, leaving
    // its position to this code, as snapshot needs.
    a.override_redirect = offscreen;
    e.offscreen = offscreen;
    unsigned long mask = CWBackPixel | CWEventMask | CWOverrideRedirect;
    // The editor copies the parent's visual: a true-colour one of its own when
    // the screen's default has fewer colours and the server offers one.
    Visual* visual = DefaultVisual(e.dpy, screen);
    int depth = DefaultDepth(e.dpy, screen);
    XVisualInfo vi{};
    // Example: an 8-bit PseudoColor default fails the first test, so a 24- or 32-bit TrueColor
    // visual is used when the server has one; X then needs a colormap and a border pixel that
    // match the new visual, hence the extra attributes.
    if (!(visual->c_class == TrueColor && depth >= 24) &&
        (XMatchVisualInfo(e.dpy, screen, 24, TrueColor, &vi) || XMatchVisualInfo(e.dpy, screen, 32, TrueColor, &vi))) {
        visual = vi.visual;
        depth = vi.depth;
        e.colormap = XCreateColormap(e.dpy, RootWindow(e.dpy, screen), visual, AllocNone);
        a.colormap = e.colormap;
        a.background_pixel = 0;
        a.border_pixel = 0;
        mask |= CWColormap | CWBorderPixel;
    }
    e.parent = XCreateWindow(e.dpy, RootWindow(e.dpy, screen), 0, 0, w ? w : 1, hh ? hh : 1, 0, depth, InputOutput,
                             visual, mask, &a);
    XStoreName(e.dpy, e.parent, "ZV 350VQ Bass Amp");
    // With WM_DELETE_WINDOW registered, closing the window arrives as a ClientMessage, on which
    // runEditor returns 0.
    e.wmDelete = XInternAtom(e.dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(e.dpy, e.parent, &e.wmDelete, 1);
    // The parent must exist on the server before the plug-in, through its own connection, embeds
    // into it.
    XSync(e.dpy, False);
    clap_window win{};
    win.api = CLAP_WINDOW_API_X11;
    win.x11 = e.parent;
    if (!h.gui->set_parent(h.plugin, &win)) {
        e.error = "set_parent failed";
        return false;
    }
    XMapWindow(e.dpy, e.parent);
    XSync(e.dpy, False);
    h.gui->show(h.plugin);
    return true;
}

// Polls each registered descriptor without blocking and calls on_fd once per descriptor with any
// readiness or error, translating poll bits to CLAP flags; returns the number of calls, 0 when
// nothing is registered or poll reports nothing.
int serveFds(Host& h) {
    if (!h.plugin || !h.fdSupport || h.fds.empty()) return 0;
    std::vector<pollfd> ready;
    for (const Host::Fd& f : h.fds) {
        short want = 0;
        if (f.flags & CLAP_POSIX_FD_READ) want |= POLLIN;
        if (f.flags & CLAP_POSIX_FD_WRITE) want |= POLLOUT;
        ready.push_back({f.fd, want, 0});
    }
    if (poll(ready.data(), ready.size(), 0) <= 0) return 0;
    int calls = 0;
    for (const pollfd& r : ready) {
        clap_posix_fd_flags_t flags = 0;
        if (r.revents & POLLIN) flags |= CLAP_POSIX_FD_READ;
        if (r.revents & POLLOUT) flags |= CLAP_POSIX_FD_WRITE;
        if (r.revents & (POLLERR | POLLHUP | POLLNVAL)) flags |= CLAP_POSIX_FD_ERROR;
        if (!flags) continue;
        h.fdSupport->on_fd(h.plugin, r.fd, flags);
        ++calls;
    }
    return calls;
}

void tickEditor(Host& h) {
    // Timers registered during this pass wait for the next tick, since only the copy is walked.
    if (h.plugin && h.timer) {
        const std::vector<Host::Timer> timers = h.timers;  // a tick may unregister
        for (const Host::Timer& t : timers) h.timer->on_timer(h.plugin, t.id);
    }
    // Fds and timers are served before pumpMain, so callback requests they raise are answered in
    // the same tick.
    serveFds(h);
    pumpMain(h);
}

// The plug-in's editor is taken to be the parent's first child; 0 when there is no display, no
// parent or no child.
Window editorWindow(const Editor& e) {
    if (!e.dpy || !e.parent) return 0;
    Window root = 0, par = 0, *kids = nullptr;
    unsigned n = 0;
    Window first = 0;
    if (XQueryTree(e.dpy, e.parent, &root, &par, &kids, &n) && n > 0) first = kids[0];
    if (kids) XFree(kids);
    return first;
}

namespace {

// Position of the mask's lowest set bit, 0 for an empty mask; for 0xff00 it is 8.
int shiftOf(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

// One 8-bit component of a true-colour pixel, whatever the width of its mask.
unsigned char component(unsigned long px, unsigned long mask) {
    // Scales the field to 0..255: for the 5-bit mask 0xf800, top is 31, so a field of 31 gives 255
    // and 16 gives 131.
    const unsigned long top = mask >> shiftOf(mask);
    return top ? static_cast<unsigned char>(((px & mask) >> shiftOf(mask)) * 255 / top) : 0;
}

// The first X error on the host's connection while a snapshot reads pixels.
int snapError = 0;
// Keeps only the first error code and returns 0 so Xlib carries on, letting snapshot report the
// failure in e.error.
int onSnapError(Display*, XErrorEvent* ev) {
    if (!snapError) snapError = ev->error_code;
    return 0;
}

}  // namespace

bool snapshot(Host& h, Editor& e, const std::string& path) {
    XWindowAttributes wa{};
    if (!e.dpy || !e.parent || !XGetWindowAttributes(e.dpy, e.parent, &wa)) {
        e.error = "no parent window";
        return false;
    }
    if (!e.offscreen) {
        e.error = "only an offscreen editor can be read";
        return false;
    }
    const int W = wa.width, H = wa.height;
    const int sw = WidthOfScreen(wa.screen), sh = HeightOfScreen(wa.screen);
    // RGB triples, row by row over the whole window; each tile fills its own region.
    std::vector<unsigned char> rgb(static_cast<size_t>(W) * H * 3);
    std::vector<XColor> colours;  // colormap entries already asked for, by pixel
    // The XSync before installing the handler lets errors from earlier requests reach the previous
    // handler rather than snapError.
    snapError = 0;
    XSync(e.dpy, False);
    XErrorHandler before = XSetErrorHandler(onSnapError);
    // The server keeps no pixels of a window off the screen: a window larger
    // than the screen is moved over it tile by tile, painted and read.
    for (int ty = 0; ty < H && !snapError; ty += sh)
        for (int tx = 0; tx < W && !snapError; tx += sw) {
            // Moving the window to (-tx, -ty) brings the tile onto the screen. Example: a
            // 3000x1200 window on a 1920x1080 screen takes four tiles, the last at (1920, 1080)
            // and 1080x120 in size.
            XMoveWindow(e.dpy, e.parent, -tx, -ty);
            XSync(e.dpy, False);
            h.gui->show(h.plugin);  // paints at once; the plug-in has synchronised its connection
            XSync(e.dpy, False);
            const int tw = std::min(sw, W - tx), th = std::min(sh, H - ty);
            XImage* img = XGetImage(e.dpy, e.parent, tx, ty, tw, th, AllPlanes, ZPixmap);
            // This sync makes any error from XGetImage reach onSnapError before img is checked.
            XSync(e.dpy, False);
            if (!img) {
                if (!snapError) snapError = BadImplementation;
                break;
            }
            for (int y = 0; y < th; ++y)
                for (int x = 0; x < tw; ++x) {
                    const unsigned long px = XGetPixel(img, x, y);
                    unsigned char* o = &rgb[(static_cast<size_t>(ty + y) * W + tx + x) * 3];
                    if (wa.visual->c_class == TrueColor) {
                        o[0] = component(px, wa.visual->red_mask);
                        o[1] = component(px, wa.visual->green_mask);
                        o[2] = component(px, wa.visual->blue_mask);
                        continue;
                    }
                    // Any other class names its colours in the window's colormap.
                    if (px >= colours.size()) {
                        // Colours are fetched lazily: the first time a pixel p beyond the cache
                        // appears, entries from the cache's end up to p are queried in one
                        // request; with an empty cache and p = 5, entries 0 to 5 are fetched.
                        const size_t from = colours.size();
                        colours.resize(px + 1);
                        for (size_t i = from; i <= px; ++i) colours[i].pixel = i;
                        XQueryColors(e.dpy, wa.colormap, &colours[from], static_cast<int>(px + 1 - from));
                    }
                    // XColor channels are 16-bit; the high byte is kept.
                    o[0] = static_cast<unsigned char>(colours[px].red >> 8);
                    o[1] = static_cast<unsigned char>(colours[px].green >> 8);
                    o[2] = static_cast<unsigned char>(colours[px].blue >> 8);
                }
            XDestroyImage(img);
        }
    // The window returns to the origin and the old handler is restored whether or not a tile
    // failed.
    XMoveWindow(e.dpy, e.parent, 0, 0);
    XSync(e.dpy, False);
    XSetErrorHandler(before);
    if (snapError) {
        char text[80] = "";
        XGetErrorText(e.dpy, snapError, text, sizeof text);
        e.error = std::string("cannot read the window's pixels (") + text + ")";
        return false;
    }
    if (!stbi_write_png(path.c_str(), W, H, 3, rgb.data(), W * 3)) {
        e.error = path + ": cannot write";
        return false;
    }
    return true;
}

// Returns 0 when the window is closed or destroyed; otherwise it keeps looping.
int runEditor(Host& h, Editor& e) {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    for (;;) {
        while (XPending(e.dpy)) {
            XEvent ev;
            XNextEvent(e.dpy, &ev);
            if (ev.type == ClientMessage && static_cast<Atom>(ev.xclient.data.l[0]) == e.wmDelete) return 0;
            if (ev.type == DestroyNotify && ev.xdestroywindow.window == e.parent) {
                e.parent = 0;
                return 0;
            }
            if (ev.type == ConfigureNotify && ev.xconfigure.window == e.parent) {
                uint32_t w = static_cast<uint32_t>(ev.xconfigure.width), hh = static_cast<uint32_t>(ev.xconfigure.height);
                // adjust_size may change w and hh to a size the editor accepts before set_size
                // applies it.
                h.gui->adjust_size(h.plugin, &w, &hh);
                h.gui->set_size(h.plugin, w, hh);
            }
        }
        const auto now = Clock::now();
        if (now >= next) {
            tickEditor(h);
            // The next tick is timed from now, not from the missed deadline, so a slow tick delays
            // later ones instead of making them bunch up.
            next = now + std::chrono::milliseconds(33);
        }
        pollfd fd{ConnectionNumber(e.dpy), POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        // Sleeps on the X connection until an event arrives or the next tick is due.
        poll(&fd, 1, wait > 0 ? static_cast<int>(wait) : 0);
    }
}

void closeEditor(Host& h, Editor& e) {
    // The gui is destroyed before its parent window and the display go away.
    if (e.created && h.plugin && h.gui) h.gui->destroy(h.plugin);
    e.created = false;
    if (e.dpy) {
        if (e.parent) XDestroyWindow(e.dpy, e.parent);
        e.parent = 0;
        if (e.colormap) XFreeColormap(e.dpy, e.colormap);
        e.colormap = 0;
        XCloseDisplay(e.dpy);
        e.dpy = nullptr;
    }
    // Serves requests the plug-in made while its gui was being torn down.
    pumpMain(h);
}

}  // namespace zvh
