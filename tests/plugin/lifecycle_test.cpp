// Activation, the main-thread callback and the oversampling worker through
// the built plug-in. The test thread is the host's audio thread while it
// processes and its main thread between blocks; the worker runs beside it.
//
// This file also replaces the global operator new and delete of the test
// executable (the plug-in loaded with dlopen binds to them as well): on a
// thread that has armed them they count allocations and frees, and can
// refuse every allocation. Other threads are not affected.

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>

#include "editor_fixture.h"
#include "process_rig.h"

namespace {
thread_local bool tCount = false;  // count on this thread
thread_local bool tFail = false;   // and refuse every allocation
thread_local long tNews = 0, tFrees = 0;
}  // namespace

void* operator new(std::size_t n) {
    if (tCount) {
        ++tNews;
        if (tFail) throw std::bad_alloc();
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    if (p && tCount) ++tFrees;
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// Counts (and with fail, refuses) the allocations and frees of this thread
// for its lifetime.
struct Counting {
    explicit Counting(bool fail = false) {
        tNews = tFrees = 0;
        tFail = fail;
        tCount = true;
    }
    ~Counting() { tCount = tFail = false; }
};

using Clock = std::chrono::steady_clock;

bool anyNonZero(const std::vector<float>& v) {
    for (float s : v)
        if (s != 0.0f) return true;
    return false;
}

struct WorkerThreads : ProcessTest {
    const size_t block = 64;
    size_t pos = 0;

    // The next block of a steady tone.
    std::vector<float> tone() {
        std::vector<float> x = sine(block, 0.4, 73.0, pos);
        pos += block;
        return x;
    }
    // Waits (without processing, and without serving the main-thread
    // request) until the worker has freed the retired pairs.
    bool waitRetiredFreed() {
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (inst()->retired.load()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Waits (without processing) until the worker has posted its pair.
    bool waitPending() {
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (!inst()->pending.load()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Processes blocks until the audio thread has taken a pair; every block
    // meanwhile carries audio from the old amplifiers.
    bool processUntilStaged() {
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (!inst()->staged) {
            if (Clock::now() > end) return false;
            EXPECT_TRUE(anyNonZero(runMono(tone())));
            EXPECT_EQ(inst()->curOs.load(), 2);
        }
        return true;
    }
    // Asks for a factor through a host event, then serves the request.
    void ask(double osParam) {
        runMono(tone(), events({{P_OS, osParam}}));
        EXPECT_TRUE(inst()->mainRequested.load());
        zvh::pumpMain(h);
        EXPECT_FALSE(inst()->mainRequested.load());
    }
    // The next block of the tone on the left and rightGain times it on the
    // right; the counters are armed only around the process call.
    Chans runCounted(uint32_t inCh, uint32_t outCh, float rightGain = 1.0f, bool fail = false) {
        Chans in{tone()};
        if (inCh == 2) {
            in.push_back(in[0]);
            for (float& v : in[1]) v *= rightGain;
        }
        Chans out(outCh, std::vector<float>(block, 7.0f));
        const float* ip[2] = {in[0].data(), in.back().data()};
        float* op[2] = {out[0].data(), out.back().data()};
        const zvh::EventList none;
        {
            const Counting c(fail);
            zvh::process(h, ip, inCh, op, outCh, static_cast<uint32_t>(block), none, steady);
        }
        steady += static_cast<int64_t>(block);
        return out;
    }
};

// 2x -> 4x while playing: the worker builds, the audio thread fades out
// over 3 ms (144 samples), swaps at the next block start, fades in; the
// replaced pair goes on the retired list, which the worker empties.
TEST_F(WorkerThreads, FactorChangeSwapsAfterTheFadeOut) {
    start(48000, static_cast<uint32_t>(block));
    for (int i = 0; i < 4; ++i) runMono(tone());
    ask(2);
    EXPECT_TRUE(inst()->workerBusy.load());
    ASSERT_TRUE(processUntilStaged());
    EXPECT_EQ(inst()->staged->live->os, 4);
    EXPECT_EQ(inst()->fadeDir, -1);
    EXPECT_EQ(inst()->fadeLen, 144);
    EXPECT_EQ(inst()->fadePos, static_cast<int32_t>(block));
    zv::Amp* const oldLeft = inst()->amp[0];
    zv::Amp* const oldProto = inst()->protoAmp;
    // The new left amplifier: the pair's unrun prototype copy, with the
    // parameters (all at their defaults but 18 and 22) handed over as the
    // swap block does.
    RefChan fresh;
    fresh.amp = *inst()->staged->spare;
    fresh.amp.inGain = 0.1;
    fresh.amp.speaker = false;
    fresh.amp.paClip = true;
    fresh.amp.directOut = false;
    fresh.amp.target = zv::Setting{};

    runMono(tone());
    const std::vector<float> last = runMono(tone());  // 16 samples of fade, then muted
    ASSERT_NE(inst()->staged, nullptr);
    EXPECT_TRUE(anyNonZero(std::vector<float>(last.begin(), last.begin() + 16)));
    for (size_t i = 16; i < block; ++i) ASSERT_EQ(last[i], 0.0f) << i;

    // Swapped at the next block start, then a 3 ms raised-cosine fade-in
    // from 0 without a hold: 144 samples, then unity.
    AutoRef scale{inst()->learnedPeak.load()};
    std::vector<float> after;
    std::vector<float> want;
    for (int b = 0; b < 3; ++b) {
        std::vector<float> x = tone();
        const std::vector<float> y = runMono(x);
        if (b == 0) {
            EXPECT_EQ(inst()->staged, nullptr);
            EXPECT_EQ(inst()->fadeDir, 1);
        }
        after.insert(after.end(), y.begin(), y.end());
        scale.apply(x);
        fresh.run(x.data(), x.size());
        want.insert(want.end(), x.begin(), x.end());
    }
    for (size_t j = 0; j < after.size(); ++j) {
        const double g = j < 144 ? 0.5 - 0.5 * std::cos(3.14159265358979323846 * static_cast<double>(j) / 144.0) : 1.0;
        ASSERT_NEAR(after[j], want[j] * g, 1e-6 * std::fabs(want[j]) + 1e-30) << j;
    }
    const std::vector<float> first(after.begin(), after.begin() + static_cast<long>(block));
    EXPECT_EQ(inst()->staged, nullptr);
    EXPECT_EQ(inst()->curOs.load(), 4);
    EXPECT_EQ(inst()->amp[0]->os, 4);
    EXPECT_EQ(inst()->protoAmp->os, 4);
    EXPECT_FALSE(inst()->workerBusy.load());
    EXPECT_EQ(first[0], 0.0f);
    EXPECT_TRUE(anyNonZero(first));
    EXPECT_NE(inst()->amp[0], oldLeft);
    EXPECT_NE(inst()->protoAmp, oldProto);
    EXPECT_TRUE(inst()->mainRequested.load());
    // The worker frees the replaced pair whether or not the host serves the
    // request for the main thread.
    EXPECT_TRUE(waitRetiredFreed());

    zvh::pumpMain(h);
    EXPECT_EQ(inst()->retired.load(), nullptr);
    EXPECT_FALSE(inst()->workerBusy.load());
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(anyNonZero(runMono(tone())));
    EXPECT_EQ(inst()->fadeDir, 0);
}

// A host that never serves request_callback (or serves it only while an
// editor is open) still gets the factor asked for: the worker is woken by
// the thread that carried the change, an automation event on the audio
// thread or a state load on the main thread. Nothing serves the main-thread
// request here.
TEST_F(WorkerThreads, FactorChangeArrivesWithoutTheMainThreadCallback) {
    for (const bool viaState : {false, true}) {
        SCOPED_TRACE(viaState ? "state load" : "automation");
        start(48000, static_cast<uint32_t>(block));
        runMono(tone());
        if (viaState) {
            std::string st;
            ASSERT_TRUE(zvh::saveState(h, st));
            const size_t at = st.find("\n18=");
            ASSERT_NE(at, std::string::npos);
            st.replace(at, st.find('\n', at + 1) - at, "\n18=2");
            ASSERT_TRUE(zvh::loadState(h, st));
            runMono(tone());
        } else {
            runMono(tone(), events({{P_OS, 2}}));
        }
        EXPECT_TRUE(inst()->workerBusy.load());
        const auto end = Clock::now() + std::chrono::seconds(60);
        while ((inst()->curOs.load() != 4 || inst()->fadeDir != 0) && Clock::now() < end)
            EXPECT_TRUE(anyNonZero(runMono(tone())));
        EXPECT_EQ(inst()->curOs.load(), 4);
        EXPECT_EQ(inst()->amp[0]->os, 4);
        EXPECT_TRUE(waitRetiredFreed());
        EXPECT_FALSE(inst()->workerBusy.load());
        zvh::deactivate(h);
    }
}

// A second change before the pair arrives: the pair no longer matches, is
// retired without a swap, and a new build starts only when the factor
// wanted now differs from the running one.
TEST_F(WorkerThreads, SecondChangeBeforeThePairArrives) {
    struct Case {
        double second;
        int finalOs;
        bool rebuild;
    };
    for (const Case c : {Case{0, 1, true}, Case{1, 2, false}}) {
        SCOPED_TRACE(c.second);
        start(48000, static_cast<uint32_t>(block));
        runMono(tone());
        ask(2);
        ASSERT_TRUE(waitPending());
        runMono(tone(), events({{P_OS, c.second}}));
        EXPECT_EQ(inst()->staged, nullptr);
        EXPECT_EQ(inst()->pending.load(), nullptr);
        // The audio thread starts the new build itself where one is needed.
        EXPECT_EQ(inst()->workerBusy.load(), c.rebuild);
        EXPECT_TRUE(inst()->mainRequested.load());
        EXPECT_EQ(inst()->curOs.load(), 2);
        EXPECT_TRUE(waitRetiredFreed());

        zvh::pumpMain(h);
        EXPECT_EQ(inst()->retired.load(), nullptr);
        EXPECT_EQ(inst()->workerBusy.load(), c.rebuild);
        if (c.rebuild) {
            ASSERT_TRUE(processUntilStaged());
            for (int i = 0; i < 4; ++i) EXPECT_TRUE(anyNonZero(runMono(tone())));
            zvh::pumpMain(h);
            EXPECT_EQ(inst()->retired.load(), nullptr);
        } else {
            for (int i = 0; i < 4; ++i) EXPECT_TRUE(anyNonZero(runMono(tone())));
            EXPECT_EQ(inst()->pending.load(), nullptr);
        }
        EXPECT_EQ(inst()->curOs.load(), c.finalOs);
        EXPECT_EQ(inst()->amp[0]->os, c.finalOs);
        zvh::deactivate(h);
    }
}

// Deactivating during a build cancels and joins the worker and frees
// everything in flight; a later activation starts cleanly.
TEST_F(WorkerThreads, DeactivateDuringABuild) {
    start(44101, static_cast<uint32_t>(block));  // a rate no prototype exists for yet
    runMono(tone());
    ask(2);
    EXPECT_TRUE(inst()->workerBusy.load());
    zvh::deactivate(h);
    EXPECT_FALSE(inst()->worker.joinable());
    EXPECT_FALSE(inst()->workerBusy.load());
    EXPECT_FALSE(inst()->workerCancel.load());
    EXPECT_EQ(inst()->pending.load(), nullptr);
    EXPECT_EQ(inst()->staged, nullptr);
    EXPECT_EQ(inst()->retired.load(), nullptr);
    EXPECT_EQ(inst()->amp[0], nullptr);
    EXPECT_EQ(inst()->protoAmp, nullptr);

    ASSERT_TRUE(zvh::activate(h, 48000, 1, static_cast<uint32_t>(block)));
    EXPECT_EQ(inst()->curOs.load(), 4);  // the parameter still asks for 4x
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(anyNonZero(runMono(tone())));
}

// A host reset while a pair waits for its fade-out swaps it at once.
TEST_F(WorkerThreads, ResetSwapsAWaitingPairAtOnce) {
    start(48000, static_cast<uint32_t>(block));
    runMono(tone());
    ask(0);
    ASSERT_TRUE(processUntilStaged());
    h.plugin->reset(h.plugin);
    runMono(tone());
    EXPECT_EQ(inst()->staged, nullptr);
    EXPECT_EQ(inst()->curOs.load(), 1);
    EXPECT_EQ(inst()->amp[0]->os, 1);
}

// A restart by the gap rule cancels a waiting pair's fade-out; the pair is
// then swapped at the next block instead of waiting for a fade that no
// longer runs.
TEST_F(WorkerThreads, GapWhileAPairWaitsStillSwaps) {
    start(48000, static_cast<uint32_t>(block));
    runMono(tone());
    ask(0);
    ASSERT_TRUE(processUntilStaged());
    pause(1.0);
    runMono(tone());
    EXPECT_EQ(inst()->fadeDir, 0);
    runMono(tone());
    EXPECT_EQ(inst()->staged, nullptr);
    EXPECT_EQ(inst()->curOs.load(), 1);
    EXPECT_FALSE(inst()->workerBusy.load());
}

// A pair that arrives while the previous swap still fades in waits for the
// fade-in to end: a fade-out restarted at full gain would jump.
TEST_F(WorkerThreads, PairArrivingDuringAFadeInWaitsForIt) {
    start(48000, static_cast<uint32_t>(block));
    runMono(tone());
    ask(2);
    ASSERT_TRUE(processUntilStaged());
    while (inst()->staged) runMono(tone());
    ASSERT_EQ(inst()->fadeDir, 1);
    ask(0);  // back to 1x: the prototype is cached, the pair comes at once
    ASSERT_TRUE(waitPending());
    ASSERT_EQ(inst()->fadeDir, 1);
    runMono(tone());
    EXPECT_EQ(inst()->staged, nullptr);
    EXPECT_NE(inst()->pending.load(), nullptr);
    EXPECT_EQ(inst()->fadeDir, 0);  // the fade-in ended in that block
    runMono(tone());
    ASSERT_NE(inst()->staged, nullptr);
    EXPECT_EQ(inst()->fadeDir, -1);
    EXPECT_EQ(inst()->staged->live->os, 1);
}

// Deactivating with a pair in the slot, or taken and fading out, frees it
// (the sanitizer build's leak checker watches) and clears the fade.
TEST_F(WorkerThreads, DeactivateWithAPairInFlight) {
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken);
        start(48000, static_cast<uint32_t>(block));
        runMono(tone());
        ask(2);
        if (taken) {
            ASSERT_TRUE(processUntilStaged());
            ASSERT_EQ(inst()->fadeDir, -1);
        } else {
            ASSERT_TRUE(waitPending());
        }
        zvh::deactivate(h);
        EXPECT_EQ(inst()->pending.load(), nullptr);
        EXPECT_EQ(inst()->staged, nullptr);
        EXPECT_EQ(inst()->retired.load(), nullptr);
        EXPECT_FALSE(inst()->workerBusy.load());
        EXPECT_EQ(inst()->fadeDir, 0);
        EXPECT_EQ(inst()->fadeLen, 0);
        EXPECT_EQ(inst()->fadePos, 0);
    }
}

// The audio thread's blocks during a build, the pick-up, the fade-out, the
// swap and the fade-in allocate and free nothing: the pair comes built, the
// replaced one leaves on the retired list. (Blocks run back to back, so no
// pause restarts the amplifier, which would copy one.)
TEST_F(WorkerThreads, HandOverAllocatesAndFreesNothing) {
    start(48000, static_cast<uint32_t>(block));
    runMono(tone());
    ask(2);
    long news = 0, frees = 0;
    int blocks = 0;
    const auto end = Clock::now() + std::chrono::seconds(120);
    while ((inst()->curOs.load() != 4 || inst()->fadeDir != 0) && Clock::now() < end) {
        EXPECT_TRUE(anyNonZero(runCounted(1, 1)[0]));
        news += tNews;
        frees += tFrees;
        ++blocks;
    }
    EXPECT_EQ(inst()->curOs.load(), 4);
    EXPECT_EQ(inst()->fadeDir, 0);
    EXPECT_GE(blocks, 4);  // pick-up, end of the fade-out, swap, end of the fade-in
    EXPECT_EQ(inst()->resetPending.load(), false);
    EXPECT_EQ(news, 0);
    EXPECT_EQ(frees, 0);
    EXPECT_TRUE(waitRetiredFreed());  // by the worker
}

// A block whose allocations fail is silent. When that happens in the first
// copy of the left amplifier into the right one (here one of another factor,
// after a swap), the right channel goes on following the left: the
// half-copied amplifier never runs, and the next diverging block copies it
// again.
TEST_F(WorkerThreads, FailedRightCopyLeavesTheRightChannelFollowing) {
    start(48000, static_cast<uint32_t>(block));
    runMono(tone());
    ask(2);
    ASSERT_TRUE(processUntilStaged());
    for (int i = 0; i < 4 && inst()->curOs.load() != 4; ++i) runMono(tone());
    ASSERT_EQ(inst()->amp[0]->os, 4);
    ASSERT_EQ(inst()->amp[1]->os, 2);
    ASSERT_TRUE(inst()->amp1Stale);

    const Chans failed = runCounted(2, 2, 0.5f, true);
    EXPECT_GT(tNews, 0);  // the copy asked for memory
    for (const auto& ch : failed)
        for (float v : ch) ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(inst()->outSame);
    EXPECT_TRUE(inst()->amp1Stale);

    const Chans same = runCounted(2, 2);
    EXPECT_TRUE(anyNonZero(same[0]));
    EXPECT_EQ(same[1], same[0]);

    const Chans apart = runCounted(2, 2, 0.5f);
    EXPECT_FALSE(inst()->amp1Stale);
    EXPECT_EQ(inst()->amp[1]->os, 4);
    EXPECT_EQ(inst()->amp[1]->fir.size(), inst()->amp[0]->fir.size());
    EXPECT_TRUE(anyNonZero(apart[1]));
    for (const auto& ch : apart)
        for (float v : ch) ASSERT_TRUE(std::isfinite(v));
}

using LifecycleTest = ProcessTest;

// Activation builds the prototype and two channel amplifiers at the wanted
// factor; deactivation frees them. The main-thread callback while inactive
// frees retired pairs and starts no build.
TEST_F(LifecycleTest, AmplifiersLiveBetweenActivateAndDeactivate) {
    start(48000, 32, {{P_OS, 0}});
    Plugin* p = inst();
    ASSERT_TRUE(p->amp[0] && p->amp[1] && p->protoAmp);
    EXPECT_TRUE(p->amp[0] != p->amp[1] && p->amp[0] != p->protoAmp && p->amp[1] != p->protoAmp);
    for (const zv::Amp* a : {p->amp[0], p->amp[1], p->protoAmp}) {
        EXPECT_EQ(a->os, 1);
        EXPECT_EQ(a->rate, 48000.0);
        EXPECT_TRUE(a->ready);
    }
    EXPECT_EQ(p->curOs.load(), 1);
    EXPECT_EQ(p->lastProcessEnd, 0);
    zvh::deactivate(h);
    EXPECT_TRUE(!p->amp[0] && !p->amp[1] && !p->protoAmp);

    p->retired.store(new AmpPair{nullptr, nullptr, new AmpPair{}});
    set({{P_OS, 2}});
    h.plugin->on_main_thread(h.plugin);
    EXPECT_EQ(p->retired.load(), nullptr);
    EXPECT_FALSE(p->workerBusy.load());
    EXPECT_FALSE(p->worker.joinable());
}

using ProcessAllocThreads = ProcessTest;

// Steady playing at each factor, stereo with different channels, while every
// parameter but the factor is automated: knob glides, switch changes with
// their fades, the speaker, output switches, input and output levels, the
// input reference, restarts through reset, and editor events queued for the
// host. From the first block on (activation leaves everything sized),
// process allocates and frees nothing.
TEST_F(ProcessAllocThreads, AutomatingEveryParameterAllocatesAndFreesNothing) {
    for (double os : {0.0, 1.0, 2.0}) {
        SCOPED_TRACE(os);
        start(48000, 256, {{P_OS, os}});
        // The host's list refuses the editor's events (the test host copies
        // each one into new memory); the plug-in still drains its queue.
        h.outCapacity = 0;
        long news = 0, frees = 0;
        for (int k = 0; k < 80; ++k) {
            Chans in{sine(256, 0.4, 55.0, 256 * k), sine(256, 0.3, 82.0, 256 * k)};
            zvh::EventList ev;
            for (clap_id id = 0; id < N_PARAMS; ++id) {
                if (id == P_OS) continue;
                const ParamDesc& d = PD[id];
                // Lists step every few blocks; continuous values jump each block.
                const double v = d.count > 0 ? static_cast<double>((k / 5 + id) % d.count)
                                             : d.min + (d.max - d.min) * (((k + id) * 7) % 11) / 10.0;
                zvh::pushValue(ev, id, v, (id * 11) % 256);
            }
            {
                // The editor queues a gesture and a value for the host.
                std::lock_guard<std::mutex> lock(inst()->guiEvMutex);
                inst()->guiEvents.push_back({P_BASS, 0.0, 1});
                inst()->guiEvents.push_back({P_BASS, 0.1 * (k % 11), 0});
            }
            Chans out(2, std::vector<float>(256, 7.0f));
            const float* ip[2] = {in[0].data(), in[1].data()};
            float* op[2] = {out[0].data(), out[1].data()};
            {
                const Counting c;
                if (k % 9 == 8) h.plugin->reset(h.plugin);
                zvh::process(h, ip, 2, op, 2, 256, ev, steady);
                news += tNews;
                frees += tFrees;
            }
            steady += 256;
            ASSERT_TRUE(std::isfinite(out[0][255]) && std::isfinite(out[1][255]));
        }
        EXPECT_EQ(news, 0);
        EXPECT_EQ(frees, 0);
        EXPECT_EQ(inst()->curOs.load(), 1 << static_cast<int>(os));
        EXPECT_TRUE(inst()->guiEvents.empty());
        zvh::deactivate(h);
    }
}

// Rates no host can mean are refused before anything is built, and leave no
// trace in the process-wide prototype cache: a NaN key would compare equal
// to every other and hand later instances a wrong amplifier.
TEST_F(LifecycleTest, ActivationRefusesRatesNoHostMeans) {
    set({{P_OS, 0}});
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const double rate : {nan, inf, -inf, 0.0, -48000.0, 1536000.5, 1e9}) {
        SCOPED_TRACE(rate);
        EXPECT_FALSE(zvh::activate(h, rate, 1, 256));
        EXPECT_FALSE(inst()->active.load());
        EXPECT_EQ(inst()->amp[0], nullptr);
    }
    for (const double rate : {1000.0, 44100.0}) {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(zvh::activate(h, rate, 1, 256)) << h.error;
        EXPECT_EQ(inst()->amp[0]->rate, rate);
        EXPECT_EQ(inst()->protoAmp->rate, rate);
        bool sound = false;
        for (int b = 0; b < 8; ++b) sound |= anyNonZero(runMono(sine(256, 0.3, 80.0)));
        EXPECT_TRUE(sound);
        zvh::deactivate(h);
    }
}

// The largest block a host may announce: activation works without
// reserving gigabytes, and blocks of ordinary sizes process as usual.
TEST_F(LifecycleTest, HugeAnnouncedBlockActivates) {
    set({{P_OS, 0}});
    ASSERT_TRUE(zvh::activate(h, 48000, 1, 0x7fffffffu)) << h.error;
    EXPECT_LE(inst()->bufL.size(), (1u << 16) + 16);
    bool sound = false;
    for (int b = 0; b < 8; ++b) sound |= anyNonZero(runMono(sine(512, 0.3, 80.0)));
    EXPECT_TRUE(sound);
}

// With every allocation refused no exception crosses the C interface:
// create answers null, activate false with nothing half made, and both work
// once memory is there again.
TEST_F(LifecycleTest, OutOfMemoryNeverThrowsThroughTheCInterface) {
    {
        const Counting c(true);
        EXPECT_EQ(h.factory->create_plugin(h.factory, &h.host, DESC.id), nullptr);
    }
    {
        const Counting c(true);
        EXPECT_FALSE(h.plugin->activate(h.plugin, 48000, 1, 256));
    }
    EXPECT_FALSE(inst()->active.load());
    EXPECT_TRUE(!inst()->amp[0] && !inst()->amp[1] && !inst()->protoAmp);
    ASSERT_TRUE(zvh::activate(h, 48000, 1, 256)) << h.error;
    EXPECT_TRUE(inst()->amp[0] && inst()->amp[1] && inst()->protoAmp);
}

// The editor's create without memory answers false and leaves nothing
// behind; with memory again it opens.
TEST_F(EditorTest, EditorCreateWithoutMemoryAnswersFalse) {
    {
        const Counting c(true);
        EXPECT_FALSE(h.gui->create(h.plugin, "x11", false));
    }
    EXPECT_EQ(inst()->gui, nullptr);
    EXPECT_EQ(inst()->display, nullptr);
    openEditor();
    EXPECT_NE(inst()->gui, nullptr);
}

// An output list that keeps what it is given in fixed storage, so that
// pushing allocates nothing.
struct FixedOut {
    EditorTest::Rec recs[256];
    size_t n = 0;
    static bool push(const clap_output_events* l, const clap_event_header* ev) {
        auto* self = static_cast<FixedOut*>(l->ctx);
        if (self->n == 256) return false;
        const auto* g = reinterpret_cast<const clap_event_param_gesture*>(ev);
        const double v = ev->type == CLAP_EVENT_PARAM_VALUE ? reinterpret_cast<const clap_event_param_value*>(ev)->value
                                                            : 0.0;
        self->recs[self->n++] = {ev->type, g->param_id, v};
        return true;
    }
};

// While a knob is dragged in the open editor, the audio thread's drain of
// the editor's queue (a flush while active) neither allocates nor frees.
TEST_F(EditorTest, EditorQueueDrainOnTheAudioThreadAllocatesNothingThreads) {
    ASSERT_TRUE(zvh::activate(h, 48000, 32, 256));
    openEditor();
    ui()->gesture(P_BASS, true);
    FixedOut out;
    const clap_output_events ol{&out, FixedOut::push};
    const zvh::EventList none;
    const clap_input_events il = zvh::inputList(none);
    long news = 0, frees = 0;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 10; ++i) ui()->setParam(P_BASS, 0.1 * (round * 10 + i + 1));
        std::thread audio([&] {
            const Counting counting;
            h.params->flush(h.plugin, &il, &ol);
            news += tNews;
            frees += tFrees;
        });
        audio.join();
    }
    ui()->gesture(P_BASS, false);
    EXPECT_EQ(news, 0);
    EXPECT_EQ(frees, 0);
    ASSERT_EQ(out.n, 101u);
    EXPECT_EQ(out.recs[0], begin(P_BASS));
    EXPECT_EQ(out.recs[100], val(P_BASS, 10.0));
}

}  // namespace

