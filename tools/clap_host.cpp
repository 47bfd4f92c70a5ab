#include "clap_host.h"

#include <dlfcn.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <strings.h>

namespace zvh {

// ---------------------------------------------------------------------------
// Event lists

void push(EventList& list, const clap_event_header* ev) {
    std::vector<uint64_t> words((ev->size + 7) / 8);
    std::memcpy(words.data(), ev, ev->size);
    list.events.push_back(std::move(words));
}

void pushValue(EventList& list, clap_id id, double value, uint32_t time) {
    clap_event_param_value ev{};
    ev.header.size = sizeof ev;
    ev.header.time = time;
    ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    ev.header.type = CLAP_EVENT_PARAM_VALUE;
    ev.param_id = id;
    ev.note_id = -1;
    ev.port_index = -1;
    ev.channel = -1;
    ev.key = -1;
    ev.value = value;
    push(list, &ev.header);
}

const clap_event_header* at(const EventList& list, size_t i) {
    return i < list.events.size() ? reinterpret_cast<const clap_event_header*>(list.events[i].data()) : nullptr;
}

static uint32_t inSize(const clap_input_events* l) {
    return static_cast<uint32_t>(static_cast<const EventList*>(l->ctx)->events.size());
}

static const clap_event_header* inGet(const clap_input_events* l, uint32_t i) {
    return at(*static_cast<const EventList*>(l->ctx), i);
}

clap_input_events inputList(const EventList& list) {
    return clap_input_events{const_cast<EventList*>(&list), inSize, inGet};
}

// [thread-safe] Called from process (audio thread) and flush (main thread).
static bool outPush(const clap_output_events* l, const clap_event_header* ev) {
    Host& h = *static_cast<Host*>(l->ctx);
    if (!ev || ev->size < sizeof(clap_event_header)) return false;
    std::lock_guard<std::mutex> lock(h.mutex);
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
    if (id && h.offerParams && !std::strcmp(id, CLAP_EXT_PARAMS)) return &h.hostParams;
    if (id && h.offerTimer && !std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &h.hostTimer;
    return nullptr;
}

// [main-thread] Timers are run by the editor host's loop (host_gui.h).
static bool hostRegisterTimer(const clap_host* host, uint32_t period_ms, clap_id* timer_id) {
    Host& h = hostOf(host);
    if (!timer_id) return false;
    ++h.timerRegisters;
    *timer_id = h.nextTimer++;
    h.timers.push_back({*timer_id, period_ms});
    return true;
}

// [main-thread]
static bool hostUnregisterTimer(const clap_host* host, clap_id timer_id) {
    Host& h = hostOf(host);
    ++h.timerUnregisters;
    for (size_t i = 0; i < h.timers.size(); ++i)
        if (h.timers[i].id == timer_id) {
            h.timers.erase(h.timers.begin() + static_cast<long>(i));
            return true;
        }
    return false;
}

// [thread-safe] This host never restarts a plug-in on request.
static void hostRestart(const clap_host*) {}

// [thread-safe] Offline rendering processes continuously anyway.
static void hostProcess(const clap_host*) {}

// [thread-safe] Served on the main thread by pumpMain.
static void hostCallback(const clap_host* host) {
    Host& h = hostOf(host);
    {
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
    h.rescanFlags |= flags;
}

// [main-thread]
static void hostClear(const clap_host*, clap_id, clap_param_clear_flags) {}

// [thread-safe & !audio-thread]
static void hostRequestFlush(const clap_host* host) {
    Host& h = hostOf(host);
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        h.flushPending = true;
        ++h.flushRequests;
    }
    h.wake.notify_all();
}

// ---------------------------------------------------------------------------
// Loading

bool open(Host& h, const std::string& path) {
    h.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h.lib) {
        const char* e = dlerror();
        h.error = e ? e : "dlopen failed";
        return false;
    }
    h.entry = static_cast<const clap_plugin_entry*>(dlsym(h.lib, "clap_entry"));
    if (!h.entry) {
        h.error = "no clap_entry in " + path;
        return false;
    }
    if (!clap_version_is_compatible(h.entry->clap_version)) {
        h.error = "incompatible CLAP version";
        h.entry = nullptr;
        return false;
    }
    if (!h.entry->init(path.c_str())) {
        h.error = "clap_entry.init failed";
        h.entry = nullptr;
        return false;
    }
    h.factory = static_cast<const clap_plugin_factory*>(h.entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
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

    h.plugin = h.factory->create_plugin(h.factory, &h.host, id);
    if (!h.plugin) {
        h.error = std::string("the factory cannot create ") + id;
        return false;
    }
    if (!h.plugin->init(h.plugin)) {
        h.plugin->destroy(h.plugin);
        h.plugin = nullptr;
        h.error = "plug-in init failed";
        return false;
    }
    auto ext = [&](const char* name) { return h.plugin->get_extension(h.plugin, name); };
    h.params = static_cast<const clap_plugin_params*>(ext(CLAP_EXT_PARAMS));
    h.state = static_cast<const clap_plugin_state*>(ext(CLAP_EXT_STATE));
    h.ports = static_cast<const clap_plugin_audio_ports*>(ext(CLAP_EXT_AUDIO_PORTS));
    h.latency = static_cast<const clap_plugin_latency*>(ext(CLAP_EXT_LATENCY));
    h.cap = static_cast<const clap_plugin_configurable_audio_ports*>(ext(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS));
    h.gui = static_cast<const clap_plugin_gui*>(ext(CLAP_EXT_GUI));
    h.timer = static_cast<const clap_plugin_timer_support*>(ext(CLAP_EXT_TIMER_SUPPORT));
    if (!h.cap)
        h.cap = static_cast<const clap_plugin_configurable_audio_ports*>(
            ext(CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT));
    return true;
}

void close(Host& h) {
    if (h.plugin) {
        if (h.active) deactivate(h);
        pumpMain(h);
        h.plugin->destroy(h.plugin);
        h.plugin = nullptr;
    }
    if (h.entry) h.entry->deinit();
    h.entry = nullptr;
    h.factory = nullptr;
    if (h.lib) dlclose(h.lib);
    h.lib = nullptr;
}

// ---------------------------------------------------------------------------
// Main thread

void pumpMain(Host& h) {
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
    if (!h.params || !h.params->flush || h.active) return false;
    const clap_input_events il = inputList(in);
    const clap_output_events ol{&h, outPush};
    h.params->flush(h.plugin, &il, &ol);
    return true;
}

clap_output_events outputList(Host& h) { return clap_output_events{&h, outPush}; }

bool activate(Host& h, double rate, uint32_t minFrames, uint32_t maxFrames) {
    if (h.active) return true;
    h.active = h.plugin->activate(h.plugin, rate, minFrames, maxFrames);
    if (!h.active) h.error = "activate failed";
    return h.active;
}

void deactivate(Host& h) {
    if (!h.active) return;
    h.plugin->deactivate(h.plugin);
    h.active = false;
}

// ---------------------------------------------------------------------------
// Audio thread

clap_process_status process(Host& h, const float* const* in, uint32_t inChannels, float* const* out,
                            uint32_t outChannels, uint32_t frames, const EventList& events, int64_t steadyTime) {
    clap_audio_buffer ib{};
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
    pr.transport = nullptr;
    pr.audio_inputs = &ib;
    pr.audio_outputs = &ob;
    pr.audio_inputs_count = inChannels ? 1 : 0;
    pr.audio_outputs_count = outChannels ? 1 : 0;
    pr.in_events = &il;
    pr.out_events = &ol;
    return h.plugin->process(h.plugin, &pr);
}

// ---------------------------------------------------------------------------
// State streams

namespace {

struct OStream {
    std::string* data;
    size_t chunk;
    int64_t failAfter;
};

int64_t osWrite(const clap_ostream* s, const void* buf, uint64_t size) {
    auto& o = *static_cast<OStream*>(s->ctx);
    uint64_t n = std::min<uint64_t>(size, o.chunk);
    if (o.failAfter >= 0) {
        const auto room = static_cast<uint64_t>(std::max<int64_t>(0, o.failAfter - int64_t(o.data->size())));
        if (room == 0) return -1;
        n = std::min(n, room);
    }
    o.data->append(static_cast<const char*>(buf), n);
    return static_cast<int64_t>(n);
}

struct IStream {
    const std::string* data;
    size_t pos;
    size_t chunk;
};

int64_t isRead(const clap_istream* s, void* buf, uint64_t size) {
    auto& i = *static_cast<IStream*>(s->ctx);
    const uint64_t n = std::min<uint64_t>({size, i.chunk, i.data->size() - i.pos});
    std::memcpy(buf, i.data->data() + i.pos, n);
    i.pos += n;
    return static_cast<int64_t>(n);
}

}  // namespace

bool saveState(Host& h, std::string& out, size_t chunk, int64_t failAfter) {
    if (!h.state) return false;
    out.clear();
    OStream o{&out, std::max<size_t>(chunk, 1), failAfter};
    const clap_ostream s{&o, osWrite};
    return h.state->save(h.plugin, &s);
}

bool loadState(Host& h, const std::string& in, size_t chunk) {
    if (!h.state) return false;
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
        if (h.params->get_info(h.plugin, i, &info)) v.push_back(info);
    }
    return v;
}

bool paramValue(Host& h, clap_id id, double& v) { return h.params && h.params->get_value(h.plugin, id, &v); }

std::string valueText(Host& h, clap_id id, double v) {
    char buf[256] = {};
    if (!h.params || !h.params->value_to_text(h.plugin, id, v, buf, sizeof buf)) return std::string();
    buf[sizeof buf - 1] = 0;
    return buf;
}

bool findParam(Host& h, const std::string& key, clap_param_info& info) {
    const std::vector<clap_param_info> all = paramInfos(h);
    if (!key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const unsigned long i = std::strtoul(key.c_str(), nullptr, 10);
        if (i >= all.size()) return false;
        info = all[i];
        return true;
    }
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
    int found = 0;
    for (const auto& p : all)
        if (!key.empty() && !strncasecmp(key.c_str(), p.name, key.size())) {
            info = p;
            ++found;
        }
    return found == 1;
}

uint32_t portChannels(Host& h, bool input) {
    if (!h.ports || h.ports->count(h.plugin, input) == 0) return 0;
    clap_audio_port_info info{};
    if (!h.ports->get(h.plugin, 0, input, &info)) return 0;
    return info.channel_count;
}

// ---------------------------------------------------------------------------
// Offline rendering

bool render(Host& h, double rate, uint32_t block, const std::vector<float>& input, uint32_t inChannels,
            std::vector<float>& output, uint32_t& outChannels, const EventList& events) {
    if (block == 0 || inChannels == 0) {
        h.error = "block size and channel count must be positive";
        return false;
    }
    const uint32_t portIn = portChannels(h, true);
    outChannels = portChannels(h, false);
    if (outChannels == 0) {
        h.error = "the plug-in has no audio output";
        return false;
    }
    const size_t frames = input.size() / inChannels;
    output.assign(frames * outChannels, 0.0f);
    if (!activate(h, rate, 1, block)) return false;

    std::vector<std::vector<float>> ib(portIn, std::vector<float>(block)), ob(outChannels, std::vector<float>(block));
    std::vector<const float*> ip(portIn);
    std::vector<float*> op(outChannels);
    for (uint32_t c = 0; c < portIn; ++c) ip[c] = ib[c].data();
    for (uint32_t c = 0; c < outChannels; ++c) op[c] = ob[c].data();

    bool done = false;
    std::thread audio([&] {
        h.processing = h.plugin->start_processing(h.plugin);
        const EventList none;
        for (size_t pos = 0; pos < frames; pos += block) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(block, frames - pos));
            // Input port channel c takes file channel c, or the last one the file has.
            for (uint32_t c = 0; c < portIn; ++c) {
                const uint32_t src = std::min(c, inChannels - 1);
                for (uint32_t i = 0; i < n; ++i) ib[c][i] = input[(pos + i) * inChannels + src];
            }
            process(h, ip.data(), portIn, op.data(), outChannels, n, pos == 0 ? events : none,
                    static_cast<int64_t>(pos));
            for (uint32_t c = 0; c < outChannels; ++c)
                for (uint32_t i = 0; i < n; ++i) output[(pos + i) * outChannels + c] = ob[c][i];
        }
        if (h.processing) h.plugin->stop_processing(h.plugin);
        h.processing = false;
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            done = true;
        }
        h.wake.notify_all();
    });
    for (;;) {
        bool finished;
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            h.wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return done || h.callbackPending; });
            finished = done;
        }
        pumpMain(h);
        if (finished) break;
    }
    audio.join();
    pumpMain(h);
    deactivate(h);
    pumpMain(h);
    return true;
}

// ---------------------------------------------------------------------------
// Sound files

bool readAudio(const std::string& path, std::vector<float>& data, uint32_t& channels, double& rate,
               std::string& error) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    channels = static_cast<uint32_t>(info.channels);
    rate = info.samplerate;
    data.assign(static_cast<size_t>(info.frames) * channels, 0.0f);
    const sf_count_t got = sf_readf_float(f, data.data(), info.frames);
    data.resize(static_cast<size_t>(got) * channels);
    sf_close(f);
    return true;
}

bool writeAudio(const std::string& path, const std::vector<float>& data, uint32_t channels, double rate,
                std::string& error) {
    SF_INFO info{};
    info.channels = static_cast<int>(channels);
    info.samplerate = static_cast<int>(rate);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    const auto frames = static_cast<sf_count_t>(data.size() / channels);
    const sf_count_t put = sf_writef_float(f, data.data(), frames);
    sf_close(f);
    if (put != frames) {
        error = path + ": short write";
        return false;
    }
    return true;
}

}  // namespace zvh
