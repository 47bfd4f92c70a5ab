/*
 * Loads one CLAP plug-in from a shared library, creates an instance, and drives it through
 * activation, processing and teardown, with helpers for state streams, parameter lookup, offline
 * rendering and file input/output. A Host value carries all shared state. Its mutex and condition
 * variable guard the pending callback and flush flags and the output event list, which plug-in
 * callbacks may set from any thread and pumpMain serves on the main thread. The expected order is
 * open, then create, then activate and process (or render), then close. render processes blocks on
 * its own thread while the calling thread serves main-thread requests and reports progress. Sound
 * files go through libsndfile, whose output format follows the file name extension.
 */
#include "clap_host.h"

#include <dlfcn.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace zvh {

// ---------------------------------------------------------------------------
// Event lists

void push(EventList& list, const clap_event_header* ev) {
    // Rounds the event size up to whole 8-byte words, so a 36-byte event takes 5 words (40 bytes).
    // The stored copy stays aligned for its 64-bit fields, and the padding bytes stay zero because
    // the vector value-initialises them.
    std::vector<uint64_t> words((ev->size + 7) / 8);
    std::memcpy(words.data(), ev, ev->size);
    list.events.push_back(std::move(words));
}

void pushValue(EventList& list, clap_id id, double value, uint32_t time) {
    // Value-initialised so every field not set below is zero.
    clap_event_param_value ev{};
    ev.header.size = sizeof ev;
    ev.header.time = time;
    ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    ev.header.type = CLAP_EVENT_PARAM_VALUE;
    ev.param_id = id;
    // The four -1 fields are CLAP wildcards, so the value applies to the parameter as a whole
    // rather than to one note, port, channel or key.
    ev.note_id = -1;
    ev.port_index = -1;
    ev.channel = -1;
    ev.key = -1;
    ev.value = value;
    push(list, &ev.header);
}

const clap_event_header* at(const EventList& list, size_t i) {
    // The returned pointer points into the list's own storage, so it stays valid only until that
    // list is changed or destroyed. Out-of-range indices give null.
    return i < list.events.size() ? reinterpret_cast<const clap_event_header*>(list.events[i].data()) : nullptr;
}

static uint32_t inSize(const clap_input_events* l) {
    return static_cast<uint32_t>(static_cast<const EventList*>(l->ctx)->events.size());
}

static const clap_event_header* inGet(const clap_input_events* l, uint32_t i) {
    return at(*static_cast<const EventList*>(l->ctx), i);
}

clap_input_events inputList(const EventList& list) {
    // The ctx pointer refers to the caller's list, which must outlive the returned struct and stay
    // unchanged while the plug-in reads it. The const_cast only satisfies the void* ctx field;
    // inSize and inGet only read.
    return clap_input_events{const_cast<EventList*>(&list), inSize, inGet};
}

// [thread-safe] Called from process (audio thread) and flush (main thread).
static bool outPush(const clap_output_events* l, const clap_event_header* ev) {
    Host& h = *static_cast<Host*>(l->ctx);
    // Null events and headers shorter than a CLAP header are refused before anything is copied,
    // because push trusts ev->size.
    if (!ev || ev->size < sizeof(clap_event_header)) return false;
    std::lock_guard<std::mutex> lock(h.mutex);
    // Once h.out holds outCapacity events, further pushes return false, so the plug-in learns that
    // the event was dropped.
    if (h.out.events.size() >= h.outCapacity) return false;
    push(h.out, ev);
    return true;
}

// ---------------------------------------------------------------------------
// Host callbacks

static Host& hostOf(const clap_host* host) { return *static_cast<Host*>(host->host_data); }

// [thread-safe]
static const void* hostExt(const clap_host* host, const char* id) {
    Host& h = hostOf(host);
    // Each host extension is offered only while its offer flag is set. The returned pointers point
    // into h, so h must not move while the plug-in lives.
    if (id && h.offerParams && !std::strcmp(id, CLAP_EXT_PARAMS)) return &h.hostParams;
    if (id && h.offerTimer && !std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &h.hostTimer;
    if (id && h.offerFd && !std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT)) return &h.hostFd;
    return nullptr;
}

// Erases the first element pred accepts; false when there is none.
template <class T, class Pred>
static bool eraseFirst(std::vector<T>& v, Pred pred) {
    const auto it = std::find_if(v.begin(), v.end(), pred);
    if (it == v.end()) return false;
    v.erase(it);
    return true;
}

