// The plot job: the response plot's circuit is built on a thread of its own
// and handed to the editor; the main thread never waits for it.

#include <atomic>
#include <chrono>
#include <thread>

#include "editor_fixture.h"

namespace {

using PlotJobThreads = EditorTest;

// Holds the instance's plot lock on a thread of its own, so that a job can
// build but cannot deliver until open() or, when given, until *until reads
// true (the gate then lets go at once). Gives up after 20 s and says so.
// The main thread takes that lock only when it is free, so holding it never
// stalls the editor.
struct PlotGate {
    std::mutex& m;
    const std::atomic<bool>* until;
    std::atomic<bool> held{false}, release{false}, timedOut{false};
    std::thread t;

    explicit PlotGate(Plugin* p, const std::atomic<bool>* u = nullptr) : m(p->plotMutex), until(u) {
        t = std::thread([this] {
            std::unique_lock<std::mutex> lock(m);
            held = true;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!release.load() && !(until && until->load())) {
                if (std::chrono::steady_clock::now() > end) {
                    timedOut = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        while (!held.load()) std::this_thread::yield();
    }
    void open() {
        release = true;
        if (t.joinable()) t.join();
    }
    ~PlotGate() { open(); }
};

// Waits until the running job has delivered (or given up).
bool waitReady(Plugin* p) {
    for (int i = 0; i < 12000 && !p->plotReady.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return p->plotReady.load();
}

TEST_F(PlotJobThreads, FirstRequestStartsOneJobAndTheCurvesFollow) {
    ASSERT_TRUE(zvh::activate(h, 48000, 32, 256));
    PlotGate gate(inst());
    openEditor();  // its first paint asks for the curves and starts the job
    ASSERT_TRUE(inst()->plotThread.joinable());
    ASSERT_TRUE(inst()->plotRunning.load());
    const std::thread::id job = inst()->plotThread.get_id();
    std::vector<double> now{1.0}, ref{2.0};
    ui()->plotCurves(now, ref);  // while it runs: empty, and no second job
    EXPECT_TRUE(now.empty());
    EXPECT_TRUE(ref.empty());
    EXPECT_EQ(inst()->plotThread.get_id(), job);
    EXPECT_TRUE(inst()->plotRunning.load());
    EXPECT_FALSE(inst()->plotReady.load());
    gate.open();
    EXPECT_FALSE(gate.timedOut.load());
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
    PlotGate gate(inst());
    openEditor();  // the first paint asks for curves and starts the job
    tick();        // nothing delivered yet
    EXPECT_TRUE(ui()->curveNow.empty());
    gate.open();
    ASSERT_TRUE(waitReady(inst()));
    const uint64_t before = ui()->paintCount;
    tick();
    EXPECT_EQ(ui()->paintCount, before + 1);
    EXPECT_EQ(ui()->curveNow.size(), 120u);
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

// Destroy raises the job's cancel flag before it waits for the job. The gate
// keeps the job from delivering until that flag is up, so a destroy that only
// joined would wait for the gate's time-out. The 1x prototype is cached
// first, so the job always reaches the gate: the gate lets go before the job
// delivers and before destroy frees the instance.
TEST_F(PlotJobThreads, DestroyDuringARunningJobCancelsAndJoinsIt) {
    set({{P_OS, 0.0}});
    ASSERT_TRUE(zvh::activate(h, 41234, 32, 256));  // builds the 41234 Hz 1x prototype
    Plugin* p = inst();
    PlotGate gate(p, &p->plotCancel);
    openEditor();
    ASSERT_TRUE(p->plotRunning.load());
    zvh::closeEditor(h, e);
    zvh::close(h);  // deactivates, then destroy raises the cancel flag and joins
    EXPECT_EQ(h.plugin, nullptr);
    gate.open();
    EXPECT_FALSE(gate.timedOut.load()) << "destroy waited for the job without cancelling it";
}

}  // namespace
