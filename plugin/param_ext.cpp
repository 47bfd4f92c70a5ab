// The parameters towards the host: information and text conversion, the
// host's value events, the editor's queued gestures and values, and the
// one-shot request for a main-thread callback.

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin.h"

static_assert(sizeof(clap_event_param_value) == 56 && sizeof(clap_event_param_gesture) == 20,
              "CLAP event layout");

// [main-thread]
uint32_t par_count(const clap_plugin*) { return N_PARAMS; }

// [main-thread]
bool par_info(const clap_plugin*, uint32_t index, clap_param_info* info) {
    if (index >= N_PARAMS || !info) return false;
    const ParamDesc& d = PD[index];
    std::memset(info, 0, sizeof *info);
    info->id = index;
    const clap_param_info_flags automatable = CLAP_PARAM_IS_AUTOMATABLE;
    info->flags = d.valueNames ? automatable | CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_ENUM : automatable;
    info->cookie = nullptr;
    std::snprintf(info->name, sizeof info->name, "%s", d.name);
    std::snprintf(info->module, sizeof info->module, "%s", "ZV 350VQ");
    info->min_value = d.min;
    info->max_value = d.max;
    info->default_value = d.def;
    return true;
}

// [main-thread]
bool par_value(const clap_plugin* plugin, clap_id index, double* out) {
    if (index >= N_PARAMS || !out) return false;
    *out = toPlugin(plugin)->params[index].load();
    return true;
}

// [main-thread]
bool par_v2t(const clap_plugin*, clap_id index, double value, char* buffer, uint32_t size) {
    if (index >= N_PARAMS || (!buffer && size > 0)) return false;
    const ParamDesc& d = PD[index];
    if (d.valueNames) {
        // Clamped before rounding, so that huge values name the last entry.
        const double last = d.count - 1;
        const double c = value >= 0 ? (value < last ? value : last) : 0.0;
        std::snprintf(buffer, size, "%s", d.valueNames[std::lround(c)]);
    } else if (index == P_OUTDB) {
        std::snprintf(buffer, size, "%+.1f dB", value);
    } else if (index == P_LEVEL) {
        // mV peak to V RMS, relative to 0.7745966692 V (0 dBu). The dBu figure
        // is that of the whole millivolts shown, so the text reads back to
        // itself. At or below 1e-6 mV (and for NaN) the logarithm takes the
        // ratio of 1e-6 mV.
        char mv[64];
        std::snprintf(mv, sizeof mv, "%.0f", value);
        const double shown = std::strtod(mv, nullptr);
        const double lin = shown > 1e-6 ? shown / 1000 / 1.4142135623730951 / 0.7745966692 : 9.128709292241653e-10;
        std::snprintf(buffer, size, "%s mV (%+.1f dBu)", mv, 20 * std::log10(lin));
    } else {
        std::snprintf(buffer, size, "%.1f", value);
    }
    return true;
}