// [main-thread] Timers are run by the editor host's loop (host_gui.h).
static bool hostRegisterTimer(const clap_host* host, uint32_t period_ms, clap_id* timer_id) {
    Host& h = hostOf(host);
    // A null out-pointer is refused before the counter is touched.
    if (!timer_id) return false;
    ++h.timerRegisters;
    *timer_id = h.nextTimer++;
    // Ids come from the ever-increasing nextTimer, so a freed id is not handed out again. The
    // period is kept for the loop that fires timers.
    h.timers.push_back({*timer_id, period_ms});
    return true;
}

// [main-thread]
static bool hostUnregisterTimer(const clap_host* host, clap_id timer_id) {
    Host& h = hostOf(host);
    // Counted even when the id is unknown, in which case eraseFirst finds nothing and false is
    // returned.
    ++h.timerUnregisters;
    return eraseFirst(h.timers, [&](const Host::Timer& t) { return t.id == timer_id; });
}

// [main-thread] The editor host's loop polls registered fds (host_gui.h).
static bool hostRegisterFd(const clap_host* host, int fd, clap_posix_fd_flags_t flags) {
    Host& h = hostOf(host);
    // Every attempt is counted, including refused ones. A second registration of the same fd fails
    // and leaves the first entry's flags unchanged.
    ++h.fdRegisters;
    for (const Host::Fd& f : h.fds)
        if (f.fd == fd) return false;
    h.fds.push_back({fd, flags});
    return true;
}

// [main-thread]
static bool hostModifyFd(const clap_host* host, int fd, clap_posix_fd_flags_t flags) {
    // Only changes an fd that is already registered. Modifications are not counted.
    for (Host::Fd& f : hostOf(host).fds)
        if (f.fd == fd) {
            f.flags = flags;
            return true;
        }
    return false;
}

// [main-thread]
static bool hostUnregisterFd(const clap_host* host, int fd) {
    Host& h = hostOf(host);
    ++h.fdUnregisters;
    return eraseFirst(h.fds, [&](const Host::Fd& f) { return f.fd == fd; });
}

// [thread-safe] This host never restarts a plug-in on request.
static void hostRestart(const clap_host*) {}

// [thread-safe] Offline rendering processes continuously anyway.
static void hostProcess(const clap_host*) {}

// [thread-safe] Served on the main thread by pumpMain.
static void hostCallback(const clap_host* host) {
    Host& h = hostOf(host);
    {
        // The flag is set under the mutex so that pumpMain's read-and-clear cannot lose it.
        // notify_all runs after the lock is released, which wakes render's wait without making it
        // block again on the mutex.
        std::lock_guard<std::mutex> lock(h.mutex);
        h.callbackPending = true;
        ++h.callbackRequests;
    }
    h.wake.notify_all();
}

// [main-thread]
static void hostRescan(const clap_host* host, clap_param_rescan_flags flags) {
    Host& h = hostOf(host);
    std::lock_guard<std::mutex> lock(h.mutex);
    ++h.rescans;
    // Flags accumulate across calls by OR. Nothing else reacts to them here.
    h.rescanFlags |= flags;
}

// [main-thread]
static void hostClear(const clap_host*, clap_id, clap_param_clear_flags) {}

// [thread-safe & !audio-thread]
static void hostRequestFlush(const clap_host* host) {
    Host& h = hostOf(host);
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        // pumpMain serves this only while the plug-in is inactive. While active, the flag is just
        // cleared, since the next process call lets the plug-in send its events.
        h.flushPending = true;
        ++h.flushRequests;
    }
    h.wake.notify_all();
}

// ---------------------------------------------------------------------------
// Loading

bool open(Host& h, const std::string& path) {
    // dlopen searches the library path for a bare name; a plug-in is a file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves every symbol now, so unresolved ones fail here instead of in the middle of
    // processing. RTLD_LOCAL keeps the plug-in's symbols out of the global namespace.
    h.lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h.lib) {
        const char* e = dlerror();
        h.error = e ? e : "dlopen failed";
        // The caller names the file; dlerror begins with it too.
        if (h.error.rfind(file + ": ", 0) == 0) h.error.erase(0, file.size() + 2);
        return false;
    }
    h.entry = static_cast<const clap_plugin_entry*>(dlsym(h.lib, "clap_entry"));
    if (!h.entry) {
        h.error = "no clap_entry in " + path;
        return false;
    }
    if (!clap_version_is_compatible(h.entry->clap_version)) {
        h.error = "incompatible CLAP version";
        // entry is cleared so that close does not call deinit on an entry whose init never ran.
        h.entry = nullptr;
        return false;
    }
    // init receives the path as given, not the "./"-prefixed form used for dlopen.
    if (!h.entry->init(path.c_str())) {
        h.error = "clap_entry.init failed";
        h.entry = nullptr;
        return false;
    }
    h.factory = static_cast<const clap_plugin_factory*>(h.entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    // Unlike the earlier failures, entry stays set here because init succeeded, so close still
    // calls deinit.
    if (!h.factory) {
        h.error = "no plug-in factory";
        return false;
    }
    return true;
}

