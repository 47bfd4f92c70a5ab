// The gui, timer-support and posix-fd-support extensions: an embedded X11
// editor at the aspect 1800:935, the six callbacks through which the editor
// reaches the plug-in, the 33 ms status timer (or, in hosts without timers,
// the X connection's fd) and the plot job that builds the response plot's
// circuit on a thread of its own.
//
// Every callback that calls Xlib runs inside a vhx::Guard, so an X error on
// the plug-in's connection never reaches the host's handler.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cairo/cairo-xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache.h"
#include "gui.h"
#include "plugin.h"
#include "response.h"
#include "vhx.h"

static const clap_host_params* hostParams(const Plugin* p) {
    if (!p->host || !p->host->get_extension) return nullptr;
    return static_cast<const clap_host_params*>(p->host->get_extension(p->host, CLAP_EXT_PARAMS));
}

static const clap_host_timer_support* hostTimer(const Plugin* p) {
    if (!p->host || !p->host->get_extension) return nullptr;
    return static_cast<const clap_host_timer_support*>(p->host->get_extension(p->host, CLAP_EXT_TIMER_SUPPORT));
}

static const clap_host_posix_fd_support* hostFd(const Plugin* p) {
    if (!p->host || !p->host->get_extension) return nullptr;
    return static_cast<const clap_host_posix_fd_support*>(p->host->get_extension(p->host, CLAP_EXT_POSIX_FD_SUPPORT));
}

static void requestFlush(const Plugin* p) {
    const clap_host_params* hp = hostParams(p);
    if (hp && hp->request_flush) hp->request_flush(p->host);
}

// ---------------------------------------------------------------------------
// The six editor callbacks

// [main-thread] A change made by the user: stored, and queued for the host
// as a whole gesture unless it belongs to the open one.
static void setParam(Plugin* p, int i, double v) {
    const ParamDesc& d = PD[i];
    v = v < d.max ? v : d.max;
    v = v > d.min ? v : d.min;
    if (v == p->params[i].load()) return;
    p->params[i].exchange(v);
    p->dirty.exchange(true);
    {
        std::lock_guard<std::mutex> lock(p->guiEvMutex);
        if (i == p->gestureParam) {
            p->guiEvents.push_back({i, v, 0});
        } else {
            p->guiEvents.push_back({i, 0.0, 1});
            p->guiEvents.push_back({i, v, 0});
            p->guiEvents.push_back({i, 0.0, 2});
        }
    }
    requestFlush(p);
    if (i == P_OS) pl_main(&p->clap);
}

// [main-thread] Opens (begin) or closes a host gesture; at most one is open.
static void gesture(Plugin* p, int i, bool begin) {
    if (static_cast<unsigned>(i) >= static_cast<unsigned>(N_PARAMS)) return;
    {
        std::lock_guard<std::mutex> lock(p->guiEvMutex);
        if (begin) {
            if (p->gestureParam >= 0) p->guiEvents.push_back({p->gestureParam, 0.0, 2});
            p->gestureParam = i;
            p->guiEvents.push_back({i, 0.0, 1});
        } else {
            if (i != p->gestureParam) return;
            p->gestureParam = -1;
            p->guiEvents.push_back({i, 0.0, 2});
        }
    }
    requestFlush(p);
}

// [main-thread] The response curves of the current and the reference
// setting, or two empty curves while the plot's circuit is being built.
static void curves(Plugin* p, std::vector<double>& now, std::vector<double>& ref);

static void installCallbacks(Plugin* p, zvgui::Gui& ui) {
    ui.getParam = [p](int i) { return p->params[i].load(); };
    ui.setParam = [p](int i, double v) { setParam(p, i, v); };
    ui.resetPeak = [p]() {
        p->learnedPeak.exchange(0.0);
        p->peakResetReq.exchange(true);
    };
    ui.gesture = [p](int i, bool begin) { gesture(p, i, begin); };
    ui.statusText = [p]() { return p->status; };
    ui.plotCurves = [p](std::vector<double>& now, std::vector<double>& ref) { curves(p, now, ref); };
}

// ---------------------------------------------------------------------------
// Plot job

