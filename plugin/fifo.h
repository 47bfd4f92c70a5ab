// First-in first-out queue on a ring of reused storage: pop_front never
// frees, so the audio thread can drain it without touching the allocator.
// Only push_back allocates, when the ring is full (it then doubles).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

template <class T>
struct Fifo {
    std::vector<T> ring;
    std::size_t head = 0;   // slot of the oldest record
    std::size_t count = 0;  // records held

    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    T& front() { return ring[head]; }
    const T& front() const { return ring[head]; }
    void push_back(const T& v) {
        if (count == ring.size()) {
            // Oldest first into a ring twice the size.
            std::vector<T> grown(ring.empty() ? 16 : 2 * ring.size());
            for (std::size_t k = 0; k < count; ++k) grown[k] = ring[(head + k) % ring.size()];
            ring.swap(grown);
            head = 0;
        }
        ring[(head + count) % ring.size()] = v;
        ++count;
    }
    void pop_front() {
        head = head + 1 == ring.size() ? 0 : head + 1;
        --count;
    }
};
