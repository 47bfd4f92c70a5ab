#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core.h"

namespace {

constexpr double kSupply[3] = {0.0, 15.0, -15.0};

const zv::Core& initedCore() {
    static const zv::Core c = [] {
        zv::Core k;
        k.init(48000.0, zv::Parts{}, zv::Setting{});
        return k;
    }();
    return c;
}

int node(const zv::Core& c, const std::string& name) { return c.net.names.at(name); }

// Every runner device points into this core's own built, by kind.
void expectOwnPointers(const zv::Core& c) {
    ASSERT_EQ(c.runner.devs.size(), 9u);
    for (const dk::Dev& d : c.runner.devs) {
        if (d.kind == 1)
            EXPECT_EQ(d.prm, &c.built.opampParams);
        else if (d.kind == 2)
            EXPECT_EQ(d.prm, c.built.jfetParams);
        else
            EXPECT_EQ(d.prm, nullptr);
    }
}

TEST(Core, InitSeedsTheBoostStageOperatingPoint) {
    const zv::Core& c = initedCore();
    const double js = 1.1999999999999993, jd = 7.305, c92 = 13.65;
    EXPECT_EQ(c.rate, 48000.0);
    EXPECT_EQ(c.jdRef, jd);
    EXPECT_EQ(c.runner.maxStep, 8.0);
    ASSERT_EQ(c.runner.v.size(), 10u);
    for (int k = 0; k < 10; ++k) {
        const double want = k == 8 ? -js : k == 9 ? jd - js : 0.0;
        EXPECT_EQ(c.runner.v[k], want) << "port " << k;
    }
    EXPECT_EQ(c.runner.v[9], 6.105);
    EXPECT_EQ(c.runner.vLast, c.runner.v);

    // Charged capacitors hold the history current that cancels their companion
    // conductance's current: x = -V C (2/T).
    struct Charged {
        const char* a;
        const char* b;
        double volts;
    } charged[] = {{"c92", "0", c92}, {"js", "c93", js}, {"jd", "pre", jd}};
    ASSERT_EQ(c.net.cs.size(), 31u);
    ASSERT_EQ(c.runner.x.size(), 31u);
    int found = 0;
    for (std::size_t j = 0; j < c.net.cs.size(); ++j) {
        double volts = 0.0;
        for (const Charged& ch : charged) {
            const int a = node(c, ch.a), b = std::string(ch.b) == "0" ? 0 : node(c, ch.b);
            if (c.net.cs[j].a == a && c.net.cs[j].b == b) {
                volts = ch.volts;
                ++found;
            }
        }
        EXPECT_DOUBLE_EQ(c.runner.sys.capG[j], 2.0 * c.net.cs[j].v * 48000.0);
        EXPECT_EQ(c.runner.x[j], -volts * c.runner.sys.capG[j]) << "capacitor " << j;
    }
    EXPECT_EQ(found, 3);
}

TEST(Core, ApplyInstallsDevicesGroupsAndStepLimit) {
    zv::Core c = initedCore();
    c.runner.maxStep = 30.0;
    zv::Setting s;
    s.bass = 0.8;
    s.loCut = true;
    c.apply(s);
    EXPECT_EQ(c.setting, s);
    EXPECT_EQ(c.runner.maxStep, 8.0);
    EXPECT_EQ(c.net.rs.size(), c.built.net.rs.size());
    EXPECT_EQ(c.runner.devGroup, (std::vector<int>{0, 0, 1, 1, 2, 3, 4, 5, 5}));
    EXPECT_EQ(c.runner.grpDevs.size(), 7u);  // six stage groups and the all-devices group
    EXPECT_EQ(c.runner.sys.p, 10);
    EXPECT_EQ(c.runner.sys.m, 31);
    expectOwnPointers(c);
}

// A copy continues exactly like its source: same outputs, bit for bit.
TEST(Core, CopyStepsLikeItsSourceAndPointsIntoItself) {
    zv::Core src = initedCore();
    double out[9];
    for (int n = 0; n < 50; ++n) src.runner.step(kSupply, out);

    zv::Core constructed(src);
    zv::Core assigned;
    assigned = src;
    for (zv::Core* c : {&constructed, &assigned}) {
        expectOwnPointers(*c);
        for (const dk::Dev& d : c->runner.devs) {
            EXPECT_NE(d.prm, &src.built.opampParams);
            EXPECT_NE(d.prm, src.built.jfetParams);
        }
        EXPECT_FALSE(c->compiler.valid) << "the compile cache is never copied";
    }
    for (int n = 0; n < 20; ++n) {
        const double in[3] = {0.3 * std::sin(0.01 * n), 15.0, -15.0};
        double a[9], b[9], c[9];
        src.runner.step(in, a);
        constructed.runner.step(in, b);
        assigned.runner.step(in, c);
        for (int k = 0; k < 9; ++k) {
            ASSERT_EQ(a[k], b[k]) << "sample " << n << " output " << k;
            ASSERT_EQ(a[k], c[k]) << "sample " << n << " output " << k;
        }
    }
    EXPECT_EQ(src.runner.x, constructed.runner.x);
}

TEST(Core, SelfAssignmentChangesNothing) {
    zv::Core c = initedCore();
    c.apply(zv::Setting{});  // fills the compile cache
    const std::vector<double> x = c.runner.x;
    const int updates = c.compiler.updates;
    zv::Core& same = c;
    c = same;
    EXPECT_EQ(c.runner.x, x);
    EXPECT_TRUE(c.compiler.valid);
    EXPECT_EQ(c.compiler.updates, updates);
    expectOwnPointers(c);
}

// The target keeps its own cache: it is checked against its own last netlist
// and rate, never against the source's.
TEST(Core, AssignmentKeepsTheTargetsCompileCache) {
    zv::Core target = initedCore();
    target.apply(zv::Setting{});
    ASSERT_TRUE(target.compiler.valid);
    const dk::Net cached = target.compiler.last;

    zv::Setting other;
    other.treble = 0.9;
    zv::Core source;
    source.init(96000.0, zv::Parts{}, other);

    target = source;
    EXPECT_EQ(target.rate, 96000.0);
    EXPECT_EQ(target.compiler.fs, 48000.0);
    ASSERT_EQ(target.compiler.last.rs.size(), cached.rs.size());
    for (std::size_t r = 0; r < cached.rs.size(); ++r) EXPECT_EQ(target.compiler.last.rs[r].v, cached.rs[r].v);

    // The cached rate differs from the core's new rate: a full compile.
    target.apply(other);
    EXPECT_EQ(target.compiler.fs, 96000.0);
    EXPECT_EQ(target.compiler.updates, 0);
    EXPECT_EQ(target.runner.sys.T, 1.0 / 96000.0);
    // Same rate and topology afterwards: incremental.
    target.apply(zv::Setting{});
    EXPECT_EQ(target.compiler.updates, 1);
}

// Half a second at 48 kHz with the supplies on reaches a steady operating
// point from the seed.
TEST(Core, SettlesToASteadyOperatingPoint) {
    zv::Core c = initedCore();
    double out[9];
    const int total = 24000;
    int failsEarly = -1;
    double jdAt400ms = 0.0;
    for (int n = 0; n < total; ++n) {
        c.runner.step(kSupply, out);
        if (n == 480) failsEarly = c.runner.fails;  // 10 ms
        if (n == 19200) jdAt400ms = out[8];
        for (int k = 0; k < 9; ++k) ASSERT_TRUE(std::isfinite(out[k])) << "sample " << n;
    }
    double more[9];
    c.runner.step(kSupply, more);
    std::printf("settled drain %.9f V, fails %d (after 10 ms: %d)\n", out[8], c.runner.fails, failsEarly);
    EXPECT_NEAR(out[8], jdAt400ms, 1e-3);
    EXPECT_NEAR(more[8], out[8], 1e-3);  // Newton tolerance is 1e-5 V per port
    EXPECT_EQ(c.runner.fails, failsEarly);
    // A JFET drain between its source and its supply, carrying some current.
    EXPECT_GT(out[8], 1.5);
    EXPECT_LT(out[8], 14.9);
    // Quiet preamp outputs with no signal.
    for (int k = 0; k < 8; ++k) EXPECT_LT(std::fabs(out[k]), 0.05) << "output " << k;
}

}  // namespace
