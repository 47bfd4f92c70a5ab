// The gui and timer-support extensions: an embedded X11 editor at the aspect
// 1800:935. This build has no editor record, so creating one fails and the
// window callbacks answer as they do without one.

#include <cmath>
#include <cstring>

#include "plugin.h"

static const clap_host_params* hostParams(const Plugin* p) {
    if (!p->host || !p->host->get_extension) return nullptr;
    return static_cast<const clap_host_params*>(p->host->get_extension(p->host, CLAP_EXT_PARAMS));
}

static const clap_host_timer_support* hostTimer(const Plugin* p) {
    if (!p->host || !p->host->get_extension) return nullptr;
    return static_cast<const clap_host_timer_support*>(p->host->get_extension(p->host, CLAP_EXT_TIMER_SUPPORT));
}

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

// [main-thread] No editor can be made in this build.
static bool g_create(const clap_plugin*, const char*, bool) { return false; }

// [main-thread] Ends an open gesture and stops the timer.
static void g_destroy(const clap_plugin* plugin) {
    Plugin* p = toPlugin(plugin);
    const int32_t open = p->gestureParam;
    if (open >= 0 && open < N_PARAMS) {
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(p->guiEvMutex);
            if (p->gestureParam == open) {
                p->gestureParam = -1;
                p->guiEvents.push_back({open, 0.0, 2});
                queued = true;
            }
        }
        if (queued) {
            const clap_host_params* hp = hostParams(p);
            if (hp && hp->request_flush) hp->request_flush(p->host);
        }
    }
    const clap_host_timer_support* ts = hostTimer(p);
    if (ts && ts->unregister_timer && p->timerId != CLAP_INVALID_ID) {
        ts->unregister_timer(p->host, p->timerId);
        p->timerId = CLAP_INVALID_ID;
    }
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

// [main-thread] Width 700..2600; the height follows the aspect.
static bool g_adjust_size(const clap_plugin*, uint32_t* width, uint32_t* height) {
    if (!width || !height) return false;
    uint32_t w = *width;
    if (w >= 2600) w = 2600;
    if (w <= 700) w = 700;
    *width = w;
    *height = static_cast<uint32_t>(std::lround(w * 935.0 / 1800.0));
    return true;
}

// [main-thread]
static bool g_set_size(const clap_plugin* plugin, uint32_t width, uint32_t height) {
    Plugin* p = toPlugin(plugin);
    std::lock_guard<std::recursive_mutex> lock(p->guiMutex);
    p->guiW = width;
    p->guiH = height;
    return true;
}

// [main-thread]
static bool g_set_parent(const clap_plugin*, const clap_window*) { return false; }  // no editor record

// [main-thread]
static bool g_set_transient(const clap_plugin*, const clap_window*) { return false; }

// [main-thread]
static void g_suggest_title(const clap_plugin*, const char*) {}

// [main-thread]
static bool g_show(const clap_plugin*) { return false; }  // no editor record

// [main-thread]
static bool g_hide(const clap_plugin*) { return false; }  // no editor record

const clap_plugin_gui EXT_GUI = {g_supported,   g_preferred,    g_create,     g_destroy,       g_set_scale,
                                 g_get_size,    g_can_resize,   g_resize_hints, g_adjust_size, g_set_size,
                                 g_set_parent,  g_set_transient, g_suggest_title, g_show,      g_hide};

// [main-thread] Feeds the editor every 33 ms; a tick without an editor does nothing.
static void on_timer(const clap_plugin* plugin, clap_id) {
    Plugin* p = toPlugin(plugin);
    std::unique_lock<std::recursive_mutex> lock(p->guiMutex, std::try_to_lock);
    if (!lock.owns_lock() || !p->gui) return;
}

const clap_plugin_timer_support EXT_TIMER = {on_timer};
