// Replaces the global operator new/delete of a test executable with versions
// that count allocations and frees while armed, to prove that a real-time
// path allocates and frees nothing. Include in exactly one source file per
// executable.
#pragma once

// The counting operator new/delete below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gCountNew{false};
std::atomic<long> gNewCount{0};
std::atomic<long> gDeleteCount{0};

inline void countDelete(void* p) {
    if (p && gCountNew.load(std::memory_order_relaxed)) gDeleteCount.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void* operator new(std::size_t n) {
    if (gCountNew.load(std::memory_order_relaxed)) gNewCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    countDelete(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