// [plot thread] Builds a settled 1x amplifier at rate and hands its circuit
// to the main thread; a cancelled or failed build delivers nothing.
static void plotJob(Plugin* p, double rate) {
    const FtzScope ftz;
    try {
        std::unique_ptr<zv::Amp> a(zv::newAmp(rate, 1, &p->plotCancel));
        if (a) {
            std::unique_ptr<zv::Core, CoreDelete> core(new zv::Core(a->core));
            a.reset();
            std::lock_guard<std::mutex> lock(p->plotMutex);
            p->plotCoreNew = std::move(core);
            p->plotCoreNewRate = rate;
        }
    } catch (...) {
    }
    p->plotRunning.exchange(false);
    p->plotReady.exchange(true);
}

// [main-thread] The previous job has ended (it cleared plotRunning) and is joined first.
static void startPlotJob(Plugin* p, double rate) {
    if (p->plotThread.joinable()) p->plotThread.join();
    p->plotThread = std::thread(plotJob, p, rate);
}

static void curves(Plugin* p, std::vector<double>& now, std::vector<double>& ref) {
    const double rate = p->sampleRate;
    if (!(p->plotCore && p->plotCoreRate == rate)) {
        // The main thread never waits for the job: while the job holds the
        // lock to deliver, this paint shows empty curves and its ready flag
        // makes the next tick ask again.
        std::unique_lock<std::mutex> lock(p->plotMutex, std::try_to_lock);
        if (lock.owns_lock() && p->plotCoreNew && p->plotCoreNewRate == rate) {
            p->plotCore = std::move(p->plotCoreNew);
            p->plotCoreRate = p->plotCoreNewRate;
        }
    }
    if (!(p->plotCore && p->plotCoreRate == rate)) {
        if (!p->plotRunning.exchange(true)) {
            try {
                startPlotJob(p, rate);
            } catch (...) {
                p->plotRunning.exchange(false);
            }
        }
        now.clear();
        ref.clear();
        return;
    }
    const bool speaker = p->params[P_SPEAKER].load() > 0.5;
    const bool direct = p->params[P_DIR].load() > 0.5;
    const zv::Setting cur = toSetting(p->params);
    zv::responseCurve(*p->plotCore, direct, speaker, cur, now);
    zv::Setting base;  // knobs at mid travel, boost on, the other switches off
    base.taper = cur.taper;
    zv::responseCurve(*p->plotCore, direct, speaker, base, ref);
}

// ---------------------------------------------------------------------------
// Gui extension

// [main-thread]
static bool g_supported(const clap_plugin*, const char* api, bool is_floating) {
    return api && !std::strcmp(api, CLAP_WINDOW_API_X11) && !is_floating;
}

// [main-thread]
static bool g_preferred(const clap_plugin*, const char** api, bool* is_floating) {
    if (!api || !is_floating) return false;
    *api = CLAP_WINDOW_API_X11;
    *is_floating = false;
    return true;
}

// [main-thread] Opens the plug-in's X connection on first use; it stays open
// until the plug-in is destroyed. An allocation failure answers false.
static bool g_create(const clap_plugin* plugin, const char* api, bool is_floating) {
    const vhx::Guard guard;
    if (!g_supported(plugin, api, is_floating)) return false;
    Plugin* p = toPlugin(plugin);
    {
        std::lock_guard<std::recursive_mutex> lock(p->guiMutex);
        try {
            if (!p->display) {
                Display* d = XOpenDisplay(nullptr);
                if (!d) return false;
                try {
                    vhx::Reg& r = vhx::reg();
                    std::lock_guard<std::mutex> rl(r.mutex);
                    r.displays.insert(d);
                } catch (...) {
                    XCloseDisplay(d);
                    throw;
                }
                p->display = d;
            }
            if (!p->gui) {
                std::unique_ptr<zvgui::Gui> ui(new zvgui::Gui());
                installCallbacks(p, *ui);
                p->gui = ui.release();
            }
        } catch (...) {
            return false;
        }
        p->guiH = p->guiW * 935.0 / 1800.0;
    }
    const clap_host_timer_support* ts = hostTimer(p);
    if (ts && ts->register_timer && p->timerId == CLAP_INVALID_ID) ts->register_timer(p->host, 33, &p->timerId);
    // Without a timer the host's reactor reads the X connection: the editor
    // then takes input and repaints when events arrive.
    if (p->timerId == CLAP_INVALID_ID && p->guiFd < 0 && p->display) {
        const clap_host_posix_fd_support* fs = hostFd(p);
        const int fd = ConnectionNumber(p->display);
        if (fs && fs->register_fd && fs->register_fd(p->host, fd, CLAP_POSIX_FD_READ)) p->guiFd = fd;
    }
    return true;
}