namespace {

// Letters compared without regard to case (ASCII).
bool sameLetters(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The text with leading and trailing blanks cut off, as [begin, end).
void trimmed(const char* text, const char*& b, const char*& e) {
    b = text;
    while (*b && std::isspace(static_cast<unsigned char>(*b))) ++b;
    e = b + std::strlen(b);
    while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
}

// The value name a text stands for, or -1: a name that begins the text (as
// every text par_v2t writes does; the longest such name), else the one name
// that the text begins, whatever the letter case.
int32_t nameIndex(const ParamDesc& d, const char* b, const char* e) {
    const size_t len = static_cast<size_t>(e - b);
    int32_t best = -1;
    size_t bestLen = 0;
    for (int32_t i = 0; i < d.count; ++i) {
        const size_t n = std::strlen(d.valueNames[i]);
        if (n <= len && n > bestLen && sameLetters(b, d.valueNames[i], n)) {
            best = i;
            bestLen = n;
        }
    }
    if (best >= 0 || len == 0) return best;
    for (int32_t i = 0; i < d.count; ++i) {
        if (std::strlen(d.valueNames[i]) > len && sameLetters(b, d.valueNames[i], len)) {
            if (best >= 0) return -1;  // a prefix of two names names neither
            best = i;
        }
    }
    return best;
}

}  // namespace

// [main-thread] A text that is just a number gives that number; a value name
// (see nameIndex) gives its index; otherwise the text's leading number. A
// text with none of these, or a number that is not finite, is refused. Not
// clamped.
bool par_t2v(const clap_plugin*, clap_id index, const char* text, double* out) {
    if (index >= N_PARAMS || !text || !out) return false;
    const ParamDesc& d = PD[index];
    const char *b, *e;
    trimmed(text, b, e);
    char* end = nullptr;
    const double v = std::strtod(b, &end);
    const bool number = end != b && std::isfinite(v);
    if (number && end == e) {
        *out = v;
        return true;
    }
    const int32_t named = d.valueNames ? nameIndex(d, b, e) : -1;
    if (named >= 0) {
        *out = named;
        return true;
    }
    if (!number) return false;
    *out = v;
    return true;
}

// [active ? audio-thread : main-thread] Host events first, then the editor's queue.
void par_flush(const clap_plugin* plugin, const clap_input_events* in_events, const clap_output_events* out_events) {
    Plugin* p = toPlugin(plugin);
    apply_events(p, in_events);
    emit_gui(p, out_events);
    if (p->active.load() && desiredOs(p->params) != p->curOs.load()) ask_main(p);
}

const clap_plugin_params EXT_PARAMS = {par_count, par_info, par_value, par_v2t, par_t2v, par_flush};

// Parameter value events into params, clamped to their rows; NaN ends at the
// maximum. Times, cookies, note ids, ports, channels and keys are ignored, so
// every event of a block acts at its start.
void apply_events(Plugin* p, const clap_input_events* in_events) {
    if (!in_events) return;
    const uint32_t n = in_events->size(in_events);
    for (uint32_t i = 0; i < n; ++i) {
        const clap_event_header* h = in_events->get(in_events, i);
        if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE ||
            h->size < sizeof(clap_event_param_value))
            continue;
        const auto* ev = reinterpret_cast<const clap_event_param_value*>(h);
        if (ev->param_id >= N_PARAMS) continue;
        const ParamDesc& d = PD[ev->param_id];
        double v = ev->value < d.max ? ev->value : d.max;
        v = v > d.min ? v : d.min;
        p->params[ev->param_id].exchange(v);
        p->dirty.exchange(true);
    }
}

// Drains the editor's queue into host events, oldest first. A null list, or an
// event the host refuses, loses the records. The queue keeps its storage, so
// the audio thread frees nothing here.
void emit_gui(Plugin* p, const clap_output_events* out_events) {
    std::lock_guard<std::mutex> lock(p->guiEvMutex);
    for (const Plugin::GuiEv& e : p->guiEvents) {
        if (!out_events) continue;
        if (e.kind == 0) {
            clap_event_param_value ev{};
            ev.header.size = sizeof ev;
            ev.header.time = 0;
            ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
            ev.header.type = CLAP_EVENT_PARAM_VALUE;
            ev.header.flags = 0;
            ev.param_id = static_cast<clap_id>(e.param);
            ev.cookie = nullptr;
            ev.note_id = -1;
            ev.port_index = -1;
            ev.channel = -1;
            ev.key = -1;
            ev.value = e.value;
            out_events->try_push(out_events, &ev.header);
        } else {
            clap_event_param_gesture ev{};
            ev.header.size = sizeof ev;
            ev.header.time = 0;
            ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
            ev.header.type = e.kind == 1 ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END;
            ev.header.flags = 0;
            ev.param_id = static_cast<clap_id>(e.param);
            out_events->try_push(out_events, &ev.header);
        }
    }
    p->guiEvents.clear();
}

// Wakes the worker, which builds and frees whether or not the host serves
// the request; at most one host request outstanding: pl_main clears the flag.
void ask_main(Plugin* p) {
    wakeWorker(p);
    if (!p->mainRequested.exchange(true) && p->host && p->host->request_callback)
        p->host->request_callback(p->host);
}
