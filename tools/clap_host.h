// A small CLAP host: loads a .clap by path, creates one plug-in and drives it
// through the CLAP interface only. The thread that opens the host is its main
// thread: requests for a main-thread callback and for a parameter flush are
// recorded from any thread and served there by pumpMain.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clap_compat.h"

namespace zvh {

// Events in one list, each copied whole into 8-byte aligned storage.
struct EventList {
    std::vector<std::vector<uint64_t>> events;
};

// Appends a copy of ev (ev->size bytes).
void push(EventList& list, const clap_event_header* ev);
// Appends a parameter value event at the given sample offset.
void pushValue(EventList& list, clap_id id, double value, uint32_t time = 0);
const clap_event_header* at(const EventList& list, size_t i);

struct Host;
// CLAP views of a list (valid while it lives) and of the host's output list.
clap_input_events inputList(const EventList& list);
clap_output_events outputList(Host& h);

struct Host {
    void* lib = nullptr;
    const clap_plugin_entry* entry = nullptr;
    const clap_plugin_factory* factory = nullptr;
    const clap_plugin* plugin = nullptr;
    clap_host host{};  // handed to the plug-in; host_data points here

    // Plug-in extensions, null when not offered.
    const clap_plugin_params* params = nullptr;
    const clap_plugin_state* state = nullptr;
    const clap_plugin_audio_ports* ports = nullptr;
    const clap_plugin_latency* latency = nullptr;
    const clap_plugin_configurable_audio_ports* cap = nullptr;
    const clap_plugin_render* render = nullptr;

    bool offerParams = true;  // answer "clap.params" to the plug-in
    clap_host_params hostParams{};

    // Editor extensions of the plug-in, and the host's timer support.
    const clap_plugin_gui* gui = nullptr;
    const clap_plugin_timer_support* timer = nullptr;
    bool offerTimer = true;  // answer "clap.timer-support" to the plug-in
    clap_host_timer_support hostTimer{};
    struct Timer {
        clap_id id;
        uint32_t periodMs;
    };
    std::vector<Timer> timers;  // registered timers [main-thread]
    clap_id nextTimer = 0;
    int timerRegisters = 0, timerUnregisters = 0;
    // The plug-in's fd callback, and the host's fd support.
    const clap_plugin_posix_fd_support* fdSupport = nullptr;
    bool offerFd = true;  // answer "clap.posix-fd-support" to the plug-in
    clap_host_posix_fd_support hostFd{};
    struct Fd {
        int fd;
        clap_posix_fd_flags_t flags;
    };
    std::vector<Fd> fds;  // registered file descriptors [main-thread]
    int fdRegisters = 0, fdUnregisters = 0;

    bool active = false;
    bool processing = false;

    // Requests from the plug-in, counted for inspection.
    std::mutex mutex;
    std::condition_variable wake;
    bool callbackPending = false;
    bool flushPending = false;
    int callbackRequests = 0;
    int flushRequests = 0;
    int rescans = 0;
    uint32_t rescanFlags = 0;  // union of all rescan flags seen
    int mainCallbacks = 0;     // on_main_thread calls made

    // Output events collected from process and flush (audio or main thread).
    EventList out;
    size_t outCapacity = SIZE_MAX;  // try_push refuses events beyond this count

