// The CLAP API as this project uses it. Builds against the official 1.2
// headers (clap/clap.h, factory under clap/factory/) and against the 1.1
// headers that ship with dpf-source; for the latter it adds the 1.2
// declarations that 1.1 lacks, with the 1.2 layout and identifiers.
#pragma once

#if __has_include(<clap/clap.h>)
#include <clap/clap.h>
#else
#include <clap/entry.h>
#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/timer-support.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>
#include <clap/process.h>
#include <clap/stream.h>
#endif

#if __has_include(<clap/ext/configurable-audio-ports.h>)
#include <clap/ext/configurable-audio-ports.h>
#else
// Both arrived in CLAP 1.2 (with configurable audio ports out of draft).

// The parameter's stepped values are a list of names (clap_param_info.flags).
static CLAP_CONSTEXPR const uint32_t CLAP_PARAM_IS_ENUM = 1 << 16;

// Configurable audio ports (CLAP 1.2): the host pushes a port configuration.
static CLAP_CONSTEXPR const char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS[] = "clap.configurable-audio-ports/1";
// The draft identifier, which 1.2 hosts may still ask for.
static CLAP_CONSTEXPR const char CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT[] =
    "clap.configurable-audio-ports.draft1";

#ifdef __cplusplus
extern "C" {
#endif

typedef struct clap_audio_port_configuration_request {
    // Identifies the port by is_input and port_index.
    bool is_input;
    uint32_t port_index;

    // The requested number of channels.
    uint32_t channel_count;

    // The port type, see audio-ports.h, clap_audio_port_info.port_type.
    const char* port_type;

    // Extra information for the port type (surround channel map, ambisonic
    // config); may be null.
    const void* port_details;
} clap_audio_port_configuration_request_t;

typedef struct clap_plugin_configurable_audio_ports {
    // Whether the whole list of requests could be applied.
    // [main-thread && !active]
    bool(CLAP_ABI* can_apply_configuration)(const clap_plugin_t* plugin,
                                            const struct clap_audio_port_configuration_request* requests,
                                            uint32_t request_count);

    // Applies the whole list of requests; true on success, and nothing changes
    // on failure.
    // [main-thread && !active]
    bool(CLAP_ABI* apply_configuration)(const clap_plugin_t* plugin,
                                        const struct clap_audio_port_configuration_request* requests,
                                        uint32_t request_count);
} clap_plugin_configurable_audio_ports_t;

#ifdef __cplusplus
}
#endif
#endif

#if __has_include(<clap/ext/render.h>)
#include <clap/ext/render.h>
#else
// Render mode (clap/ext/render.h, which dpf-source's copy of the headers
// leaves out): the host says whether it plays in real time or renders offline.
static CLAP_CONSTEXPR const char CLAP_EXT_RENDER[] = "clap.render";

#ifdef __cplusplus
extern "C" {
#endif

enum {
    // Default: processing in real time.
    CLAP_RENDER_REALTIME = 0,
    // Processing without real-time pressure.
    CLAP_RENDER_OFFLINE = 1,
};
typedef int32_t clap_plugin_render_mode;

typedef struct clap_plugin_render {
    // Whether the plug-in can only process in real time.
    // [main-thread]
    bool(CLAP_ABI* has_hard_realtime_requirement)(const clap_plugin_t* plugin);

    // True when the mode could be applied.
    // [main-thread]
    bool(CLAP_ABI* set)(const clap_plugin_t* plugin, clap_plugin_render_mode mode);
} clap_plugin_render_t;

#ifdef __cplusplus
}
#endif
#endif

#if __has_include(<clap/ext/posix-fd-support.h>)
#include <clap/ext/posix-fd-support.h>
#else
// The 1.1 headers of dpf-source lack the file-descriptor extension, which
// the editor's X connection uses in hosts without timer support.
static CLAP_CONSTEXPR const char CLAP_EXT_POSIX_FD_SUPPORT[] = "clap.posix-fd-support";

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CLAP_POSIX_FD_READ = 1 << 0,
    CLAP_POSIX_FD_WRITE = 1 << 1,
    CLAP_POSIX_FD_ERROR = 1 << 2,
};
typedef uint32_t clap_posix_fd_flags_t;

typedef struct clap_plugin_posix_fd_support {
    // The fd has the events in flags (level-triggered).
    // [main-thread]
    void(CLAP_ABI* on_fd)(const clap_plugin_t* plugin, int fd, clap_posix_fd_flags_t flags);
} clap_plugin_posix_fd_support_t;

typedef struct clap_host_posix_fd_support {
    // Each returns true on success.
    // [main-thread]
    bool(CLAP_ABI* register_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    bool(CLAP_ABI* modify_fd)(const clap_host_t* host, int fd, clap_posix_fd_flags_t flags);
    bool(CLAP_ABI* unregister_fd)(const clap_host_t* host, int fd);
} clap_host_posix_fd_support_t;

#ifdef __cplusplus
}
#endif
#endif