bool create(Host& h, const char* id) {
    if (!h.factory) {
        h.error = "not open";
        return false;
    }
    if (!id) {
        // With a null id the first descriptor is used. The id string then belongs to the plug-in's
        // descriptor.
        if (h.factory->get_plugin_count(h.factory) == 0) {
            h.error = "the factory offers no plug-in";
            return false;
        }
        const clap_plugin_descriptor* d = h.factory->get_plugin_descriptor(h.factory, 0);
        if (!d || !d->id) {
            h.error = "no descriptor";
            return false;
        }
        id = d->id;
    }
    h.host.clap_version = CLAP_VERSION;
    // host_data points back at h, which is how hostOf finds the Host in every callback.
    h.host.host_data = &h;
    h.host.name = "zv-clap-host";
    h.host.vendor = "Vornhal";
    h.host.url = "";
    h.host.version = "1.0";
    h.host.get_extension = hostExt;
    h.host.request_restart = hostRestart;
    h.host.request_process = hostProcess;
    h.host.request_callback = hostCallback;
    h.hostParams.rescan = hostRescan;
    h.hostParams.clear = hostClear;
    h.hostParams.request_flush = hostRequestFlush;
    h.hostTimer.register_timer = hostRegisterTimer;
    h.hostTimer.unregister_timer = hostUnregisterTimer;
    h.hostFd.register_fd = hostRegisterFd;
    h.hostFd.modify_fd = hostModifyFd;
    h.hostFd.unregister_fd = hostUnregisterFd;

    h.plugin = h.factory->create_plugin(h.factory, &h.host, id);
    if (!h.plugin) {
        h.error = std::string("the factory cannot create ") + id;
        return false;
    }
    // After a failed init the instance is destroyed and cleared, so close will not destroy it
    // again.
    if (!h.plugin->init(h.plugin)) {
        h.plugin->destroy(h.plugin);
        h.plugin = nullptr;
        h.error = "plug-in init failed";
        return false;
    }
    // Each extension pointer may be null. The helpers below check their pointer before use.
    auto ext = [&](const char* name) { return h.plugin->get_extension(h.plugin, name); };
    h.params = static_cast<const clap_plugin_params*>(ext(CLAP_EXT_PARAMS));
    h.state = static_cast<const clap_plugin_state*>(ext(CLAP_EXT_STATE));
    h.ports = static_cast<const clap_plugin_audio_ports*>(ext(CLAP_EXT_AUDIO_PORTS));
    h.latency = static_cast<const clap_plugin_latency*>(ext(CLAP_EXT_LATENCY));
    h.cap = static_cast<const clap_plugin_configurable_audio_ports*>(ext(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS));
    h.gui = static_cast<const clap_plugin_gui*>(ext(CLAP_EXT_GUI));
    h.timer = static_cast<const clap_plugin_timer_support*>(ext(CLAP_EXT_TIMER_SUPPORT));
    h.render = static_cast<const clap_plugin_render*>(ext(CLAP_EXT_RENDER));
    h.fdSupport = static_cast<const clap_plugin_posix_fd_support*>(ext(CLAP_EXT_POSIX_FD_SUPPORT));
    // If the plug-in lacks the configurable-ports extension under its current id, the compat id is
    // tried instead.
    if (!h.cap)
        h.cap = static_cast<const clap_plugin_configurable_audio_ports*>(
            ext(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT));
    return true;
}

void close(Host& h) {
    if (h.plugin) {
        // Deactivation comes first because destroy expects an inactive instance. Requests the
        // plug-in queued in the meantime are served before it is destroyed.
        if (h.active) deactivate(h);
        pumpMain(h);
        h.plugin->destroy(h.plugin);
        h.plugin = nullptr;
    }
    // deinit runs after destroy and before dlclose, since the entry's code lives in the library.
    if (h.entry) h.entry->deinit();
    h.entry = nullptr;
    h.factory = nullptr;
    if (h.lib) dlclose(h.lib);
    h.lib = nullptr;
}

// ---------------------------------------------------------------------------
// Main thread

void pumpMain(Host& h) {
    // Without an instance there is nothing to call on_main_thread on, so pending flags are simply
    // left alone.
    if (!h.plugin) return;
    // Bounded: a plug-in that asks again from its own callback is served later.
    for (int round = 0; round < 16; ++round) {
        bool cb, fl;
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            cb = h.callbackPending;
            fl = h.flushPending;
            h.callbackPending = false;
            h.flushPending = false;
        }
        if (!cb && !fl) return;
        if (cb) {
            ++h.mainCallbacks;
            h.plugin->on_main_thread(h.plugin);
        }
        // While active the next process call flushes.
        if (fl && !h.active) flush(h, EventList{});
    }
}

