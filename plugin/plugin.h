// The plug-in instance and its CLAP callbacks. The host holds only the
// `clap_plugin` embedded in a Plugin; every callback recovers the instance
// from its `plugin_data`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>
#include <xmmintrin.h>

#include "clap_compat.h"
#include "params.h"

namespace zv {
struct Amp;
struct Core;
}  // namespace zv
namespace zvgui {
struct Gui;
}
typedef struct _XDisplay Display;

// Hand-over node of an amplifier pair rebuilt for a new oversampling factor.
// Owns both amplifiers: whoever frees a node deletes live and spare first.
struct AmpPair {
    zv::Amp* live = nullptr;   // built for the new factor; after the swap the replaced amp[0]
    zv::Amp* spare = nullptr;  // copy of live, the new prototype; after the swap the replaced protoAmp
    AmpPair* next = nullptr;   // link in Plugin::retired
};

// Per-channel delay line that keeps the output 31 samples late at factor 1,
// the delay the oversampling filters have at 2x and 4x.
struct LatencyRing {
    float buf[31] = {};
    int32_t pos = 0;  // next slot, 0..30
};

// Deletes an amplifier circuit handed around as a pointer.
struct CoreDelete {
    void operator()(zv::Core* c) const noexcept;
};

// The monotonic clock in nanoseconds.
int64_t monotonicNs();

// The gap rule's limit in seconds: three blocks of `frames` at `rate` Hz, and
// at least 0.2 s. A pause longer than this between two blocks is a gap.
inline double gapLimit(uint32_t frames, double rate) {
    const double s = 3.0 * frames / rate;
    return s > 0.2 ? s : 0.2;
}

struct Plugin {
    // One queued editor event for the host.
    struct GuiEv {
        int32_t param;  // ParamIndex
        double value;   // new value for kind 0, 0.0 for gestures
        int32_t kind;   // 0 value change, 1 gesture begin, 2 gesture end
    };