void dropEditor(Plugin* p) {
    std::lock_guard<std::recursive_mutex> lock(p->guiMutex);
    zvgui::Gui* ui = p->gui;
    if (!ui) return;
    ui->closeWindow();
    if (ui->panel) cairo_surface_destroy(ui->panel);
    ui->panel = nullptr;
    if (ui->scaledPanel) cairo_surface_destroy(ui->scaledPanel);
    ui->scaledPanel = nullptr;
    delete ui;
    p->gui = nullptr;
}

void stopEditorFeed(Plugin* p) {
    const clap_host_timer_support* ts = hostTimer(p);
    if (ts && ts->unregister_timer && p->timerId != CLAP_INVALID_ID) {
        ts->unregister_timer(p->host, p->timerId);
        p->timerId = CLAP_INVALID_ID;
    }
    const clap_host_posix_fd_support* fs = hostFd(p);
    if (fs && fs->unregister_fd && p->guiFd >= 0) {
        fs->unregister_fd(p->host, p->guiFd);
        p->guiFd = -1;
    }
}

// [main-thread] Ends an open gesture, stops the timer and the fd, frees the
// editor; the X connection stays open.
static void g_destroy(const clap_plugin* plugin) {
    const vhx::Guard guard;
    Plugin* p = toPlugin(plugin);
    const int32_t open = p->gestureParam;
    if (open >= 0 && open < N_PARAMS) {
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(p->guiEvMutex);
            if (p->gestureParam == open) {
                p->gestureParam = -1;
                try {
                    p->guiEvents.push_back({open, 0.0, 2});
                    queued = true;
                } catch (...) {  // no memory: the host misses the end
                }
            }
        }
        if (queued) requestFlush(p);
    }
    stopEditorFeed(p);
    std::lock_guard<std::recursive_mutex> lock(p->guiMutex);
    dropEditor(p);
    if (p->display) XSync(p->display, False);
}

// [main-thread] No scaling: sizes are in pixels.
static bool g_set_scale(const clap_plugin*, double) { return false; }

// [main-thread]
static bool g_get_size(const clap_plugin* plugin, uint32_t* width, uint32_t* height) {
    if (!width || !height) return false;
    Plugin* p = toPlugin(plugin);
    *width = static_cast<uint32_t>(std::lround(p->guiW));
    *height = static_cast<uint32_t>(std::lround(p->guiH));
    return true;
}

// [main-thread]
static bool g_can_resize(const clap_plugin*) { return true; }

// [main-thread]
static bool g_resize_hints(const clap_plugin*, clap_gui_resize_hints* hints) {
    if (!hints) return false;
    hints->can_resize_horizontally = true;
    hints->can_resize_vertically = true;
    hints->preserve_aspect_ratio = true;
    hints->aspect_ratio_width = 1800;
    hints->aspect_ratio_height = 935;
    return true;
}

// Width 700..2600; the height follows the aspect.
static void adjustSize(uint32_t& width, uint32_t& height) {
    if (width >= 2600) width = 2600;
    if (width <= 700) width = 700;
    height = static_cast<uint32_t>(std::lround(width * 935.0 / 1800.0));
}

// [main-thread]
static bool g_adjust_size(const clap_plugin*, uint32_t* width, uint32_t* height) {
    if (!width || !height) return false;
    adjustSize(*width, *height);
    return true;
}

// The timer or the host's fd reactor reads the editor's X connection.
static bool connectionRead(const Plugin* p) { return p->timerId != CLAP_INVALID_ID || p->guiFd >= 0; }

// Paints the editor now; a failure (no memory) leaves the window as it is.
// When nothing reads the connection, what the paint brings back (cairo's
// shared-memory completion events) is dropped, so that it does not pile up.
static void paint(const Plugin* p, zvgui::Gui& ui) {
    try {
        ui.paintNow();
    } catch (...) {
    }
    if (!connectionRead(p)) XSync(ui.dpy, True);
}

// _XEMBED_INFO on the child: version 0, and the "mapped" flag when the editor
// is to be seen. Hosts built on one popular framework show nothing without it.
static void announceXEmbed(zvgui::Gui& ui, bool mapped) {
    const Atom xembed = XInternAtom(ui.dpy, "_XEMBED_INFO", False);
    const long info[2] = {0, mapped ? 1 : 0};
    XChangeProperty(ui.dpy, ui.win, xembed, xembed, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(info),
                    2);
}