bool flush(Host& h, const EventList& in) {
    // Refuses while active, when parameter flushing belongs to process, and when the plug-in
    // offers no flush.
    if (!h.params || !h.params->flush || h.active) return false;
    const clap_input_events il = inputList(in);
    const clap_output_events ol{&h, outPush};
    // Events the plug-in emits are appended to h.out through outPush, subject to outCapacity.
    h.params->flush(h.plugin, &il, &ol);
    return true;
}

clap_output_events outputList(Host& h) { return clap_output_events{&h, outPush}; }

bool activate(Host& h, double rate, uint32_t minFrames, uint32_t maxFrames) {
    // A repeated call leaves an active instance as it is and reports success.
    if (h.active) return true;
    h.active = h.plugin->activate(h.plugin, rate, minFrames, maxFrames);
    if (!h.active) {
        char buf[96];
        // Fills in h.error with the rate and largest block that were refused.
        std::snprintf(buf, sizeof buf, "the plug-in cannot run at %.0f Hz with blocks of %u (activate failed)", rate,
                      maxFrames);
        h.error = buf;
    }
    return h.active;
}

void deactivate(Host& h) {
    // A no-op when already inactive, so close and render may both call it.
    if (!h.active) return;
    h.plugin->deactivate(h.plugin);
    h.active = false;
}

// ---------------------------------------------------------------------------
// Audio thread

clap_process_status process(Host& h, const float* const* in, uint32_t inChannels, float* const* out,
                            uint32_t outChannels, uint32_t frames, const EventList& events, int64_t steadyTime) {
    clap_audio_buffer ib{};
    // Each direction is exposed as a single port whose channels are the caller's arrays. The
    // const_cast only fits the buffer struct's float** field.
    ib.data32 = const_cast<float**>(in);
    ib.channel_count = inChannels;
    clap_audio_buffer ob{};
    ob.data32 = const_cast<float**>(out);
    ob.channel_count = outChannels;
    const clap_input_events il = inputList(events);
    const clap_output_events ol{&h, outPush};
    clap_process pr{};
    pr.steady_time = steadyTime;
    pr.frames_count = frames;
    // No transport is given, so the plug-in sees no tempo or position information.
    pr.transport = nullptr;
    pr.audio_inputs = &ib;
    pr.audio_outputs = &ob;
    // A direction with zero channels is presented as having no port at all.
    pr.audio_inputs_count = inChannels ? 1 : 0;
    pr.audio_outputs_count = outChannels ? 1 : 0;
    pr.in_events = &il;
    pr.out_events = &ol;
    return h.plugin->process(h.plugin, &pr);
}

// ---------------------------------------------------------------------------
// State streams

namespace {

// Collects state written by the plug-in. chunk caps how many bytes one write accepts. A
// non-negative failAfter is the total byte count after which writes fail, and -1 disables that
// limit.
struct OStream {
    std::string* data;
    size_t chunk;
    int64_t failAfter;
};

int64_t osWrite(const clap_ostream* s, const void* buf, uint64_t size) {
    auto& o = *static_cast<OStream*>(s->ctx);
    uint64_t n = std::min<uint64_t>(size, o.chunk);
    if (o.failAfter >= 0) {
        // For example, with failAfter 100, 90 bytes already stored, chunk 64 and a 30-byte write,
        // room is 10 and 10 bytes are taken. The next write finds no room and returns -1.
        const auto room = static_cast<uint64_t>(std::max<int64_t>(0, o.failAfter - int64_t(o.data->size())));
        if (room == 0) return -1;
        n = std::min(n, room);
    }
    o.data->append(static_cast<const char*>(buf), n);
    return static_cast<int64_t>(n);
}

// Replays saved state from pos onward, handing out at most chunk bytes per read.
struct IStream {
    const std::string* data;
    size_t pos;
    size_t chunk;
};

int64_t isRead(const clap_istream* s, void* buf, uint64_t size) {
    auto& i = *static_cast<IStream*>(s->ctx);
    // For example, with 10 bytes of data, pos 8, chunk 4 and a request for 100, two bytes are
    // returned. Once pos reaches the end, reads return 0.
    const uint64_t n = std::min<uint64_t>({size, i.chunk, i.data->size() - i.pos});
    std::memcpy(buf, i.data->data() + i.pos, n);
    i.pos += n;
    return static_cast<int64_t>(n);
}

}  // namespace

