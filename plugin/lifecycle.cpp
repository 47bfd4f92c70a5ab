// The instance over its life: activation, deactivation, destruction, the
// main-thread callback and the ownership of the amplifiers and of the nodes
// that carry rebuilt pairs between threads.
//
// Amplifiers are not built yet: an active instance runs without them, and
// processing answers with silence.

#include "amp.h"
#include "plugin.h"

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

static void freeAmps(Plugin* p) {
    freeAmp(p->amp[0]);
    freeAmp(p->amp[1]);
    freeAmp(p->protoAmp);
    p->amp[0] = p->amp[1] = p->protoAmp = nullptr;
}

// [main-thread] The worker thread never takes workerMutex, so joining under it
// cannot deadlock.
void Plugin::joinWorker() {
    std::lock_guard<std::mutex> lock(workerMutex);
    workerCancel.exchange(true);
    if (worker.joinable()) worker.join();
    workerCancel.exchange(false);
    workerBusy.exchange(false);
    freePair(pending.exchange(nullptr));
    freeList(retired.exchange(nullptr));
    freePair(staged);
    staged = nullptr;
    switchFade = false;
    fadeLen = fadePos = fadeDir = fadeHold = 0;
}

// [main-thread & !active]
bool pl_activate(const clap_plugin* plugin, double sample_rate, uint32_t, uint32_t max_frames) {
    Plugin* p = toPlugin(plugin);
    p->joinWorker();
    p->sampleRate = sample_rate;
    const int f = desiredOs(p->params);
    freeAmps(p);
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
    // Room for the announced maximum block plus a margin (32-bit sum).
    const uint32_t n = max_frames + 16u;
    p->bufL.assign(n, 0.0f);
    p->bufR.assign(n, 0.0f);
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

// [main-thread] Frees the pairs the audio thread has retired.
void pl_main(const clap_plugin* plugin) {
    Plugin* p = toPlugin(plugin);
    p->mainRequested.exchange(false);
    freeList(p->retired.exchange(nullptr));
}

// [main-thread & !active]
void pl_destroy(const clap_plugin* plugin) {
    Plugin* p = toPlugin(plugin);
    p->joinWorker();
    p->plotCancel.exchange(true);
    if (p->plotThread.joinable()) p->plotThread.join();
    if (p->timerId != CLAP_INVALID_ID && p->host && p->host->get_extension) {
        const auto* ts =
            static_cast<const clap_host_timer_support*>(p->host->get_extension(p->host, CLAP_EXT_TIMER_SUPPORT));
        if (ts && ts->unregister_timer) {
            ts->unregister_timer(p->host, p->timerId);
            p->timerId = CLAP_INVALID_ID;
        }
    }
    freeAmps(p);
    p->plotCoreNew.reset();
    p->plotCore.reset();
    delete p;
}