// [main-thread] Only a size that adjust_size keeps is taken: an editor of
// unbounded size costs seconds and hundreds of megabytes per paint. The window
// follows and is painted at once.
static bool g_set_size(const clap_plugin* plugin, uint32_t width, uint32_t height) {
    uint32_t w = width, h = height;
    adjustSize(w, h);
    if (w != width || h != height) return false;
    const vhx::Guard guard;
    Plugin* p = toPlugin(plugin);
    std::lock_guard<std::recursive_mutex> lock(p->guiMutex);
    p->guiW = width;
    p->guiH = height;
    zvgui::Gui* ui = p->gui;
    if (ui && ui->win != 0) {
        ui->width = static_cast<int>(width);
        if (ui->winSurface) {
            XResizeWindow(ui->dpy, ui->win, width, height);
            cairo_xlib_surface_set_size(ui->winSurface, static_cast<int>(width), static_cast<int>(height));
            paint(p, *ui);
        }
    }
    return true;
}

// [main-thread] Makes a new child window of the host's window (the root
// window for 0), unmapped unless the host has shown the editor already. The
// surface takes the child's own visual, which it copies from the parent, and
// the child announces itself to XEmbed hosts.
static bool g_set_parent(const clap_plugin* plugin, const clap_window* window) {
    const vhx::Guard guard;
    Plugin* p = toPlugin(plugin);
    std::lock_guard<std::recursive_mutex> lock(p->guiMutex);
    zvgui::Gui* ui = p->gui;
    if (!ui || !window) return false;
    if (ui->win != 0) ui->closeWindow();
    if (!p->display) return false;
    const int w = static_cast<int>(std::lround(p->guiW)), h = static_cast<int>(std::lround(p->guiH));
    ui->width = w;
    ui->dpy = p->display;
    Display* dpy = ui->dpy;
    const Window parent = window->x11 ? static_cast<Window>(window->x11) : RootWindow(dpy, DefaultScreen(dpy));
    XSetWindowAttributes attrs{};
    attrs.background_pixmap = None;
    // Events are read only by the timer or the host's fd reactor; with neither
    // the window selects none, so that nothing piles up on the connection.
    if (connectionRead(p))
        attrs.event_mask = ButtonPressMask | ButtonReleaseMask | LeaveWindowMask | PointerMotionMask | ExposureMask |
                           StructureNotifyMask;
    ui->win = XCreateWindow(dpy, parent, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &attrs);
    announceXEmbed(*ui, !ui->hidden);
    Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
    XWindowAttributes wa{};
    if (XGetWindowAttributes(dpy, ui->win, &wa) && wa.visual) visual = wa.visual;
    ui->winSurface = cairo_xlib_surface_create(dpy, ui->win, visual, w, h);
    if (!ui->panel) ui->panel = zvgui::decodePanel();
    // A host that showed the editor before giving it a parent, or that moves
    // a shown editor to a new parent, sees the new window at once.
    if (ui->shown) {
        XMapWindow(dpy, ui->win);
        paint(p, *ui);
    }
    XSync(dpy, False);
    return true;
}

// [main-thread]
static bool g_set_transient(const clap_plugin*, const clap_window*) { return false; }

// [main-thread]
static void g_suggest_title(const clap_plugin*, const char*) {}

// [main-thread] Maps the window and paints it; harmless again, or before set_parent.
static bool g_show(const clap_plugin* plugin) {
    const vhx::Guard guard;
    Plugin* p = toPlugin(plugin);
    std::lock_guard<std::recursive_mutex> lock(p->guiMutex);
    zvgui::Gui* ui = p->gui;
    if (!ui) return false;
    ui->shown = true;
    ui->hidden = false;
    if (ui->win != 0 && ui->winSurface) {
        announceXEmbed(*ui, true);
        XMapWindow(ui->dpy, ui->win);
        XFlush(ui->dpy);
    }
    if (ui->winSurface) paint(p, *ui);
    return true;
}

// [main-thread]
static bool g_hide(const clap_plugin* plugin) {
    const vhx::Guard guard;
    Plugin* p = toPlugin(plugin);
    std::lock_guard<std::recursive_mutex> lock(p->guiMutex);
    zvgui::Gui* ui = p->gui;
    if (!ui) return false;
    ui->shown = false;
    ui->hidden = true;
    if (ui->win != 0) {
        announceXEmbed(*ui, false);
        XUnmapWindow(ui->dpy, ui->win);
        XFlush(ui->dpy);
    }
    return true;
}

