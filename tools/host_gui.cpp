#include "host_gui.h"

#include <X11/Xutil.h>
#include <poll.h>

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
    if (!h.gui->is_api_supported(h.plugin, CLAP_WINDOW_API_X11, false) ||
        !h.gui->create(h.plugin, CLAP_WINDOW_API_X11, false)) {
        e.error = "the plug-in cannot create an embedded X11 editor";
        return false;
    }
    e.created = true;
    uint32_t w = 0, hh = 0;
    h.gui->get_size(h.plugin, &w, &hh);
    const int screen = DefaultScreen(e.dpy);
    XSetWindowAttributes a{};
    a.background_pixel = BlackPixel(e.dpy, screen);
    a.event_mask = StructureNotifyMask;
    a.override_redirect = offscreen;
    e.offscreen = offscreen;
    e.parent = XCreateWindow(e.dpy, RootWindow(e.dpy, screen), 0, 0, w ? w : 1, hh ? hh : 1, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWEventMask | CWOverrideRedirect, &a);
    XStoreName(e.dpy, e.parent, "ZV 350VQ Bass Amp");
    e.wmDelete = XInternAtom(e.dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(e.dpy, e.parent, &e.wmDelete, 1);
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
    if (h.plugin && h.timer) {
        const std::vector<Host::Timer> timers = h.timers;  // a tick may unregister
        for (const Host::Timer& t : timers) h.timer->on_timer(h.plugin, t.id);
    }
    serveFds(h);
    pumpMain(h);
}

Window editorWindow(const Editor& e) {
    if (!e.dpy || !e.parent) return 0;
    Window root = 0, par = 0, *kids = nullptr;
    unsigned n = 0;
    Window first = 0;
    if (XQueryTree(e.dpy, e.parent, &root, &par, &kids, &n) && n > 0) first = kids[0];
    if (kids) XFree(kids);
    return first;
}

static int shiftOf(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

bool snapshot(Editor& e, const std::string& path) {
    XWindowAttributes wa{};
    if (!e.dpy || !XGetWindowAttributes(e.dpy, e.parent, &wa)) {
        e.error = "no parent window";
        return false;
    }
    XSync(e.dpy, False);
    XImage* img = XGetImage(e.dpy, e.parent, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
    if (!img) {
        e.error = "cannot read the window's pixels";
        return false;
    }
    const int rs = shiftOf(img->red_mask), gs = shiftOf(img->green_mask), bs = shiftOf(img->blue_mask);
    std::vector<unsigned char> rgb(static_cast<size_t>(wa.width) * wa.height * 3);
    for (int y = 0; y < wa.height; ++y)
        for (int x = 0; x < wa.width; ++x) {
            const unsigned long px = XGetPixel(img, x, y);
            unsigned char* o = &rgb[(static_cast<size_t>(y) * wa.width + x) * 3];
            o[0] = static_cast<unsigned char>((px & img->red_mask) >> rs);
            o[1] = static_cast<unsigned char>((px & img->green_mask) >> gs);
            o[2] = static_cast<unsigned char>((px & img->blue_mask) >> bs);
        }
    XDestroyImage(img);
    if (!stbi_write_png(path.c_str(), wa.width, wa.height, 3, rgb.data(), wa.width * 3)) {
        e.error = path + ": cannot write";
        return false;
    }
    return true;
}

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
                h.gui->adjust_size(h.plugin, &w, &hh);
                h.gui->set_size(h.plugin, w, hh);
            }
        }
        const auto now = Clock::now();
        if (now >= next) {
            tickEditor(h);
            next = now + std::chrono::milliseconds(33);
        }
        pollfd fd{ConnectionNumber(e.dpy), POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        poll(&fd, 1, wait > 0 ? static_cast<int>(wait) : 0);
    }
}

void closeEditor(Host& h, Editor& e) {
    if (e.created && h.plugin && h.gui) h.gui->destroy(h.plugin);
    e.created = false;
    if (e.dpy) {
        if (e.parent) XDestroyWindow(e.dpy, e.parent);
        e.parent = 0;
        XCloseDisplay(e.dpy);
        e.dpy = nullptr;
    }
    pumpMain(h);
}

}  // namespace zvh