bool saveState(Host& h, std::string& out, size_t chunk, int64_t failAfter) {
    if (!h.state) return false;
    out.clear();
    // A chunk of 0 is raised to 1 so that each write can make progress. out is cleared first, so
    // after a failed save it holds whatever was written before the failure.
    OStream o{&out, std::max<size_t>(chunk, 1), failAfter};
    const clap_ostream s{&o, osWrite};
    return h.state->save(h.plugin, &s);
}

bool loadState(Host& h, const std::string& in, size_t chunk) {
    if (!h.state) return false;
    // Reading always starts from the beginning of in.
    IStream i{&in, 0, std::max<size_t>(chunk, 1)};
    const clap_istream s{&i, isRead};
    return h.state->load(h.plugin, &s);
}

// ---------------------------------------------------------------------------
// Parameters and ports

std::vector<clap_param_info> paramInfos(Host& h) {
    std::vector<clap_param_info> v;
    if (!h.params) return v;
    const uint32_t n = h.params->count(h.plugin);
    for (uint32_t i = 0; i < n; ++i) {
        clap_param_info info{};
        // Entries whose get_info fails are skipped, so a position in this vector may differ from
        // the plug-in's own parameter index.
        if (h.params->get_info(h.plugin, i, &info)) v.push_back(info);
    }
    return v;
}

bool paramValue(Host& h, clap_id id, double& v) { return h.params && h.params->get_value(h.plugin, id, &v); }

std::string valueText(Host& h, clap_id id, double v) {
    char buf[256] = {};
    // Returns an empty string when there are no params or the conversion fails.
    if (!h.params || !h.params->value_to_text(h.plugin, id, v, buf, sizeof buf)) return std::string();
    // Forces termination in case the plug-in filled the whole buffer.
    buf[sizeof buf - 1] = 0;
    return buf;
}

bool findParam(Host& h, const std::string& key, clap_param_info& info) {
    const std::vector<clap_param_info> all = paramInfos(h);
    // An all-digit key is a position in paramInfos' list, not a parameter id. For example, "2" is
    // the third listed parameter, and a position past the end fails.
    if (!key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const unsigned long i = std::strtoul(key.c_str(), nullptr, 10);
        if (i >= all.size()) return false;
        info = all[i];
        return true;
    }
    // The fallbacks run in order: an exact name, then a case-insensitive name, then a
    // case-insensitive prefix.
    for (const auto& p : all)
        if (key == p.name) {
            info = p;
            return true;
        }
    for (const auto& p : all)
        if (!strcasecmp(key.c_str(), p.name)) {
            info = p;
            return true;
        }
    // The prefix must match exactly one parameter. For example, "gai" against "Gain" and "Gain
    // Mod" gives two matches and fails.
    int found = 0;
    for (const auto& p : all)
        if (!key.empty() && !strncasecmp(key.c_str(), p.name, key.size())) {
            info = p;
            ++found;
        }
    return found == 1;
}

uint32_t portChannels(Host& h, bool input) {
    // Only port 0 is considered. A missing extension, no ports, or a failed get all give 0.
    if (!h.ports || h.ports->count(h.plugin, input) == 0) return 0;
    clap_audio_port_info info{};
    if (!h.ports->get(h.plugin, 0, input, &info)) return 0;
    return info.channel_count;
}

// ---------------------------------------------------------------------------
// Offline rendering

