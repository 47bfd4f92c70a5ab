// The plot job: the response plot's circuit is built on a thread of its own
// and handed to the editor; the main thread never waits for it.

#include <chrono>
#include <thread>

#include "editor_fixture.h"

namespace {

using PlotJobThreads = EditorTest;

// Waits until the running job has delivered (or given up).
bool waitReady(Plugin* p) {
    for (int i = 0; i < 12000 && !p->plotReady.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return p->plotReady.load();
}

TEST_F(PlotJobThreads, FirstRequestStartsOneJobAndTheCurvesFollow) {
    ASSERT_TRUE(zvh::activate(h, 48000, 32, 256));
    openEditor();
    std::vector<double> now{1.0}, ref{2.0};
    ui()->plotCurves(now, ref);
    EXPECT_TRUE(now.empty());
    EXPECT_TRUE(ref.empty());
    ASSERT_TRUE(inst()->plotThread.joinable());
    const std::thread::id job = inst()->plotThread.get_id();
    ui()->plotCurves(now, ref);  // while it runs: still empty, no second job
    if (inst()->plotRunning.load()) {
        EXPECT_EQ(inst()->plotThread.get_id(), job);
    }
    EXPECT_TRUE(now.empty());
    ASSERT_TRUE(waitReady(inst()));
    EXPECT_FALSE(inst()->plotRunning.load());
    // The tick clears the key, and its paint (the first of the pump) asks
    // again: the curves of the delivered circuit arrive.
    ui()->plotKey = "k";
    tick();
    EXPECT_FALSE(inst()->plotReady.load());
    EXPECT_NE(ui()->plotKey, "k");
    EXPECT_EQ(ui()->curveNow.size(), 120u);

    ui()->setParam(P_BASS, 10.0);
    ui()->plotCurves(now, ref);
    ASSERT_EQ(now.size(), 120u);
    ASSERT_EQ(ref.size(), 120u);
    EXPECT_EQ(inst()->plotCoreRate, 48000.0);
    EXPECT_NE(now[5], ref[5]);  // bass raised against the reference setting
    EXPECT_EQ(inst()->plotThread.get_id(), job);  // no new job once a core is there
}

// The curves of a newly delivered circuit are painted at the next tick,
// without waiting for input or another change.
TEST_F(PlotJobThreads, DeliveredCurvesArePaintedAtTheNextTick) {
    openEditor();
    tick();  // the first paint asks for curves and starts the job
    ASSERT_TRUE(waitReady(inst()));
    tick();
    const uint64_t base = ui()->paintCount;
    tick(2);  // nothing changed: no paint
    EXPECT_EQ(ui()->paintCount, base);
    EXPECT_EQ(ui()->curveNow.size(), 120u);
}

TEST_F(PlotJobThreads, ARateChangeStartsANewJob) {
    ASSERT_TRUE(zvh::activate(h, 48000, 32, 256));
    openEditor();
    std::vector<double> now, ref;
    ui()->plotCurves(now, ref);
    ASSERT_TRUE(waitReady(inst()));
    ui()->plotCurves(now, ref);
    ASSERT_EQ(now.size(), 120u);
    zvh::deactivate(h);
    ASSERT_TRUE(zvh::activate(h, 44100, 32, 256));
    inst()->plotReady = false;
    ui()->plotCurves(now, ref);
    EXPECT_TRUE(now.empty());
    EXPECT_TRUE(inst()->plotRunning.load() || inst()->plotReady.load());
    ASSERT_TRUE(waitReady(inst()));
    ui()->plotCurves(now, ref);
    EXPECT_EQ(now.size(), 120u);
    EXPECT_EQ(inst()->plotCoreRate, 44100.0);
}

TEST_F(PlotJobThreads, DestroyDuringARunningJobCancelsAndJoinsIt) {
    // A rate no other test builds, so the job has a long settle to cancel.
    ASSERT_TRUE(zvh::activate(h, 41234, 32, 256));
    openEditor();
    std::vector<double> now, ref;
    ui()->plotCurves(now, ref);
    ASSERT_TRUE(inst()->plotRunning.load());
    zvh::closeEditor(h, e);
    zvh::close(h);  // deactivates, then destroy raises the cancel flag and joins
    EXPECT_EQ(h.plugin, nullptr);
}

}  // namespace
