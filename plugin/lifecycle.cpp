// The instance over its life: activation, deactivation, destruction, the
// main-thread callback, the oversampling worker and the audio thread's
// hand-over of rebuilt amplifier pairs.
//
// Ownership: amp[0], amp[1] and protoAmp belong to the instance; a node in
// pending belongs to the slot, the node in staged to the audio thread until
// the swap, nodes on retired to the main thread. The audio thread neither
// builds nor frees an amplifier: it exchanges pointers.

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "amp.h"
#include "cache.h"
#include "plugin.h"
#include "gui.h"
#include "vhx.h"

void CoreDelete::operator()(zv::Core* c) const noexcept { delete c; }

void freeAmp(zv::Amp* a) { delete a; }

void freePair(AmpPair* n) {
    if (!n) return;
    freeAmp(n->live);
    freeAmp(n->spare);
    delete n;
}

// Frees a whole stack taken from Plugin::retired.
static void freeList(AmpPair* n) {
    while (n) {
        AmpPair* next = n->next;
        freePair(n);
        n = next;
    }
}

// Highest sample rate accepted by activate (Hz) and the longest block whose
// work buffers activate allocates up front.
constexpr double kMaxRate = 1536000.0;
constexpr uint32_t kMaxPrealloc = 1u << 16;

static void freeAmps(Plugin* p) {
    freeAmp(p->amp[0]);
    freeAmp(p->amp[1]);
    freeAmp(p->protoAmp);
    p->amp[0] = p->amp[1] = p->protoAmp = nullptr;
}

// 3 ms in samples at the base rate, at least one.
static int32_t swapFadeLen(double rate) {
    const long n = std::lround(0.003 * rate);
    return n > 1 ? static_cast<int32_t>(n) : 1;
}

// [audio-thread] Pushes one node on the retired stack. Only the audio thread
// pushes and the main thread only takes the whole stack, so a head read here
// cannot be freed and reused under the pusher.
static void pushRetired(Plugin* p, AmpPair* n) {
    n->next = p->retired.load();
    while (!p->retired.compare_exchange_weak(n->next, n)) {
    }
}

// [thread-safe] The wake flag keeps the semaphore at one post at most: only
// the caller that raises the flag posts, and the worker lowers it after each
// wake, before it looks at what to do.
static void postWake(Plugin* p) {
    if (!p->wakePosted.exchange(true)) p->workerWake.release();
}

void wakeWorker(Plugin* p) {
    if (p->active.load() && desiredOs(p->params) != p->curOs.load() && !p->workerBusy.exchange(true))
        p->buildReq.store(true);
    postWake(p);
}

// [worker thread] Lives from activate to deactivate. Hosts differ in whether
// and when they serve request_callback, so builds start here, woken from any
// thread, and pairs retired by the audio thread are freed here too.
static void workerLoop(Plugin* p) {
    for (;;) {
        p->workerWake.acquire();
        p->wakePosted.exchange(false);
        if (p->workerQuit.load()) return;
        freeList(p->retired.exchange(nullptr));
        if (p->buildReq.exchange(false)) {
            const int f = desiredOs(p->params);
            if (f == p->curOs.load())
                p->workerBusy.exchange(false);  // the parameter came back meanwhile
            else
                workerJob(p, p->sampleRate, f);
        }
    }
}

// [main-thread] The worker thread never takes workerMutex, so joining under it
// cannot deadlock.
void Plugin::joinWorker() {
    std::lock_guard<std::mutex> lock(workerMutex);
    workerCancel.exchange(true);  // the build polls it while settling
    workerQuit.exchange(true);
    postWake(this);
    if (worker.joinable()) worker.join();
    workerQuit.exchange(false);
    workerCancel.exchange(false);
    buildReq.exchange(false);
    workerBusy.exchange(false);
    freePair(pending.exchange(nullptr));
    freeList(retired.exchange(nullptr));
    freePair(staged);
    staged = nullptr;
    switchFade = false;
    fadeLen = fadePos = fadeDir = fadeHold = 0;
}

// [main-thread & !active] Builds (or copies from the process-wide cache) the
// prototype and both channel amplifiers on this thread, in its own
// floating-point mode. An allocation failure propagates.
bool pl_activate(const clap_plugin* plugin, double sample_rate, uint32_t, uint32_t max_frames) {
    Plugin* p = toPlugin(plugin);
    // Rates no host means: not finite, not positive, or above 1.536 MHz
    // (8 times 192 kHz), where the settling alone would take minutes.
    if (!(sample_rate > 0.0 && sample_rate <= kMaxRate)) return false;
    p->joinWorker();
    const int f = desiredOs(p->params);
    freeAmps(p);
    // Nothing half made: every allocation first, then the instance changes.
    std::unique_ptr<zv::Amp> proto, a0, a1;
    std::vector<float> bl, br;
    try {
        proto.reset(zv::newAmp(sample_rate, f, nullptr));
        a0 = std::make_unique<zv::Amp>(*proto);
        a1 = std::make_unique<zv::Amp>(*proto);
        // Room for the announced maximum block plus a margin. A host that
        // announces more than kMaxPrealloc frames gets larger buffers only
        // when such a block comes.
        const size_t n = static_cast<size_t>(std::min<uint32_t>(max_frames, kMaxPrealloc)) + 16;
        bl.assign(n, 0.0f);
        br.assign(n, 0.0f);
        std::lock_guard<std::mutex> lock(p->workerMutex);
        p->worker = std::thread(workerLoop, p);
    } catch (...) {
        return false;
    }
    p->sampleRate = sample_rate;
    p->protoAmp = proto.release();
    p->amp[0] = a0.release();
    p->amp[1] = a1.release();
    p->curOs.exchange(f);
    p->dirty.exchange(true);
    p->outSame = true;
    p->amp1Stale = true;
    p->ring[0] = LatencyRing{};
    p->ring[1] = LatencyRing{};
    p->silentSamples = 0;
    p->idle.exchange(false);
    p->resetPending.exchange(true);
    p->lastProcessEnd = 0;
    p->lastSteadyEnd = -1;
    p->bufL.swap(bl);
    p->bufR.swap(br);
    p->active.exchange(true);
    return true;
}