bool render(Host& h, const RenderSetup& setup, const std::vector<float>& input, uint32_t inChannels,
            const EventList& events, RenderResult& out) {
    const uint32_t block = setup.block;
    // Zero values are refused before inChannels is used as a divisor below.
    if (block == 0 || inChannels == 0) {
        h.error = "block size and channel count must be positive";
        return false;
    }
    const uint32_t portIn = portChannels(h, true);
    const uint32_t outChannels = portChannels(h, false);
    out.channels = outChannels;
    out.latency = 0;
    if (outChannels == 0) {
        h.error = "the plug-in has no audio output";
        return false;
    }
    // Integer division drops a trailing partial frame. For example, 10 samples in 3 channels give
    // 3 frames.
    const size_t frames = input.size() / inChannels;
    out.audio.assign(frames * outChannels, 0.0f);
    // [main-thread] Blocks come as fast as the plug-in takes them, not in real time.
    if (h.render) h.render->set(h.plugin, CLAP_RENDER_OFFLINE);
    // minFrames is 1 because the last block may be shorter than block. On failure the render mode
    // is put back to realtime.
    if (!activate(h, setup.rate, 1, block)) {
        if (h.render) h.render->set(h.plugin, CLAP_RENDER_REALTIME);
        return false;
    }
    // [main-thread & active]
    const uint32_t latency = h.latency ? h.latency->get(h.plugin) : 0;
    out.latency = latency;
    // With compensation, the output is delayed by the latency. For example, a latency of 64 with
    // 1000 input frames processes 1064 frames and drops the first 64 output frames.
    const size_t skip = setup.compensateLatency ? latency : 0;
    const size_t total = frames + skip;

    // One buffer per port channel, reused for every block. ip and op hold the channel pointers
    // that process passes on.
    std::vector<std::vector<float>> ib(portIn, std::vector<float>(block)), ob(outChannels, std::vector<float>(block));
    std::vector<const float*> ip(portIn);
    std::vector<float*> op(outChannels);
    for (uint32_t c = 0; c < portIn; ++c) ip[c] = ib[c].data();
    for (uint32_t c = 0; c < outChannels; ++c) op[c] = ob[c].data();

    // doneFrames is read only for progress, so relaxed order suffices. done is guarded by h.mutex
    // so that the wait predicate sees it.
    std::atomic<size_t> doneFrames{0};
    bool done = false;
    std::thread audio([&] {
        // start_processing and stop_processing run on this same thread, which also calls every
        // process.
        h.processing = h.plugin->start_processing(h.plugin);
        const EventList none;
        for (size_t pos = 0; pos < total; pos += block) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(block, total - pos));
            // Past the end of the input the plug-in hears silence.
            const size_t have = pos < frames ? std::min<size_t>(n, frames - pos) : 0;
            for (uint32_t c = 0; c < portIn; ++c) {
                float* dst = ib[c].data();
                // A mono port fed multi-channel input gets the average of all channels. For
                // example, stereo samples 0.5 and -0.5 become 0.
                if (portIn == 1 && inChannels > 1) {
                    for (size_t i = 0; i < have; ++i) {
                        float sum = 0;
                        for (uint32_t k = 0; k < inChannels; ++k) sum += input[(pos + i) * inChannels + k];
                        dst[i] = sum / static_cast<float>(inChannels);
                    }
                } else {
                    // Otherwise port channel c takes input channel c, and surplus port channels
                    // repeat the last input channel. So mono input feeds both channels of a stereo
                    // port.
                    const uint32_t src = std::min(c, inChannels - 1);
                    for (size_t i = 0; i < have; ++i) dst[i] = input[(pos + i) * inChannels + src];
                }
                std::fill(dst + have, dst + n, 0.0f);
            }
            // The caller's events are delivered in the first block only, so their times count from
            // frame 0. The steady time is the running frame position.
            process(h, ip.data(), portIn, op.data(), outChannels, n, pos == 0 ? events : none,
                    static_cast<int64_t>(pos));
            // Output frame pos + i belongs to input frame pos + i - skip.
            for (uint32_t i = 0; i < n; ++i) {
                if (pos + i < skip) continue;
                const size_t f = pos + i - skip;
                for (uint32_t c = 0; c < outChannels; ++c) out.audio[f * outChannels + c] = ob[c][i];
            }
            // Records how far processing has reached, for the progress callback.
            doneFrames.store(pos + n, std::memory_order_relaxed);
        }
        // Stopped only if starting succeeded.
        if (h.processing) h.plugin->stop_processing(h.plugin);
        h.processing = false;
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            done = true;
        }
        h.wake.notify_all();
    });
    // The calling thread acts as the main thread. Every 10 ms, or sooner on completion or a
    // callback request, it serves pending requests and reports progress.
    for (;;) {
        bool finished;
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            h.wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return done || h.callbackPending; });
            finished = done;
        }
        pumpMain(h);
        if (finished) break;
        if (setup.progress) setup.progress(doneFrames.load(std::memory_order_relaxed), total);
    }
    // After the join, requests that came in late are served. Then the instance is deactivated,
    // realtime mode is restored, and requests raised by deactivation are served.
    audio.join();
    if (setup.progress) setup.progress(total, total);
    pumpMain(h);
    deactivate(h);
    if (h.render) h.render->set(h.plugin, CLAP_RENDER_REALTIME);
    pumpMain(h);
    return true;
}

// ---------------------------------------------------------------------------
// Files

static std::string systemError(const std::string& path, const char* what) {
    // errno is read here, so this must be called right after the failing system call.
    return path + ": " + what + ": " + std::strerror(errno);
}

bool readable(const std::string& path, std::string& error) {
    struct stat st{};
    // stat comes first so that a directory gets its own message. access then checks read
    // permission.
    if (::stat(path.c_str(), &st) != 0) {
        error = systemError(path, "cannot read");
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = path + ": cannot read: it is a directory";
        return false;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        error = systemError(path, "cannot read");
        return false;
    }
    return true;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    // Compares device and inode, so different spellings of one path and hard links count as the
    // same file. If either stat fails, the result is false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool readFile(const std::string& path, std::string& data, std::string& error) {
    if (!readable(path, error)) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = systemError(path, "cannot read");
        return false;
    }
    data.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    const bool bad = std::ferror(f);
    if (bad) error = systemError(path, "cannot read");
    std::fclose(f);
    return !bad;
}

