#include "cache.h"

#include <map>
#include <memory>
#include <utility>

namespace zv {

std::mutex g_protoM;

namespace {

using Map = std::map<std::pair<double, int>, std::unique_ptr<Amp>>;

// On the heap and never destroyed by the runtime: a host may destroy its last
// instance from a static destructor of its own, after ours have run.
// dropCache frees it when the caller knows nobody uses it any more.
Map*& cacheMap() {
    static Map* m = new Map;
    return m;
}

}  // namespace

void dropCache() {
    std::lock_guard<std::mutex> lock(g_protoM);
    delete cacheMap();
    cacheMap() = nullptr;
}

Amp* newAmp(double rate, int os, const std::atomic<bool>* cancel) {
    // Keys compared exactly, as passed; entries are never removed or replaced.
    const std::pair<double, int> key(rate, os);
    {
        std::lock_guard<std::mutex> lock(g_protoM);
        if (!cacheMap()) cacheMap() = new Map;
        const auto it = cacheMap()->find(key);
        if (it != cacheMap()->end() && it->second) return new Amp(*it->second);
    }

    auto candidate = std::make_unique<Amp>();
    candidate->init(rate, os, Parts{}, Setting{}, cancel);
    if (cancel != nullptr && cancel->load()) return nullptr;

    // The first prototype stored for a key wins; a later candidate is freed.
    std::lock_guard<std::mutex> lock(g_protoM);
    if (!cacheMap()) cacheMap() = new Map;
    std::unique_ptr<Amp>& slot = (*cacheMap())[key];
    if (!slot) slot = std::move(candidate);
    return new Amp(*slot);
}

}  // namespace zv
