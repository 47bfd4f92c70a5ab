// Activation, the main-thread callback and the oversampling worker through
// the built plug-in. The test thread is the host's audio thread while it
// processes and its main thread between blocks; the worker runs beside it.

#include <chrono>
#include <thread>

#include "process_rig.h"

namespace {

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
};

// 2x -> 4x while playing: the worker builds, the audio thread fades out
// over 3 ms (144 samples), swaps at the next block start, fades in; the
// replaced pair waits on the retired list for the next main-thread callback.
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

    runMono(tone());
    const std::vector<float> last = runMono(tone());  // 16 samples of fade, then muted
    ASSERT_NE(inst()->staged, nullptr);
    EXPECT_TRUE(anyNonZero(std::vector<float>(last.begin(), last.begin() + 16)));
    for (size_t i = 16; i < block; ++i) ASSERT_EQ(last[i], 0.0f) << i;

    const std::vector<float> first = runMono(tone());  // swapped, fading in from 0
    EXPECT_EQ(inst()->staged, nullptr);
    EXPECT_EQ(inst()->curOs.load(), 4);
    EXPECT_EQ(inst()->amp[0]->os, 4);
    EXPECT_EQ(inst()->protoAmp->os, 4);
    EXPECT_FALSE(inst()->workerBusy.load());
    EXPECT_EQ(inst()->fadeDir, 1);
    EXPECT_EQ(first[0], 0.0f);
    EXPECT_TRUE(anyNonZero(first));
    const AmpPair* old = inst()->retired.load();
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->live, oldLeft);
    EXPECT_EQ(old->spare, oldProto);
    EXPECT_EQ(old->next, nullptr);
    EXPECT_TRUE(inst()->mainRequested.load());

    zvh::pumpMain(h);
    EXPECT_EQ(inst()->retired.load(), nullptr);
    EXPECT_FALSE(inst()->workerBusy.load());
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(anyNonZero(runMono(tone())));
    EXPECT_EQ(inst()->fadeDir, 0);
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
        const AmpPair* old = inst()->retired.load();
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(old->live->os, 4);
        EXPECT_FALSE(inst()->workerBusy.load());
        EXPECT_TRUE(inst()->mainRequested.load());
        EXPECT_EQ(inst()->curOs.load(), 2);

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
    inst()->lastProcessEnd -= 1'000'000'000;  // a 1 s pause
    runMono(tone());
    EXPECT_EQ(inst()->fadeDir, 0);
    runMono(tone());
    EXPECT_EQ(inst()->staged, nullptr);
    EXPECT_EQ(inst()->curOs.load(), 1);
    EXPECT_FALSE(inst()->workerBusy.load());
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

}  // namespace
