// Process-wide cache of settled amplifier prototypes, one per (host rate,
// oversampling factor), shared by every plug-in instance.
#pragma once

#include <atomic>
#include <mutex>

#include "amp.h"

namespace zv {

// Guards the prototype map: every lookup, insertion and copy of a prototype.
// Never held together with another lock, and never while a candidate settles.
extern std::mutex g_protoM;

// A new heap amplifier (caller owns it, release with delete): a copy of the
// settled prototype for (rate, os) in the default setting. On a miss the
// prototype is built and settled first, outside the lock (slow); null when
// cancel is not null and reads true after that build, and nothing is stored.
// Any thread. Throws only what allocation and locking throw.
Amp* newAmp(double rate, int os, const std::atomic<bool>* cancel);

// Frees every cached prototype. The cache outlives the runtime's static
// destructors; call this only when no thread can be in newAmp, such as when
// the shared object is unloaded with no instance left.
void dropCache();

}  // namespace zv
