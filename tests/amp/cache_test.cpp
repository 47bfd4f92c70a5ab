#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "cache.h"

namespace {

// Rates of their own, so that each test starts with a miss; low rates keep
// the half-second settling short.
constexpr double kRateCopies = 8000.0;
constexpr double kRateCancel = 8000.5;
constexpr double kRateRace = 11025.0;

// Equal contents: the state that processing depends on, and the same output
// for the same input, bit for bit.
void expectSameAmp(zv::Amp& a, zv::Amp& b) {
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_EQ(a.os, b.os);
    EXPECT_TRUE(a.ready && b.ready);
    EXPECT_EQ(a.core.setting, zv::Setting{});
    EXPECT_EQ(a.core.setting, b.core.setting);
    EXPECT_EQ(a.target, b.target);
    EXPECT_EQ(a.core.jdRef, b.core.jdRef);
    EXPECT_EQ(a.core.runner.x, b.core.runner.x);
    EXPECT_EQ(a.core.runner.v, b.core.runner.v);
    EXPECT_EQ(a.core.runner.vLast, b.core.runner.vLast);
    EXPECT_EQ(a.snapshot.runner.x, b.snapshot.runner.x);
    EXPECT_EQ(a.fir, b.fir);
    for (zv::Amp* m : {&a, &b})
        for (const dk::Dev& d : m->core.runner.devs)
            if (d.kind == 1) {
                EXPECT_EQ(d.prm, &m->core.built.opampParams);
            }
    std::vector<float> x(300), y(300);
    for (int n = 0; n < 300; ++n) x[n] = y[n] = 0.5f * static_cast<float>(n % 37) / 37.0f;
    a.process(x.data(), 300);
    b.process(y.data(), 300);
    EXPECT_EQ(x, y);
}

TEST(Cache, HandsOutDistinctEqualCopiesAndSettlesOnce) {
    std::unique_ptr<zv::Amp> a(zv::newAmp(kRateCopies, 2, nullptr));
    ASSERT_NE(a, nullptr);
    // A hit never builds, so a raised cancel flag cannot stop it.
    std::atomic<bool> cancel{true};
    std::unique_ptr<zv::Amp> b(zv::newAmp(kRateCopies, 2, &cancel));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    expectSameAmp(*a, *b);
    // Another factor and a rate differing by half a hertz are other keys.
    EXPECT_EQ(zv::newAmp(kRateCopies, 1, &cancel), nullptr);
    EXPECT_EQ(zv::newAmp(kRateCopies + 0.5, 2, &cancel), nullptr);
}

TEST(Cache, CancelledBuildReturnsNullAndStoresNothing) {
    std::atomic<bool> cancel{true};
    EXPECT_EQ(zv::newAmp(kRateCancel, 1, &cancel), nullptr);
    EXPECT_EQ(zv::newAmp(kRateCancel, 1, &cancel), nullptr) << "nothing was stored";
    cancel = false;
    std::unique_ptr<zv::Amp> a(zv::newAmp(kRateCancel, 1, &cancel));
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->core.jdRef, 7.305) << "settled, not the seed";
    cancel = true;
    std::unique_ptr<zv::Amp> b(zv::newAmp(kRateCancel, 1, &cancel));
    ASSERT_NE(b, nullptr) << "stored after a completed build";
}

// Two threads that miss the same key both build; both get copies of the one
// prototype stored first.
TEST(CacheThreads, ConcurrentMissesShareOnePrototype) {
    zv::Amp* got[2] = {nullptr, nullptr};
    std::atomic<int> ready{0};
    auto job = [&](int k) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        got[k] = zv::newAmp(kRateRace, 2, nullptr);
    };
    std::thread t0(job, 0), t1(job, 1);
    t0.join();
    t1.join();
    std::unique_ptr<zv::Amp> a(got[0]), b(got[1]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    std::atomic<bool> cancel{true};
    std::unique_ptr<zv::Amp> c(zv::newAmp(kRateRace, 2, &cancel));
    ASSERT_NE(c, nullptr) << "the key is stored";
    std::unique_ptr<zv::Amp> c2(new zv::Amp(*c));
    expectSameAmp(*a, *b);
    expectSameAmp(*c, *c2);
}

}  // namespace