    std::atomic<double> learnedPeak{0.0};   // running input peak, full scale 1.0, at most 1000
    std::atomic<bool> peakResetReq{false};  // editor asks the audio thread to restart the peak
    std::atomic<AmpPair*> retired{nullptr};  // lock-free stack of replaced pairs, freed on the main thread
    AmpPair* staged = nullptr;              // taken by the audio thread, waiting for its fade-out
    int32_t fadeLen = 0;                    // samples of the running output fade
    int32_t fadePos = 0;                    // samples of it already done
    int32_t fadeDir = 0;                    // -1 out, +1 in, 0 none
    int32_t fadeHold = 0;                   // muted samples before a fade-in rises
    double applied[N_PARAMS] = {};          // values last handed to the amplifiers
    bool switchFade = false;                // a switch change waits for its fade-out
    std::atomic<int32_t> inChannels{2};     // input port channel count (1 or 2)
    std::atomic<int32_t> outChannels{2};    // output port channel count (1 or 2)
    clap_plugin clap{};                     // what the host holds
    const clap_host* host = nullptr;
    double sampleRate = 48000.0;            // base rate in Hz, set by activate
    zv::Amp* amp[2] = {nullptr, nullptr};   // running left and right amplifiers, owned
    std::atomic<double> params[N_PARAMS];   // parameter values in PD units
    std::atomic<bool> dirty{true};          // parameters changed since the audio thread looked
    std::atomic<double> cpuLoad{0.0};       // smoothed processing time per block duration
    std::atomic<double> meters[5] = {};     // drive meters published for the editor
    int32_t meterCount = 0;                 // samples since the meters were published
    std::vector<float> bufL;                // audio-thread work buffers
    std::vector<float> bufR;
    double outGain = 1.0;                   // linear output gain target
    double outGainCur = -1.0;               // smoothed gain; negative: next block starts at the target
    bool outSame = true;                    // right output equals the left, amp[1] idle
    bool amp1Stale = true;                  // amp[1] must be copied from amp[0] before it runs
    LatencyRing ring[2];
    int64_t silentSamples = 0;              // idle detector's count of silent samples
    std::atomic<bool> idle{false};          // processing suspended after a long silence
    std::atomic<int32_t> curOs{1};          // factor of the running amplifiers (1, 2, 4)
    std::atomic<AmpPair*> pending{nullptr};  // slot through which the worker posts a pair
    std::thread worker;                     // oversampling worker, from activate to deactivate
    std::mutex workerMutex;                 // guards starting and joining worker
    std::binary_semaphore workerWake{0};    // posted by wakeWorker, taken by the worker
    std::atomic<bool> wakePosted{false};    // a post the worker has not yet taken
    std::atomic<bool> workerQuit{false};    // the worker returns at its next wake
    std::atomic<bool> buildReq{false};      // the worker is to build for the wanted factor
    std::atomic<bool> workerBusy{false};    // a build is asked for or runs, or its pair is not yet taken
    std::atomic<bool> mainRequested{false};  // a main-thread callback is requested, not yet served
    std::atomic<bool> active{false};        // between activate and deactivate
    std::atomic<bool> resetPending{true};   // next process restarts amp[0] from the prototype
    std::atomic<int64_t> lastProcessEnd{0};  // clock ns at the end of the last process; 0 none.
                                            // Written by the audio thread, read by the editor's timer
    std::atomic<uint32_t> lastFrames{0};    // length of the last block, for the timer's pause test
    uint64_t lastSteadyEnd = 0;             // host steady time just after the last block; 0 none
    std::atomic<bool> offline{false};       // the host renders offline (clap.render), no real-time pressure
    int64_t (*clock)() = monotonicNs;       // the instance's clock in ns; tests put one of their own here
    zv::Amp* protoAmp = nullptr;            // settled prototype at the current rate and factor
    zvgui::Gui* gui = nullptr;              // open editor
    Display* display = nullptr;             // the plug-in's own X connection
    clap_id timerId = CLAP_INVALID_ID;      // host timer of the editor
    int guiFd = -1;                         // X connection registered with the host's fd support; -1 none
    std::mutex guiEvMutex;                  // guards guiEvents and gestureParam
    std::recursive_mutex guiMutex;          // guards gui, display and the editor object
    std::vector<GuiEv> guiEvents;           // editor events waiting for the host, oldest first;
                                            // drained by clear(), which keeps the storage
    int32_t gestureParam = -1;              // parameter of the editor's open gesture, -1 none
    double guiW = 1400.0;                   // editor size in pixels
    double guiH = 0.0;
    std::string statusTail;                 // status line from its first " · " on
    int32_t statusTicks = 0;                // timer ticks since the status line was written
    std::string status;                     // status line shown by the editor
    std::unique_ptr<zv::Core, CoreDelete> plotCore;  // settled circuit of the response plot
    double plotCoreRate = 0.0;
    std::thread plotThread;
    std::atomic<bool> plotRunning{false};
    std::atomic<bool> plotReady{false};
    std::atomic<bool> plotCancel{false};
    std::atomic<bool> workerCancel{false};
    std::mutex plotMutex;                   // guards plotCoreNew and plotCoreNewRate
    std::unique_ptr<zv::Core, CoreDelete> plotCoreNew;  // circuit delivered by the plot job
    double plotCoreNewRate = 0.0;

    // [main-thread] Cancels and joins the worker, frees every node in flight
    // and clears the fade state.
    void joinWorker();
    // [audio-thread] Hands the parameters to one amplifier (null is skipped):
    // levels and output switches at once, switch and taper changes rebuild the
    // circuit now, knobs glide; immediate makes the knobs and crossfades jump.
    void applyTo(zv::Amp* a, bool immediate);
};

inline Plugin* toPlugin(const clap_plugin* plugin) { return static_cast<Plugin*>(plugin->plugin_data); }

// Flush-to-zero and denormals-are-zero (MXCSR bits 0x8040) for the life of
// the scope; the previous mode comes back on every way out.
struct FtzScope {
    unsigned saved = _mm_getcsr();
    FtzScope() { _mm_setcsr(saved | 0x8040u); }
    ~FtzScope() { _mm_setcsr(saved); }
    FtzScope(const FtzScope&) = delete;
    FtzScope& operator=(const FtzScope&) = delete;
};

// Frees a hand-over node and both its amplifiers.
void freePair(AmpPair* n);
// Deletes an amplifier (null is fine).
void freeAmp(zv::Amp* a);