// [main-thread & active]
void pl_deactivate(const clap_plugin* plugin) {
    Plugin* p = toPlugin(plugin);
    p->active.exchange(false);
    p->joinWorker();
    freeAmps(p);
}

// [main-thread] Frees the pairs the audio thread has retired and wakes the
// worker, which builds when the oversampling parameter asks for another
// factor. The editor calls it directly too, holding guiMutex.
void pl_main(const clap_plugin* plugin) {
    Plugin* p = toPlugin(plugin);
    p->mainRequested.exchange(false);
    freeList(p->retired.exchange(nullptr));
    wakeWorker(p);
}

// [worker thread] Settling a new prototype can take long; a raised
// workerCancel ends it and nothing is posted. workerBusy stays set after a
// post: the audio thread clears it when it takes the node.
void workerJob(Plugin* p, double rate, int factor) {
    const FtzScope ftz;
    std::unique_ptr<zv::Amp> live;
    AmpPair* n = nullptr;
    try {
        live.reset(zv::newAmp(rate, factor, &p->workerCancel));
        if (!live) {
            p->workerBusy.exchange(false);
            return;
        }
        n = new AmpPair;
        n->live = live.release();
        n->spare = new zv::Amp(*n->live);
        // An older node that nobody took is displaced and freed here.
        freePair(p->pending.exchange(n));
    } catch (...) {
        freePair(n);
        p->workerBusy.exchange(false);
    }
}

// [audio-thread] Pick-up and swap at the start of a block.
void handOver(Plugin* p) {
    // A pair is taken only while no fade runs: starting the fade-out at full
    // gain in the middle of a switch mute or a fade-in would click.
    if (!p->staged && !p->switchFade && p->fadeDir == 0) {
        AmpPair* n = p->pending.exchange(nullptr);
        if (n) {
            if (n->live->os == desiredOs(p->params)) {
                p->staged = n;
                p->fadeLen = swapFadeLen(p->sampleRate);
                p->fadePos = 0;
                p->fadeDir = -1;
                p->fadeHold = 0;
                // Idle output is silent already: no fade-out to wait for.
                if (p->idle.load()) p->fadePos = p->fadeLen;
            } else {
                // The parameter moved on meanwhile: the main thread frees the
                // node and builds for the factor wanted now.
                pushRetired(p, n);
                p->workerBusy.exchange(false);
                ask_main(p);
            }
        }
    }
    if (!p->staged) return;
    // A restart cancels the fade-out (fadeDir back at 0): nothing to wait for.
    const bool fadedOut = p->fadeDir >= 0 || p->fadePos >= p->fadeLen;
    if (!p->resetPending.load() && !fadedOut) return;

    AmpPair* n = p->staged;
    p->staged = nullptr;
    std::swap(p->amp[0], n->live);
    std::swap(p->protoAmp, n->spare);
    pushRetired(p, n);
    p->curOs.exchange(p->amp[0]->os);
    p->outSame = true;
    p->amp1Stale = true;
    p->dirty.exchange(true);  // the current parameters reach the new amplifier in this block
    p->silentSamples = 0;
    p->ring[0] = LatencyRing{};
    p->ring[1] = LatencyRing{};
    p->workerBusy.exchange(false);
    p->fadeLen = swapFadeLen(p->sampleRate);
    p->fadeHold = 0;
    p->fadePos = 0;
    // While idle nothing is heard, so the next note starts at full gain.
    p->fadeDir = p->idle.load() ? 0 : +1;
    ask_main(p);  // the main thread frees the replaced amplifiers
}

// Editor teardown at destruction: closes an editor that is still open (no
// gesture end is sent), then synchronises, unregisters and closes the
// plug-in's own X connection.
static void closeEditor(Plugin* p) {
    const vhx::Guard guard;
    std::lock_guard<std::recursive_mutex> lock(p->guiMutex);
    dropEditor(p);
    if (Display* d = p->display) {
        // cairo's own requests go out before the sync, so that errors they
        // cause arrive while the connection is still registered.
        zvgui::finishDisplay(d);
        XSync(d, False);
        {
            vhx::Reg& r = vhx::reg();
            std::lock_guard<std::mutex> rl(r.mutex);
            r.displays.erase(d);
        }
        XCloseDisplay(d);
        p->display = nullptr;
    }
}

// [main-thread & !active]
void pl_destroy(const clap_plugin* plugin) {
    Plugin* p = toPlugin(plugin);
    p->joinWorker();
    p->plotCancel.exchange(true);
    if (p->plotThread.joinable()) p->plotThread.join();
    stopEditorFeed(p);
    closeEditor(p);
    freeAmps(p);
    p->plotCoreNew.reset();
    p->plotCore.reset();
    delete p;
    instanceGone();
}
