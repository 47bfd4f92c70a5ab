// libFuzzer harness for the state loader: any bytes, handed out in reads of
// varying size, must load without a fault and leave every parameter finite and
// inside its range; a text over 65536 bytes must fail and change nothing; a
// loaded state saves and loads back to the same values and text.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos;
    size_t chunk;
};

int64_t readSome(const clap_istream* s, void* buf, uint64_t n) {
    auto& r = *static_cast<Reader*>(s->ctx);
    size_t k = r.size - r.pos;
    if (k > n) k = n;
    if (k > r.chunk) k = r.chunk;
    std::memcpy(buf, r.data + r.pos, k);
    r.pos += k;
    return static_cast<int64_t>(k);
}

int64_t writeAll(const clap_ostream* s, const void* buf, uint64_t n) {
    static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(buf), n);
    return static_cast<int64_t>(n);
}

const void* noExt(const clap_host*, const char*) { return nullptr; }
void noop(const clap_host*) {}

const clap_host kHost = {CLAP_VERSION, nullptr, "fuzz", "", "", "", noExt, noop, noop, noop};

bool load(const clap_plugin* pl, const uint8_t* data, size_t size, size_t chunk) {
    Reader r{data, size, 0, chunk};
    const clap_istream s{&r, readSome};
    return st_load(pl, &s);
}

std::string save(const clap_plugin* pl) {
    std::string out;
    const clap_ostream s{&out, writeAll};
    if (!st_save(pl, &s)) std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const clap_plugin* pl = FACTORY.create_plugin(&FACTORY, &kHost, DESC.id);
    Plugin* p = toPlugin(pl);
    const std::string fresh = save(pl);
    const size_t chunk = 1 + (size ? data[0] % 300 : 0);
    const bool ok = load(pl, data, size, chunk);
    if (ok != (size <= 65536)) std::abort();
    if (!ok && save(pl) != fresh) std::abort();
    for (int i = 0; i < N_PARAMS; ++i) {
        const double v = p->params[i].load();
        if (!std::isfinite(v) || v < PD[i].min || v > PD[i].max) std::abort();
    }
    const double peak = p->learnedPeak.load();
    if (!(peak >= 0 && peak <= 1000)) std::abort();
    const std::string once = save(pl);
    if (!load(pl, reinterpret_cast<const uint8_t*>(once.data()), once.size(), 7) || save(pl) != once) std::abort();
    pl->destroy(pl);
    return 0;
}
