// The saved state: one "key=value" line per parameter (keys 0..22) and the
// learned input peak (key 999), each ended by a line feed. Numbers are read
// and written in the "C" locale whatever locale the host has set, so that a
// project moves between machines unchanged.

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <locale.h>
#include <string>

#include "plugin.h"

namespace {

constexpr size_t kMaxState = 65536;  // longest text accepted by a load (bytes)
constexpr int kPeakKey = 999;

// strtod as in the "C" locale.
double readNumber(const char* s) {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return c ? strtod_l(s, nullptr, c) : std::strtod(s, nullptr);
}

// Appends "key=%.17g\n"; 17 significant digits read back bit for bit.
char* putLine(char* at, char* end, int key, double v) {
    at = std::to_chars(at, end, key).ptr;
    *at++ = '=';
    at = std::to_chars(at, end, v, std::chars_format::general, 17).ptr;
    *at++ = '\n';
    return at;
}

}  // namespace

// [main-thread]
bool st_save(const clap_plugin* plugin, const clap_ostream* stream) {
    Plugin* p = toPlugin(plugin);
    if (!stream || !stream->write) return false;
    // 24 lines of at most 30 bytes.
    char buf[1024];
    char* const end = buf + sizeof buf;
    char* at = buf;
    for (int i = 0; i < N_PARAMS; ++i) at = putLine(at, end, i, p->params[i].load());
    at = putLine(at, end, kPeakKey, p->learnedPeak.load());

    const char* out = buf;
    while (out < at) {
        const auto left = static_cast<uint64_t>(at - out);
        const int64_t w = stream->write(stream, out, left);
        if (w <= 0) return false;
        out += static_cast<uint64_t>(w) < left ? w : static_cast<int64_t>(left);
    }
    return true;
}

static bool loadText(Plugin* p, const clap_istream* stream);

// [main-thread] Accepts any text up to 65536 bytes: lines in any order, the
// last of repeated keys wins, missing keys take their defaults, junk lines and
// non-finite values are skipped. Only a longer text or a failed read fails,
// changing nothing; so does running out of memory, which puts the values back.
bool st_load(const clap_plugin* plugin, const clap_istream* stream) {
    Plugin* p = toPlugin(plugin);
    if (!stream || !stream->read) return false;
    double before[N_PARAMS];
    for (int i = 0; i < N_PARAMS; ++i) before[i] = p->params[i].load();
    const double peakBefore = p->learnedPeak.load();
    try {
        return loadText(p, stream);
    } catch (...) {
        for (int i = 0; i < N_PARAMS; ++i) p->params[i].exchange(before[i]);
        p->learnedPeak.exchange(peakBefore);
        return false;
    }
}

static bool loadText(Plugin* p, const clap_istream* stream) {

    // The whole text arrives before anything changes: a failed read (the
    // host's storage broke) keeps the user's settings and reports it.
    std::string text;
    char chunk[256];
    for (;;) {
        const int64_t r = stream->read(stream, chunk, sizeof chunk);
        if (r < 0) return false;
        if (r == 0) break;
        text.append(chunk, r < int64_t(sizeof chunk) ? size_t(r) : sizeof chunk);
        if (text.size() > kMaxState) return false;
    }

    double before[N_PARAMS];
    for (int i = 0; i < N_PARAMS; ++i) before[i] = p->params[i].load();
    p->learnedPeak.exchange(0.0);
    bool seen[N_PARAMS] = {};

    std::string keyText, valueText;
    const char* const all = text.data();
    size_t start = 0;
    while (start < text.size()) {
        const auto* nl = static_cast<const char*>(std::memchr(all + start, '\n', text.size() - start));
        const size_t eol = nl ? size_t(nl - all) : text.size();
        const auto* eq = static_cast<const char*>(std::memchr(all + start, '=', eol - start));
        if (eq) {
            const size_t e = size_t(eq - all);
            keyText.assign(text, start, e - start);
            valueText.assign(text, e + 1, eol - e - 1);
            // The key is a 32-bit int: strtol's long wraps modulo 2^32.
            const auto key = static_cast<int32_t>(std::strtol(keyText.c_str(), nullptr, 10));
            const double v = readNumber(valueText.c_str());
            if (key == kPeakKey) {
                p->learnedPeak.exchange(std::isfinite(v) && v > 0 ? (v < 1000 ? v : 1000.0) : 0.0);
            } else if (key >= 0 && key < N_PARAMS && std::isfinite(v)) {
                const ParamDesc& d = PD[key];
                p->params[key].exchange(v >= d.max ? d.max : v <= d.min ? d.min : v);
                seen[key] = true;
            }
        }
        start = eol + 1;
    }

    // States from before the input reference existed keep the fixed 0 dBFS one.
    for (int i = 0; i < N_PARAMS; ++i)
        if (!seen[i]) p->params[i].exchange(i == P_REF ? 1.0 : PD[i].def);
    p->dirty.exchange(true);

    // A new oversampling factor is built from the main-thread callback.
    if (p->active.load() && desiredOs(p->params) != p->curOs.load()) ask_main(p);

    // Hosts refresh their parameter displays and automation lanes on rescan.
    bool changed = false;
    for (int i = 0; i < N_PARAMS; ++i) changed |= p->params[i].load() != before[i];
    if (changed && p->host && p->host->get_extension) {
        const auto* hp = static_cast<const clap_host_params*>(p->host->get_extension(p->host, CLAP_EXT_PARAMS));
        if (hp && hp->rescan) hp->rescan(p->host, CLAP_PARAM_RESCAN_VALUES);
    }
    return true;
}

const clap_plugin_state EXT_STATE = {st_save, st_load};
