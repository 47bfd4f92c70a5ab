// The plug-in's face towards the host: descriptor, factory, instance creation,
// extension lookup and the callbacks that need no machinery of their own.

#include <atomic>
#include <chrono>
#include <cstring>

#include "cache.h"
#include "plugin.h"
#include "vhx.h"

// Instances alive in this process.
static std::atomic<int> g_live{0};
// Set once this shared object's static destructors run; a plain flag, so it
// can still be read after them.
static std::atomic<bool> g_staticsGone{false};

bool staticsGone() { return g_staticsGone.load(); }

// Runs when the shared object is unloaded or the process exits. With no
// instance left it frees the prototype cache and the display registry, so a
// host that unloads and loads the plug-in again keeps nothing of it. With an
// instance left, which a host may destroy later from a static destructor of
// its own or never, both stay for it.
namespace {
struct Unload {
    ~Unload() {
        g_staticsGone.store(true);
        if (g_live.load() == 0) {
            zv::dropCache();
            vhx::dropReg();
        }
    }
} g_unload;
}  // namespace

void instanceGone() { g_live.fetch_sub(1); }

// The clock an instance starts with (Plugin::clock).
int64_t monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------
// Descriptor and factory

const char* const FEATURES[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_DISTORTION,
                                CLAP_PLUGIN_FEATURE_STEREO, nullptr};

// Hosts and the VST3 wrapper derive the plug-in's identity from this id: never change it.
const clap_plugin_descriptor DESC = {
    {1, 2, 2},
    "com.vornhal.zv350vq",
    "ZV 350VQ Bass Amp",
    "Vornhal",
    "",
    "",
    "",
    "1.11",
    "Solid-state bass amplifier: op-amp preamp with four-band EQ, Lo Cut, Mid Contour and Hi Boost "
    "filters, J113 JFET boost, bi-amp crossover, 300 W and 100 W power amps, optional 15-inch speaker "
    "in a vented box",
    const_cast<const char**>(FEATURES),
};

// [thread-safe]
uint32_t fac_count(const clap_plugin_factory*) { return 1; }

// [thread-safe]
const clap_plugin_descriptor* fac_desc(const clap_plugin_factory*, uint32_t index) {
    return index == 0 ? &DESC : nullptr;
}

// [thread-safe] No amplifier is built here; activate does that.
const clap_plugin* create(const clap_plugin_factory*, const clap_host* host, const char* plugin_id) {
    if (!plugin_id || std::strcmp(plugin_id, DESC.id) != 0) return nullptr;
    Plugin* p = nullptr;
    try {
        p = new Plugin;
    } catch (...) {
        return nullptr;  // nothing may be thrown through the C interface
    }
    g_live.fetch_add(1);
    for (int i = 0; i < N_PARAMS; ++i) p->params[i].store(PD[i].def);
    p->host = host;
    p->clap.desc = &DESC;
    p->clap.plugin_data = p;
    p->clap.init = pl_init;
    p->clap.destroy = pl_destroy;
    p->clap.activate = pl_activate;
    p->clap.deactivate = pl_deactivate;
    p->clap.start_processing = pl_start;
    p->clap.stop_processing = pl_stop;
    p->clap.reset = pl_reset;
    p->clap.process = pl_process;
    p->clap.get_extension = pl_ext;
    p->clap.on_main_thread = pl_main;
    return &p->clap;
}

const clap_plugin_factory FACTORY = {fac_count, fac_desc, create};

// ---------------------------------------------------------------------------
// Trivial plug-in callbacks

// [main-thread]
bool pl_init(const clap_plugin*) { return true; }

// [audio-thread & active & !processing] The next block restarts from the prototype.
bool pl_start(const clap_plugin* plugin) {
    toPlugin(plugin)->resetPending.store(true);
    return true;
}

// [audio-thread & active & processing]
void pl_stop(const clap_plugin*) {}

// [audio-thread & active]
void pl_reset(const clap_plugin* plugin) { toPlugin(plugin)->resetPending.store(true); }

// [thread-safe] The answer does not depend on the instance's state.
const void* pl_ext(const clap_plugin*, const char* id) {
    if (!id) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_GUI)) return &EXT_GUI;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &EXT_TIMER;
    if (!std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT)) return &EXT_FD;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &EXT_LATENCY;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &EXT_PARAMS;
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &EXT_PORTS;
    if (!std::strcmp(id, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS) ||
        !std::strcmp(id, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT))
        return &EXT_CAP;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &EXT_STATE;
    if (!std::strcmp(id, CLAP_EXT_RENDER)) return &EXT_RENDER;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Latency: 31 samples at every factor (a delay ring pads factor 1)

// [main-thread & active]
uint32_t g_latency(const clap_plugin*) { return 31; }

const clap_plugin_latency EXT_LATENCY = {g_latency};

// ---------------------------------------------------------------------------
// Audio ports: one main input and one main output, 32-bit

// [main-thread]
uint32_t ap_count(const clap_plugin*, bool) { return 1; }

// [main-thread]
bool ap_get(const clap_plugin* plugin, uint32_t index, bool is_input, clap_audio_port_info* info) {
    if (index != 0 || !info) return false;
    Plugin* p = toPlugin(plugin);
    std::memset(info, 0, sizeof *info);
    info->id = 0;
    std::strcpy(info->name, is_input ? "Input" : "Output");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    const int32_t ch = is_input ? p->inChannels.load() : p->outChannels.load();
    info->channel_count = static_cast<uint32_t>(ch);
    info->port_type = ch == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

const clap_plugin_audio_ports EXT_PORTS = {ap_count, ap_get};

// ---------------------------------------------------------------------------
// Configurable audio ports: mono or stereo, input and output independently

// Port 0 with 1 or 2 channels; a port type, when given, must name that count.
static bool capAcceptable(const clap_audio_port_configuration_request& r) {
    if (r.port_index != 0) return false;
    if (r.channel_count == 1) return !r.port_type || !std::strcmp(r.port_type, CLAP_PORT_MONO);
    if (r.channel_count == 2) return !r.port_type || !std::strcmp(r.port_type, CLAP_PORT_STEREO);
    return false;
}

// [main-thread & !active]
bool cap_can(const clap_plugin*, const clap_audio_port_configuration_request* requests, uint32_t count) {
    if (count > 0 && !requests) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (!capAcceptable(requests[i])) return false;
    return true;
}

// [main-thread & !active] All or nothing; the last request per direction wins.
bool cap_apply(const clap_plugin* plugin, const clap_audio_port_configuration_request* requests, uint32_t count) {
    if (!cap_can(plugin, requests, count)) return false;
    Plugin* p = toPlugin(plugin);
    for (uint32_t i = 0; i < count; ++i) {
        const auto ch = static_cast<int32_t>(requests[i].channel_count);
        (requests[i].is_input ? p->inChannels : p->outChannels).store(ch);
    }
    return true;
}

const clap_plugin_configurable_audio_ports EXT_CAP = {cap_can, cap_apply};

// ---------------------------------------------------------------------------
// Render mode: tells the gap rule whether blocks arrive in real time

// [main-thread] Offline renders are fine.
bool rn_hard_realtime(const clap_plugin*) { return false; }

// [main-thread] Read by the audio thread at the next block.
bool rn_set(const clap_plugin* plugin, clap_plugin_render_mode mode) {
    if (mode != CLAP_RENDER_REALTIME && mode != CLAP_RENDER_OFFLINE) return false;
    toPlugin(plugin)->offline.store(mode == CLAP_RENDER_OFFLINE);
    return true;
}

const clap_plugin_render EXT_RENDER = {rn_hard_realtime, rn_set};
