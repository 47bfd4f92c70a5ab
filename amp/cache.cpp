#include "cache.h"

#include <map>
#include <memory>
#include <utility>

namespace zv {

std::mutex g_protoM;

Amp* newAmp(double rate, int os, const std::atomic<bool>* cancel) {
    // Keys compared exactly, as passed; entries are never removed or replaced.
    static std::map<std::pair<double, int>, std::unique_ptr<Amp>> cache;
    const std::pair<double, int> key(rate, os);
    {
        std::lock_guard<std::mutex> lock(g_protoM);
        const auto it = cache.find(key);
        if (it != cache.end() && it->second) return new Amp(*it->second);
    }

    auto candidate = std::make_unique<Amp>();
    candidate->init(rate, os, Parts{}, Setting{}, cancel);
    if (cancel != nullptr && cancel->load()) return nullptr;

    // The first prototype stored for a key wins; a later candidate is freed.
    std::lock_guard<std::mutex> lock(g_protoM);
    std::unique_ptr<Amp>& slot = cache[key];
    if (!slot) slot = std::move(candidate);
    return new Amp(*slot);
}

}  // namespace zv