    std::string error;
};

// dlopen, clap_entry->init, the plug-in factory. False with h.error set on failure.
bool open(Host& h, const std::string& path);
// Creates and initialises the plug-in with the given id (null: the factory's
// first) and looks up its extensions.
bool create(Host& h, const char* id = nullptr);
// Destroys the plug-in (deactivating it first), calls deinit and unloads.
void close(Host& h);

// [main-thread] Serves pending callback requests, and flush requests while inactive.
void pumpMain(Host& h);

// [main-thread & !active] clap_plugin_params.flush with the given events; output events go to h.out.
bool flush(Host& h, const EventList& in);

bool activate(Host& h, double rate, uint32_t minFrames, uint32_t maxFrames);
void deactivate(Host& h);

// One process call on the calling thread (the audio thread while rendering).
// in and out hold one pointer per channel of the first input and output port.
clap_process_status process(Host& h, const float* const* in, uint32_t inChannels, float* const* out,
                            uint32_t outChannels, uint32_t frames, const EventList& events, int64_t steadyTime);

// Saves the state. chunk limits the bytes the stream accepts per write; after
// failAfter accepted bytes (-1: never) every write reports an error.
bool saveState(Host& h, std::string& out, size_t chunk = SIZE_MAX, int64_t failAfter = -1);
// Loads a state; the stream hands out at most chunk bytes per read.
bool loadState(Host& h, const std::string& in, size_t chunk = SIZE_MAX);

// Parameter helpers over the params extension.
std::vector<clap_param_info> paramInfos(Host& h);
bool paramValue(Host& h, clap_id id, double& v);
std::string valueText(Host& h, clap_id id, double v);
// Finds a parameter by index ("18"), exact name, or unique case-insensitive
// name prefix; false when none or ambiguous.
bool findParam(Host& h, const std::string& key, clap_param_info& info);

// Channel counts of the first input and output port (0 when absent).
uint32_t portChannels(Host& h, bool input);

// The highest sample rate any host offers; the host refuses rates above it.
constexpr double kMaxRate = 1536000;

struct RenderSetup {
    double rate = 48000;
    uint32_t block = 256;
    // Drop the plug-in's reported latency from the start and render as many
    // frames of silence after the input, so that the output lines up with it.
    bool compensateLatency = true;
    // [main-thread] Called every few milliseconds while the render runs and
    // once at the end, with the frames done and the total (latency included).
    std::function<void(size_t done, size_t total)> progress;
};

struct RenderResult {
    std::vector<float> audio;  // interleaved, as many frames as the input
    uint32_t channels = 0;     // of the first output port
    uint32_t latency = 0;      // the plug-in's latency at activation
};

// Offline render of interleaved audio: activates at the setup's rate, runs
// the blocks on an audio thread of its own while this (main) thread serves
// callbacks, delivers `events` in the first block and deactivates at the end.
// The plug-in is told it renders offline for that time (clap.render).
// input has inChannels samples per frame. A mono input port takes the mean of
// all file channels; otherwise port channel c takes file channel c, or the
// file's last one.
bool render(Host& h, const RenderSetup& setup, const std::vector<float>& input, uint32_t inChannels,
            const EventList& events, RenderResult& out);

// Why path cannot be read (missing, a directory, no permission); false then.
bool readable(const std::string& path, std::string& error);
// True when both paths exist and name the same file (same device and inode).
bool sameFile(const std::string& a, const std::string& b);

// Whole small files (states), with the system's reason on failure.
bool readFile(const std::string& path, std::string& data, std::string& error);
bool writeFile(const std::string& path, const std::string& data, std::string& error);

// Reads a sound file (any libsndfile format) as interleaved floats. When the
// file ends before its header says, reads what is there and, if warning is
// given, describes the shortfall there.
bool readAudio(const std::string& path, std::vector<float>& data, uint32_t& channels, double& rate,
               std::string& error, std::string* warning = nullptr);

// The libsndfile format for the file name's extension (whatever libsndfile
// writes: wav, aiff, flac, ogg, ...). bits 0 asks for 32-bit float, or where
// the format holds no float its widest integer samples or its codec; 8, 16,
// 24 or 32 ask for integer samples of that width. name describes the choice.
bool outputFormat(const std::string& path, int bits, uint32_t channels, double rate, int& format,
                  std::string& name, std::string& error);
// True when the format stores samples as floating point (nothing clips).
bool isFloatFormat(int format);
// True when it stores integer PCM samples (clipped at full scale).
bool isIntegerFormat(int format);

// Writes a sound file in the given libsndfile format (0: 32-bit float WAV);
// integer formats clip samples beyond full scale.
bool writeAudio(const std::string& path, const std::vector<float>& data, uint32_t channels, double rate,
                std::string& error, int format = 0);

}  // namespace zvh