bool writeFile(const std::string& path, const std::string& data, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = systemError(path, "cannot write");
        return false;
    }
    const bool put = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (!put) error = systemError(path, "cannot write");
    // fclose can report buffered data that failed to reach the file. Its message replaces the
    // error only when fwrite had succeeded, so the earlier message is kept otherwise.
    if (std::fclose(f) != 0 && put) {
        error = systemError(path, "cannot write");
        return false;
    }
    return put;
}

// ---------------------------------------------------------------------------
// Sound files

// libsndfile trims a data chunk that claims more bytes than the file holds
// and says so only in its log, as "data : 192000 (should be 95960)" (WAV,
// W64, RF64), " SSND : ..." (AIFF) or "Data Size : ..." (AU).
static bool logShowsShortData(SNDFILE* f, std::string& detail) {
    char log[16384] = {};
    // One byte is held back so that the zero-filled buffer always ends with a terminator.
    sf_command(f, SFC_GET_LOG_INFO, log, sizeof log - 1);
    for (const char* line = log; *line;) {
        const char* end = std::strchr(line, '\n');
        const std::string l(line, end ? end : line + std::strlen(line));
        // Advances past the newline, or to the terminator on the last line, which ends the loop.
        line = end ? end + 1 : line + l.size();
        const size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        std::string key = l.substr(0, colon);
        key.erase(0, key.find_first_not_of(' '));
        key.erase(key.find_last_not_of(' ') + 1);
        if (key != "data" && key != "SSND" && key != "Data Size") continue;
        unsigned long long said = 0, is = 0;
        // Lines without both numbers in this exact shape are ignored.
        if (std::sscanf(l.c_str() + colon + 1, " %llu (should be %llu)", &said, &is) != 2) continue;
        // A streaming writer leaves all ones (or zero) for a length it never knew.
        if (said > is && said != 0xFFFFFFFFull) {
            detail = "its header gives " + std::to_string(said) + " bytes of audio, the file holds " +
                     std::to_string(is);
            return true;
        }
    }
    return false;
}

bool readAudio(const std::string& path, std::vector<float>& data, uint32_t& channels, double& rate,
               std::string& error, std::string* warning) {
    if (!readable(path, error)) return false;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        error = path + ": cannot read: " + sf_strerror(nullptr);
        return false;
    }
    channels = static_cast<uint32_t>(info.channels);
    rate = info.samplerate;
    // Read in pieces: a damaged header may claim any length.
    data.clear();
    constexpr sf_count_t kChunk = 65536;
    // The buffer holds kChunk frames of interleaved samples across all channels.
    std::vector<float> buf(static_cast<size_t>(kChunk) * channels);
    sf_count_t got = 0;
    for (;;) {
        const sf_count_t n = sf_readf_float(f, buf.data(), kChunk);
        if (n <= 0) break;
        data.insert(data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n * channels));
        got += n;
    }
    std::string detail;
    // A count short of the header's is reported directly. When frames is SF_COUNT_MAX there is no
    // header count to compare, so the log is checked instead.
    if (got < info.frames && info.frames != SF_COUNT_MAX)
        detail = "its header gives " + std::to_string(info.frames) + " frames, the file holds " + std::to_string(got);
    else
        logShowsShortData(f, detail);
    // Truncation is only a warning. The frames that were read are still returned, and the function
    // succeeds.
    if (!detail.empty() && warning)
        *warning = path + " ends before its header says (" + detail + "); rendering the " + std::to_string(got) +
                   " frames it holds";
    sf_close(f);
    return true;
}