// Entry and factory.
extern const char* const FEATURES[];
extern const clap_plugin_descriptor DESC;
extern const clap_plugin_factory FACTORY;
bool zv_entry_init(const char* path);
void zv_entry_deinit();
const void* zv_entry_factory(const char* factory_id);
uint32_t fac_count(const clap_plugin_factory* factory);
const clap_plugin_descriptor* fac_desc(const clap_plugin_factory* factory, uint32_t index);
const clap_plugin* create(const clap_plugin_factory* factory, const clap_host* host, const char* plugin_id);

// [thread-safe] Counts an instance freed by pl_destroy.
void instanceGone();
// [thread-safe] True once the shared object's static destructors have run
// (it is being unloaded, or the process exits).
bool staticsGone();

// Plug-in callbacks.
bool pl_init(const clap_plugin* plugin);
void pl_destroy(const clap_plugin* plugin);
bool pl_activate(const clap_plugin* plugin, double sample_rate, uint32_t min_frames, uint32_t max_frames);
void pl_deactivate(const clap_plugin* plugin);
bool pl_start(const clap_plugin* plugin);
void pl_stop(const clap_plugin* plugin);
void pl_reset(const clap_plugin* plugin);
clap_process_status pl_process(const clap_plugin* plugin, const clap_process* process);
const void* pl_ext(const clap_plugin* plugin, const char* id);
void pl_main(const clap_plugin* plugin);

// Extension tables.
extern const clap_plugin_gui EXT_GUI;
extern const clap_plugin_timer_support EXT_TIMER;
extern const clap_plugin_posix_fd_support EXT_FD;
extern const clap_plugin_latency EXT_LATENCY;
extern const clap_plugin_params EXT_PARAMS;
extern const clap_plugin_audio_ports EXT_PORTS;
extern const clap_plugin_configurable_audio_ports EXT_CAP;
extern const clap_plugin_state EXT_STATE;
extern const clap_plugin_render EXT_RENDER;

// Latency, audio ports, configurable audio ports.
uint32_t g_latency(const clap_plugin* plugin);
uint32_t ap_count(const clap_plugin* plugin, bool is_input);
bool ap_get(const clap_plugin* plugin, uint32_t index, bool is_input, clap_audio_port_info* info);
bool cap_can(const clap_plugin* plugin, const clap_audio_port_configuration_request* requests, uint32_t count);
bool cap_apply(const clap_plugin* plugin, const clap_audio_port_configuration_request* requests, uint32_t count);

// Parameters.
uint32_t par_count(const clap_plugin* plugin);
bool par_info(const clap_plugin* plugin, uint32_t index, clap_param_info* info);
bool par_value(const clap_plugin* plugin, clap_id index, double* out);
bool par_v2t(const clap_plugin* plugin, clap_id index, double value, char* buffer, uint32_t size);
bool par_t2v(const clap_plugin* plugin, clap_id index, const char* text, double* out);
void par_flush(const clap_plugin* plugin, const clap_input_events* in_events, const clap_output_events* out_events);
void apply_events(Plugin* p, const clap_input_events* in_events);
void emit_gui(Plugin* p, const clap_output_events* out_events);
void ask_main(Plugin* p);

// Render mode.
bool rn_hard_realtime(const clap_plugin* plugin);
bool rn_set(const clap_plugin* plugin, clap_plugin_render_mode mode);

// State.
bool st_save(const clap_plugin* plugin, const clap_ostream* stream);
bool st_load(const clap_plugin* plugin, const clap_istream* stream);

// Oversampling worker and hand-over.
// [worker thread] Builds a pair for factor at rate and posts it in pending.
void workerJob(Plugin* p, double rate, int factor);
// [thread-safe] Wakes the worker, which frees retired pairs and, when the
// oversampling parameter asks for another factor and no build is under way,
// builds one. Neither allocates nor blocks, so the audio thread calls it too.
void wakeWorker(Plugin* p);
// [audio-thread] Start of every block: takes a posted pair into staged and
// swaps it in once its fade-out has ended or a restart is pending.
void handOver(Plugin* p);

// Editor.
// [main-thread] Closes the editor's window and frees the editor record with its
// panel images (takes guiMutex); the X connection stays open.
void dropEditor(Plugin* p);
// [main-thread] Unregisters the editor's timer and its X connection's fd
// from the host.
void stopEditorFeed(Plugin* p);

// Processing.
void zeroOut(const clap_process* process);
