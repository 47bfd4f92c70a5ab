// The six editor callbacks and the status timer through the built plug-in:
// what reaches the host's flush, and what the timer writes into the editor.

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "editor_fixture.h"

namespace {

TEST_F(EditorTest, SetParamClampsAndQueuesWholeGestures) {
    openEditor();
    ui()->setParam(P_VOLUME, 12.0);
    EXPECT_EQ(value(P_VOLUME), 10.0);
    EXPECT_TRUE(inst()->dirty.load());
    zvh::pumpMain(h);
    EXPECT_EQ(takeOut(), (std::vector<Rec>{begin(P_VOLUME), val(P_VOLUME, 10.0), end(P_VOLUME)}));
    const int flushes = h.flushRequests;
    ui()->setParam(P_VOLUME, 10.0);  // unchanged: nothing queued, no flush
    EXPECT_EQ(h.flushRequests, flushes);
    EXPECT_TRUE(inst()->guiEvents.empty());
    ui()->setParam(P_OUTDB, std::nan(""));  // not a number ends at the maximum
    EXPECT_EQ(value(P_OUTDB), 24.0);
    ui()->setParam(P_LEVEL, -3.0);
    EXPECT_EQ(value(P_LEVEL), 1.0);
    zvh::pumpMain(h);
    takeOut();

    ui()->setParam(P_TREBLE, 3.0);
    ui()->gesture(P_TREBLE, true);
    ui()->setParam(P_TREBLE, 4.0);
    ui()->gesture(P_TREBLE, false);
    zvh::pumpMain(h);
    EXPECT_EQ(takeOut(), (std::vector<Rec>{begin(P_TREBLE), val(P_TREBLE, 3.0), end(P_TREBLE), begin(P_TREBLE),
                                           val(P_TREBLE, 4.0), end(P_TREBLE)}));
}

TEST_F(EditorTest, GestureSequences) {
    openEditor();
    const struct {
        int param;
        bool begin;
        std::vector<Rec> queued;
    } steps[] = {
        {3, true, {begin(3)}},
        {7, false, {}},  // not the open gesture
        {7, true, {end(3), begin(7)}},
        {7, true, {end(7), begin(7)}},
        {23, true, {}},
        {-1, true, {}},
        {7, false, {end(7)}},
        {7, false, {}},
    };
    for (const auto& s : steps) {
        const int flushes = h.flushRequests;
        ui()->gesture(s.param, s.begin);
        EXPECT_EQ(h.flushRequests, flushes + (s.queued.empty() ? 0 : 1)) << s.param;
        zvh::pumpMain(h);
        EXPECT_EQ(takeOut(), s.queued) << s.param << (s.begin ? " begin" : " end");
    }
    EXPECT_EQ(inst()->gestureParam, -1);
}

TEST_F(EditorTest, OversamplingChangeStartsTheRebuild) {
    ASSERT_TRUE(zvh::activate(h, 48000, 32, 256));
    openEditor();
    EXPECT_FALSE(inst()->workerBusy.load());
    ui()->setParam(P_OS, 2.0);
    EXPECT_TRUE(inst()->workerBusy.load());  // pl_main ran at once, without a host request
    EXPECT_EQ(h.callbackRequests, 0);
    EXPECT_EQ(h.flushRequests, 1);
    inst()->joinWorker();
}

TEST_F(EditorTest, ResetPeakAndTheLearnedPeakInDb) {
    openEditor();
    inst()->learnedPeak = 0.5;
    tick();
    EXPECT_NEAR(ui()->learnedPeakDb, -6.0206, 1e-4);
    ui()->resetPeak();
    EXPECT_EQ(inst()->learnedPeak.load(), 0.0);
    EXPECT_TRUE(inst()->peakResetReq.load());
    tick();
    EXPECT_EQ(ui()->learnedPeakDb, -999.0);
}

TEST_F(EditorTest, StatusLineEvery15thTickUnlessItsTailChanges) {
    ASSERT_TRUE(zvh::activate(h, 48000, 32, 256));
    openEditor();
    std::vector<int> rewrites;
    std::string last;
    for (int t = 1; t <= 35; ++t) {
        inst()->cpuLoad = 0.01 * t;
        if (t == 20) inst()->curOs = 4;
        tick();
        if (ui()->statusText() != last) rewrites.push_back(t);
        last = ui()->statusText();
    }
    EXPECT_EQ(rewrites, (std::vector<int>{1, 16, 20, 35}));  // first, 15 ticks on, the factor, 15 on
    EXPECT_EQ(last, "CPU 35 % of one core \xC2\xB7 4x oversampling \xC2\xB7 48000 Hz");
    inst()->idle = true;
    tick();
    EXPECT_EQ(ui()->statusText(),
              "CPU 35 % of one core \xC2\xB7 4x oversampling \xC2\xB7 48000 Hz \xC2\xB7 idle (silent input)");
}

// While inactive the status line and the oversampling lever show the factor
// the parameter asks for, which the next activation builds; while active the
// factor that runs, so the lever says "switching ..." until a new one runs.
TEST_F(EditorTest, InactiveShowsTheFactorTheParameterAsksForActiveTheRunningOne) {
    auto factor = [&] {
        const std::string s = ui()->statusText();
        const size_t at = s.find("x oversampling");
        return at == std::string::npos || at == 0 ? std::string("none") : s.substr(at - 1, 2);
    };
    openEditor();
    tick();
    EXPECT_EQ(factor(), "2x");  // the parameter's default, before any activation
    EXPECT_EQ(ui()->osIndex, 1);
    ui()->setParam(18, 2);
    tick();
    EXPECT_EQ(factor(), "4x");
    EXPECT_EQ(ui()->osIndex, 2);
    ASSERT_TRUE(zvh::activate(h, 48000, 32, 256));
    tick();
    EXPECT_EQ(factor(), "4x");
    EXPECT_EQ(ui()->osIndex, 2);
    inst()->curOs = 1;  // as if a factor-1 amplifier had been swapped in
    tick();
    EXPECT_EQ(factor(), "1x");
    EXPECT_EQ(ui()->osIndex, 0);
    zvh::deactivate(h);
    ui()->setParam(18, 0);
    ui()->setParam(18, 1);
    tick();
    EXPECT_EQ(factor(), "2x");
    EXPECT_EQ(ui()->osIndex, 1);
}

TEST_F(EditorTest, TimerWritesRunningFactorAndDecayingMeters) {
    ASSERT_TRUE(zvh::activate(h, 48000, 32, 256));
    openEditor();
    inst()->meters[2] = 1.0;
    inst()->curOs = 4;
    tick();
    EXPECT_TRUE(ui()->running);
    EXPECT_EQ(ui()->osIndex, 2);
    EXPECT_EQ(ui()->meters[2], 1.0);
    inst()->meters[2] = 0.0;
    inst()->curOs = 1;
    inst()->idle = true;
    const double expect[] = {0.85, 0.7225, 0.614125};
    for (double m : expect) {
        tick();
        EXPECT_DOUBLE_EQ(ui()->meters[2], m);
    }
    EXPECT_FALSE(ui()->running);
    EXPECT_EQ(ui()->osIndex, 0);
    inst()->meters[2] = 0.9;  // a new peak above the decayed hold
    tick();
    EXPECT_EQ(ui()->meters[2], 0.9);
}

// Once process calls stop for longer than the gap rule's limit (three blocks
// and 0.2 s), the meters fall as in silence and the CPU figure goes to 0;
// the next block brings the published figures back.
TEST_F(EditorTest, MetersAndCpuFallWhileNoProcessCallArrives) {
    ASSERT_TRUE(zvh::activate(h, 48000, 32, 16384));
    useTestClock();
    openEditor();
    std::vector<float> in(16384, 0.1f), outL(16384), outR(16384);
    const float* ip[2] = {in.data(), in.data()};
    float* op[2] = {outL.data(), outR.data()};
    int64_t steady = 0;
    // One block, then the figures as if it had published them.
    auto block = [&](uint32_t frames) {
        zvh::process(h, ip, 2, op, 2, frames, zvh::EventList{}, steady);
        steady += frames;
        inst()->meters[2] = 1.0;
        inst()->cpuLoad = 0.42;
    };
    const struct {
        uint32_t frames;
        double seconds;
        bool paused;
    } cases[] = {{256, 0.15, false}, {256, 0.25, true}, {16384, 0.5, false}, {16384, 1.1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frames << " frames, " << c.seconds << " s");
        block(c.frames);
        tick();
        ASSERT_EQ(ui()->meters[2], 1.0);
        advanceClock(c.seconds);
        tick();
        EXPECT_EQ(ui()->meters[2], c.paused ? 0.85 : 1.0);
    }
    // Still no block: the decay goes on, and the CPU figure shows 0 at its next rewrite.
    double m = 0.85;
    for (int t = 0; t < 15; ++t) {
        tick();
        m *= 0.85;
        EXPECT_DOUBLE_EQ(ui()->meters[2], m);
    }
    EXPECT_EQ(ui()->statusText().rfind("CPU 0 % of one core", 0), 0u) << ui()->statusText();
    block(256);
    tick();
    EXPECT_EQ(ui()->meters[2], 1.0);
}

TEST_F(EditorTest, TimerSkipsATickWhileAnotherThreadHoldsTheEditorThreads) {
    openEditor();
    inst()->learnedPeak = 0.5;
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;  // 1 locked by the other thread, 2 the tick is done
    std::thread other([&] {
        std::lock_guard<std::recursive_mutex> lock(inst()->guiMutex);
        std::unique_lock<std::mutex> l(m);
        stage = 1;
        cv.notify_all();
        cv.wait(l, [&] { return stage == 2; });
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return stage == 1; });
    }
    tick();
    EXPECT_EQ(ui()->learnedPeakDb, -999.0);
    {
        std::lock_guard<std::mutex> l(m);
        stage = 2;
    }
    cv.notify_all();
    other.join();
    tick();
    EXPECT_NEAR(ui()->learnedPeakDb, -6.0206, 1e-4);
}

}  // namespace