// A factor change in the first block after a restart (activation, reset,
// gap) is not lost with the restart: the request still goes out and the
// plug-in ends up at the requested factor.
TEST_F(WorkerThreads, FactorChangeInTheFirstBlockAfterARestartIsBuilt) {
    enum Restart { Activation, Reset, Gap };
    for (const Restart r : {Activation, Reset, Gap}) {
        SCOPED_TRACE(r);
        start(48000, static_cast<uint32_t>(block));
        if (r != Activation) {
            for (int i = 0; i < 3; ++i) runMono(tone());
            if (r == Reset) h.plugin->reset(h.plugin);
            if (r == Gap) pause(1.0);
        }
        ask(2);  // the restart block carries the change
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (inst()->curOs.load() != 4 && Clock::now() < end) {
            runMono(tone());
            zvh::pumpMain(h);
        }
        EXPECT_EQ(inst()->curOs.load(), 4);
        EXPECT_EQ(inst()->amp[0]->os, 4);
        zvh::deactivate(h);
    }
}

// A pair that arrives while the plug-in is idle is swapped at once, with no
// fade: the next note starts at full gain.
TEST_F(WorkerThreads, PairArrivingWhileIdleSwapsWithoutFades) {
    start(48000, static_cast<uint32_t>(block));
    runMono(tone());
    const std::vector<float> quiet(block, 0.0f);
    for (int i = 0; i < 4000 && !inst()->idle.load(); ++i) runMono(quiet);
    ASSERT_TRUE(inst()->idle.load());
    runMono(quiet, events({{P_OS, 2}}));
    zvh::pumpMain(h);
    ASSERT_TRUE(waitPending());
    runMono(quiet);  // still idle: taken and swapped in this block
    EXPECT_EQ(inst()->staged, nullptr);
    EXPECT_EQ(inst()->curOs.load(), 4);
    EXPECT_EQ(inst()->fadeDir, 0);
    // The note after the pause: no fade-out of the old pair and no muted
    // stretch before a swap (the old way left 144 fading and then zero samples).
    std::vector<float> y;
    for (int b = 0; b < 4; ++b) {
        const std::vector<float> part = runMono(tone());
        y.insert(y.end(), part.begin(), part.end());
    }
    EXPECT_EQ(inst()->fadeDir, 0);
    for (size_t i = 64; i < y.size(); ++i) ASSERT_NE(y[i], 0.0f) << i;
}