const clap_plugin_gui EXT_GUI = {g_supported,   g_preferred,    g_create,     g_destroy,       g_set_scale,
                                 g_get_size,    g_can_resize,   g_resize_hints, g_adjust_size, g_set_size,
                                 g_set_parent,  g_set_transient, g_suggest_title, g_show,      g_hide};

// ---------------------------------------------------------------------------
// Timer

// [main-thread] Whether process calls have stopped: none for longer than the
// gap rule's limit after the last one. The audio thread's figures then stand
// where that call left them.
static bool processPaused(const Plugin* p) {
    const int64_t last = p->lastProcessEnd.load();
    return last != 0 && static_cast<double>(p->clock() - last) * 1e-9 > gapLimit(p->lastFrames.load(), p->sampleRate);
}

// [main-thread] The factor the editor shows as running: the running one while
// active, otherwise the one the next activation builds, which the parameter asks for.
static int shownOs(const Plugin* p) { return p->active.load() ? p->curOs.load() : desiredOs(p->params); }

// [main-thread] Rewrites the status line when its tail changes, every 15th
// tick, or when it is empty. While processing is paused the CPU figure is 0.
static void updateStatus(Plugin* p, int os, bool paused) {
    char line[160];
    std::snprintf(line, sizeof line, "CPU %.0f %% of one core \xC2\xB7 %dx oversampling \xC2\xB7 %.0f Hz%s",
                  paused ? 0.0 : p->cpuLoad.load() * 100.0, os, p->sampleRate,
                  p->idle.load() ? " \xC2\xB7 idle (silent input)" : "");
    const std::string s = line;
    const size_t at = s.find(" \xC2\xB7 ");
    const std::string tail = at == std::string::npos ? std::string() : s.substr(at);
    ++p->statusTicks;
    if (p->statusTicks > 14 || tail != p->statusTail || p->status.empty()) {
        p->statusTicks = 0;
        p->statusTail = tail;
        p->status = s;
    }
}

// [main-thread] Feeds the editor and runs its event pump; a call while
// another thread holds the editor, or without an editor, does nothing.
static void feedEditor(Plugin* p) {
    const vhx::Guard guard;
    std::unique_lock<std::recursive_mutex> lock(p->guiMutex, std::try_to_lock);
    if (!lock.owns_lock() || !p->gui) return;
    zvgui::Gui& ui = *p->gui;
    try {
        const double peak = p->learnedPeak.load();
        ui.learnedPeakDb = peak > 0 ? 20.0 * std::log10(peak) : -999.0;
        if (p->plotReady.exchange(false)) {
            // A new plot circuit: the next paint asks for the curves again,
            // and this tick paints, so they show without waiting for input.
            ui.plotKey.clear();
            ui.lastSignature.clear();
        }
        // Without process calls the meters fall as they do in silence.
        const bool paused = processPaused(p);
        const int os = shownOs(p);
        updateStatus(p, os, paused);
        ui.running = p->active.load() && !p->idle.load();
        ui.osIndex = os == 1 ? 0 : (os == 2 ? 1 : 2);
        for (int k = 0; k < 5; ++k) ui.meters[k] = std::max(0.85 * ui.meters[k], paused ? 0.0 : p->meters[k].load());
        ui.pump();
    } catch (...) {
    }
}

// [main-thread] Every 33 ms.
static void on_timer(const clap_plugin* plugin, clap_id) { feedEditor(toPlugin(plugin)); }

const clap_plugin_timer_support EXT_TIMER = {on_timer};

// [main-thread] The X connection has data, in hosts without timer support.
static void on_fd(const clap_plugin* plugin, int fd, clap_posix_fd_flags_t) {
    Plugin* p = toPlugin(plugin);
    if (fd < 0 || fd != p->guiFd) return;
    // The guard's closing sync can read events into Xlib's queue (a paint's
    // completion event); the host calls again only for new bytes on the
    // socket, so the queue is emptied here. Bounded, against a flood.
    for (int round = 0; round < 4; ++round) {
        feedEditor(p);
        if (!p->display || XQLength(p->display) == 0) break;
    }
}

const clap_plugin_posix_fd_support EXT_FD = {on_fd};