namespace {

// Maps an extension to a major format and, where the extension implies one, a codec.
struct Alias {
    const char* ext;
    int format;  // major format, with the codec where the extension names one
};
// Extensions in common use that libsndfile's own list names otherwise.
const Alias kAliases[] = {{"aif", SF_FORMAT_AIFF},
                          {"aifc", SF_FORMAT_AIFF},
                          {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                          {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
                          {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Returns "?" when libsndfile cannot name the format.
std::string formatName(int format, int command) {
    SF_FORMAT_INFO fi{};
    fi.format = format;
    if (sf_command(nullptr, command, &fi, sizeof fi) != 0 || !fi.name) return "?";
    return fi.name;
}

// Asks libsndfile whether the combination of format, channels and rate can be written. The rate is
// truncated to an integer.
bool formatOk(int format, uint32_t channels, double rate) {
    SF_INFO info{};
    info.channels = static_cast<int>(channels);
    info.samplerate = static_cast<int>(rate);
    info.format = format;
    return sf_format_check(&info) != 0;
}

}  // namespace

bool isFloatFormat(int format) {
    // Only the subtype bits decide the answer, so the major type does not matter.
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

bool isIntegerFormat(int format) {
    const int sub = format & SF_FORMAT_SUBMASK;
    return sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24 ||
           sub == SF_FORMAT_PCM_32;
}

bool outputFormat(const std::string& path, int bits, uint32_t channels, double rate, int& format,
                  std::string& name, std::string& error) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    // The extension counts only when the last dot follows the last slash. For example,
    // "out.d/take" has none, and "take.WAV" gives "wav".
    const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                ? std::string()
                                : lower(path.substr(dot + 1));
    int major = 0, codec = 0;
    // Aliases are checked first. libsndfile's list below is used only when no alias matched.
    for (const Alias& a : kAliases)
        if (ext == a.ext) {
            major = a.format & SF_FORMAT_TYPEMASK;
            codec = a.format & SF_FORMAT_SUBMASK;
        }
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    std::string known;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO fi{};
        fi.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &fi, sizeof fi) != 0 || !fi.extension) continue;
        if (!major && ext == fi.extension) major = fi.format;
        // known collects each extension once, in ", "-separated form, for the error message.
        if (known.find(std::string(" ") + fi.extension + ",") == std::string::npos)
            known += std::string(" ") + fi.extension + ",";
    }
    for (const Alias& a : kAliases) known += std::string(" ") + a.ext + ",";
    if (!major) {
        // Drops the trailing comma before the closing parenthesis.
        known.pop_back();
        error = path + ": " + (ext.empty() ? "no file name extension" : "unknown file type ." + ext) +
                " (the output format follows the extension:" + known + ")";
        return false;
    }
    const std::string majorName = formatName(major, SFC_GET_FORMAT_INFO);
    if (bits) {
        // Any bits value other than 8, 16 or 24 selects 32-bit integers. For example, 20 asks for
        // PCM_32.
        const int pcm = bits == 8 ? SF_FORMAT_PCM_S8
                        : bits == 16 ? SF_FORMAT_PCM_16
                        : bits == 24 ? SF_FORMAT_PCM_24
                                     : SF_FORMAT_PCM_32;
        // For 8 bits, unsigned samples are tried when the major format refuses signed ones.
        if (formatOk(major | pcm, channels, rate))
            format = major | pcm;
        else if (bits == 8 && formatOk(major | SF_FORMAT_PCM_U8, channels, rate))
            format = major | SF_FORMAT_PCM_U8;
        else {
            error = path + ": " + majorName + " cannot hold " + std::to_string(bits) + "-bit integer samples";
            return false;
        }
    } else {
        // 32-bit float first: the amplifier's output may pass full scale.
        const int prefer[] = {codec ? codec : SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16,
                              SF_FORMAT_VORBIS, SF_FORMAT_MPEG_LAYER_III, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8};
        format = 0;
        for (int sub : prefer)
            if (formatOk(major | sub, channels, rate)) {
                format = major | sub;
                break;
            }
        if (!format) {
            error = path + ": " + majorName + " cannot hold " + std::to_string(channels) + " channel(s) at " +
                    std::to_string(static_cast<long long>(rate)) + " Hz";
            return false;
        }
    }
    // For example, the name could read "WAV (Microsoft), 32 bit float", depending on libsndfile's
    // format names.
    name = majorName + ", " + formatName(format & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO);
    return true;
}

bool writeAudio(const std::string& path, const std::vector<float>& data, uint32_t channels, double rate,
                std::string& error, int format) {
    SF_INFO info{};
    info.channels = static_cast<int>(channels);
    info.samplerate = static_cast<int>(rate);
    // A format of 0 means WAV with 32-bit float samples.
    info.format = format ? format : SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        error = path + ": cannot write: " + sf_strerror(nullptr);
        return false;
    }
    // Integer samples clip at full scale instead of wrapping around.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Integer division drops any trailing partial frame.
    const auto frames = static_cast<sf_count_t>(data.size() / channels);
    const sf_count_t put = sf_writef_float(f, data.data(), frames);
    if (put != frames) error = path + ": cannot write: " + sf_strerror(f);
    const int closed = sf_close(f);
    // A close failure is reported only when every frame was written, so a write error's message is
    // kept.
    if (put == frames && closed != 0) error = path + ": cannot write: " + sf_error_number(closed);
    return put == frames && closed == 0;
}

}  // namespace zvh
