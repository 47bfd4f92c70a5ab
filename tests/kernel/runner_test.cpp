#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <vector>
#include <xmmintrin.h>

#include "compiler.h"
#include "lu.h"
#include "net.h"
#include "runner.h"

#include "alloc_count.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }
bool sameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || sameBits(a, b); }

// Checks that nothing is allocated or freed during its lifetime (when armed).
struct Counting {
    bool armed;
    explicit Counting(bool arm) : armed(arm) {
        gNewCount = 0;
        gDeleteCount = 0;
        gCountNew = arm;
    }
    ~Counting() {
        gCountNew = false;
        if (!armed) return;
        EXPECT_EQ(gNewCount.load(), 0);
        EXPECT_EQ(gDeleteCount.load(), 0);
    }
};

// ---------------------------------------------------------------------------
// Test devices. kind selects the law; prm holds its constants.
//   0 diode      i = Is (E(v/Vt) - 1), E = exp with linear continuation above 40; prm {Is, Vt}
//   1 linear     i = g v + c; prm {g, c}
//   2 fixed      i = c, reported slope s (a Jacobian that may lie); prm {c, s}
//   3 n-port     i = G v + c, G n x n row-major; prm {G.., c..}, e.g. two
//                ports {G00, G01, G10, G11, c0, c1}

enum Kind { kDiode = 0, kLinear = 1, kFixed = 2, kMultiPort = 3 };

struct Seen {
    bool damped;
    int maxIter;
    double maxStep;
    double v0;
};
struct CallLog {
    const dk::Runner* runner = nullptr;  // observed during calls when set
    int calls = 0;
    Seen seen[256];
};
CallLog gLog;

double diodeI(double v, double Is, double Vt, double* slope) {
    const double u = v / Vt;
    const double e40 = std::exp(40.0);
    if (u <= 40.0) {
        const double e = std::exp(u);
        if (slope) *slope = Is * e / Vt;
        return Is * (e - 1.0);
    }
    if (slope) *slope = Is * e40 / Vt;
    return Is * (e40 * (u - 39.0) - 1.0);
}

void testDev(const dk::Dev& d, const double* v, double* i, double* jac) {
    if (gLog.runner && gLog.calls < 256) {
        const dk::Runner& r = *gLog.runner;
        gLog.seen[gLog.calls] = {r.damped, r.maxIter, r.maxStep, v[0]};
    }
    ++gLog.calls;
    const double* p = d.prm;
    switch (d.kind) {
        case kDiode: i[0] = diodeI(v[0], p[0], p[1], &jac[0]); break;
        case kLinear:
            i[0] = p[0] * v[0] + p[1];
            jac[0] = p[0];
            break;
        case kFixed:
            i[0] = p[0];
            jac[0] = p[1];
            break;
        default:
            for (int r = 0; r < d.n; ++r) {
                double s = p[r * d.n] * v[0];
                for (int c = 1; c < d.n; ++c) s += p[r * d.n + c] * v[c];
                i[r] = s + p[d.n * d.n + r];
            }
            for (int k = 0; k < d.n * d.n; ++k) jac[k] = p[k];
            break;
    }
}

dk::Dev dev(int kind, int off, int n, const double* prm) {
    dk::Dev d;
    d.kind = kind;
    d.off = off;
    d.n = n;
    d.prm = prm;
    return d;
}

// A system of p ports and nothing else, with the given port transfer matrix.
dk::Sys portSys(int p, const std::vector<double>& vi) {
    dk::Sys s;
    s.p = p;
    s.T = 1.0 / 48000;
    s.Vx = dk::Mat(p, 0);
    s.Vu = dk::Mat(p, 0);
    s.Vi = dk::Mat(p, p);
    s.Vi.a = vi;
    s.Yi = dk::Mat(0, p);
    s.Xi = dk::Mat(0, p);
    s.finish();
    return s;
}

// Runner over a port-only system; the caller then sets v, target and options.
dk::Runner portRunner(int p, const std::vector<double>& vi, const std::vector<dk::Dev>& devs,
                      const std::vector<int>& tags) {
    dk::Runner r;
    r.devs = devs;
    r.devGroup = tags;
    r.devFn = testDev;
    r.set(portSys(p, vi));
    return r;
}

struct LogScope {
    explicit LogScope(const dk::Runner* r) {
        gLog.runner = r;
        gLog.calls = 0;
    }
    ~LogScope() { gLog.runner = nullptr; }
};

// ---------------------------------------------------------------------------
// Circuits through the real compiler.

constexpr double kFs = 48000.0;
constexpr double kT = 1.0 / kFs;

// Input 0 through R into node a; C from a to ground; optional diode a-0;
// output V(a).
dk::Net clipperNet(double R, double C, bool diode) {
    dk::Net net;
    net.srcs.push_back({net.n("a"), R, 0});
    net.c("a", "0", C);
    if (diode) net.port("a", "0");
    net.out("a", "0");
    return net;
}

// Is = 10 fA, n Vt = 50 mV. A steeper junction works as well, but its huge
// currents at overshooting iterates cost digits in the incrementally updated
// targets, and this fixture compares at 1e-9 V.
const double kDiodePrm[2] = {1e-14, 0.05};

dk::Runner clipperRunner(const dk::Sys& s) {
    dk::Runner r;
    r.devs = {dev(kDiode, 0, 1, kDiodePrm)};
    r.devGroup = {0};
    r.devFn = testDev;
    r.set(s);
    return r;
}

// The same discretised clipper solved independently: trapezoidal capacitor
// i_c = G (V - V_prev) - i_c,prev, KCL (V - u)/R + i_c + i_d(V) = 0 solved by
// bisection to the last bit.
struct ClipperRef {
    double R, C;
    double vPrev = 0.0, icPrev = 0.0;
    double step(double u) {
        const double G = 2.0 * C / kT;
        auto f = [&](double V) {
            return (V - u) / R + G * (V - vPrev) - icPrev + diodeI(V, kDiodePrm[0], kDiodePrm[1], nullptr);
        };
        double lo = -100.0, hi = 100.0;
        for (;;) {
            const double mid = 0.5 * (lo + hi);
            if (mid <= lo || mid >= hi) break;
            (f(mid) > 0.0 ? hi : lo) = mid;
        }
        const double V = std::fabs(f(lo)) < std::fabs(f(hi)) ? lo : hi;
        icPrev = G * (V - vPrev) - icPrev;
        vPrev = V;
        return V;
    }
};

double drive(int n) { return 5.0 * std::sin(2.0 * kPi * 1000.0 * n * kT); }

// ---------------------------------------------------------------------------

TEST(Runner, DefaultsAndDeviceRecord) {
    const dk::Runner r;
    EXPECT_EQ(r.maxIter, 12);
    EXPECT_EQ(r.fullTries, 4);
    EXPECT_EQ(r.maxPasses, 6);
    EXPECT_EQ(r.tol, 1e-5);
    EXPECT_EQ(r.maxStep, 30.0);
    EXPECT_EQ(r.fails, 0);
    EXPECT_TRUE(r.denseCsr);
    EXPECT_FALSE(r.luLarge || r.dampFull || r.luAlways || r.damped);
    EXPECT_EQ(r.luMinSize, 8);
    EXPECT_EQ(r.luRatio, 0.25);
    EXPECT_EQ(r.devFn, nullptr);
    EXPECT_TRUE(r.x.empty() && r.v.empty() && r.grpVars.empty() && r.devs.empty());
    const dk::Dev d;
    EXPECT_EQ(d.scale, 1.0);
    EXPECT_EQ(d.prm, nullptr);
    EXPECT_FALSE(d.integ);
    EXPECT_EQ(d.nAcc, 0);
}

TEST(Runner, LinearRcFollowsTrapezoidalResponse) {
    const double R = 1e3, C = 1e-6;
    dk::Compiler comp;
    dk::Runner r;
    r.set(comp.compile(clipperNet(R, C, false), kFs));
    ASSERT_EQ(r.grpVars.size(), 1u);  // no devices: one empty group
    EXPECT_TRUE(r.grpVars[0].empty());
    r.probeIdx = {0};

    // Bilinear transform of 1/(1 + sRC): y[n] (1 + a) = u[n] + u[n-1] - (1 - a) y[n-1].
    const double a = 2.0 * R * C / kT;
    double uPrev = 0.0, yPrev = 0.0;
    for (int n = 0; n < 2000; ++n) {
        const double u = n < 1000 ? 1.0 : drive(n);
        const double y = (u + uPrev - (1.0 - a) * yPrev) / (1.0 + a);
        double out = kNaN;
        r.step(&u, &out);
        ASSERT_NEAR(out, y, 1e-12) << "sample " << n;
        // The sampled capacitor current is the current through R.
        ASSERT_NEAR(r.probeVal[0], (u - out) / R, 1e-14) << "sample " << n;
        uPrev = u;
        yPrev = y;
    }
    EXPECT_EQ(r.fails, 0);
}

TEST(Runner, CoupledInductorFollowsIndependentTrapezoidalSolution) {
    // Input 0 through R1 into winding 1 (a-0); winding 2 (b-0) loaded by R2.
    const double R1 = 100.0, R2 = 1000.0;
    const double L[4] = {1e-3, 0.5e-3, 0.5e-3, 2e-3};
    dk::Net net;
    const int a = net.n("a"), b = net.n("b");
    net.srcs.push_back({a, R1, 0});
    net.r("b", "0", R2);
    dk::Net::Ind ind;
    ind.pairs = {{a, 0}, {b, 0}};
    ind.L = dk::Mat(2, 2);
    ind.L.a.assign(L, L + 4);
    net.inds.push_back(ind);
    net.out("b", "0");
    net.out("a", "0");
    dk::Compiler comp;
    dk::Runner r;
    r.set(comp.compile(net, kFs));
    ASSERT_EQ(r.sys.m, 2);

    // Winding currents i = i_prev + (T/2) L^-1 (v + v_prev); KCL at a and b.
    const double det = L[0] * L[3] - L[1] * L[2];
    const double g[4] = {0.5 * kT * L[3] / det, -0.5 * kT * L[1] / det, -0.5 * kT * L[2] / det,
                         0.5 * kT * L[0] / det};
    double iw[2] = {0, 0}, vw[2] = {0, 0};
    for (int n = 0; n < 1500; ++n) {
        const double u = drive(n) + (n > 700 ? 1.0 : 0.0);
        const double h0 = iw[0] + g[0] * vw[0] + g[1] * vw[1];
        const double h1 = iw[1] + g[2] * vw[0] + g[3] * vw[1];
        // [1/R1 + g00, g01; g10, 1/R2 + g11] [Va; Vb] = [u/R1 - h0; -h1]
        const double m00 = 1.0 / R1 + g[0], m01 = g[1], m10 = g[2], m11 = 1.0 / R2 + g[3];
        const double r0 = u / R1 - h0, r1 = -h1;
        const double dm = m00 * m11 - m01 * m10;
        const double va = (r0 * m11 - m01 * r1) / dm, vb = (m00 * r1 - m10 * r0) / dm;
        iw[0] = h0 + g[0] * va + g[1] * vb;
        iw[1] = h1 + g[2] * va + g[3] * vb;
        vw[0] = va;
        vw[1] = vb;
        double out[2];
        r.step(&u, out);
        ASSERT_NEAR(out[0], vb, 1e-11) << "sample " << n;
        ASSERT_NEAR(out[1], va, 1e-11) << "sample " << n;
    }
}

// Every way of reaching convergence must give the same solution of the
// discretised clipper, with no failed sample.
TEST(Runner, DiodeClipperMatchesBisectionInEveryMode) {
    struct Case {
        const char* name;
        void (*config)(dk::Runner&);
    } cases[] = {
        {"plain Newton", [](dk::Runner&) {}},
        {"cached LU for every group", [](dk::Runner& r) { r.luAlways = true; }},
        {"cached LU for large groups", [](dk::Runner& r) { r.luLarge = true; r.luMinSize = 1; }},
        {"all-devices tries only", [](dk::Runner& r) { r.maxPasses = 0; }},
        {"damped all-devices tries", [](dk::Runner& r) { r.maxPasses = 0; r.dampFull = true; }},
        {"rescue every sample", [](dk::Runner& r) { r.maxPasses = 0; r.fullTries = 0; }},
    };
    const double R = 1e3, C = 10e-9;
    dk::Compiler comp;
    const dk::Sys sys = comp.compile(clipperNet(R, C, true), kFs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dk::Runner r = clipperRunner(sys);
        r.maxStep = 8.0;
        c.config(r);
        // Tighter than the default so the comparison measures the solution,
        // not where the iteration happened to stop.
        r.tol = 1e-12;
        ClipperRef ref{R, C};
        double worst = 0.0, peak = 0.0, low = 0.0;
        for (int n = 0; n < 2400; ++n) {
            const double u = drive(n);
            double out = kNaN;
            r.step(&u, &out);
            const double want = ref.step(u);
            worst = std::max(worst, std::fabs(out - want));
            ASSERT_NEAR(r.v[0], out, 1e-11);  // the port is the output tap
            peak = std::max(peak, out);
            low = std::min(low, out);
        }
        EXPECT_LT(worst, 1e-9);
        EXPECT_EQ(r.fails, 0);
        // Clipped where the diode carries between 1 mA and the 5 mA bound of the
        // drive through R: n Vt ln(I / Is).
        EXPECT_GT(peak, 0.05 * std::log(1e-3 / 1e-14));
        EXPECT_LT(peak, 0.05 * std::log(5e-3 / 1e-14));
        EXPECT_LT(low, -4.5);  // reverse half-wave passes
        EXPECT_EQ(r.maxIter, 12);
        EXPECT_EQ(r.maxStep, 8.0);
        EXPECT_FALSE(r.damped);
    }
}

TEST(Runner, DiodeClipperWithDefaultTolerance) {
    const double R = 1e3, C = 10e-9;
    dk::Compiler comp;
    dk::Runner r = clipperRunner(comp.compile(clipperNet(R, C, true), kFs));
    r.maxStep = 8.0;
    ClipperRef ref{R, C};
    for (int n = 0; n < 2400; ++n) {
        const double u = drive(n);
        double out;
        r.step(&u, &out);
        // The stopping rule leaves a residual below 1e-5 V in v = pv + Vi i(v);
        // the output error stays of that order.
        ASSERT_NEAR(out, ref.step(u), 3e-5) << "sample " << n;
    }
    EXPECT_EQ(r.fails, 0);
}

TEST(Runner, RescueRunsDampedWithItsOwnLimitsAndRestoresThem) {
    dk::Compiler comp;
    dk::Runner r = clipperRunner(comp.compile(clipperNet(1e3, 10e-9, true), kFs));
    r.maxPasses = 0;
    r.fullTries = 0;
    r.maxIter = 7;
    r.maxStep = 8.0;
    for (int n = 0; n < 20; ++n) {
        const double u = drive(n);
        double out;
        r.step(&u, &out);
    }
    const double vPrev = r.v[0], vPrev2 = r.vLast[0];
    {
        LogScope log(&r);
        const double u = drive(20);
        double out;
        r.step(&u, &out);
        ASSERT_GE(gLog.calls, 2);
        // Call 0 evaluates at the extrapolated iterate; call 1 re-evaluates at
        // the previous solution; the rescue's solves then run damped, 60 / 10 V.
        EXPECT_EQ(gLog.seen[0].v0, 2.0 * vPrev - vPrev2);  // linear extrapolation
        EXPECT_FALSE(gLog.seen[0].damped);
        EXPECT_EQ(gLog.seen[0].maxIter, 7);
        EXPECT_EQ(gLog.seen[1].v0, vPrev);
        for (int k = 2; k < gLog.calls && k < 256; ++k) {
            EXPECT_TRUE(gLog.seen[k].damped);
            EXPECT_EQ(gLog.seen[k].maxIter, 60);
            EXPECT_EQ(gLog.seen[k].maxStep, 10.0);
        }
    }
    EXPECT_EQ(r.maxIter, 7);
    EXPECT_EQ(r.maxStep, 8.0);
    EXPECT_FALSE(r.damped);
    EXPECT_EQ(r.fails, 0);
}

TEST(Runner, SampleWithoutSolutionCountsEverySolveAndTheSample) {
    // v = pv + i with i = v + 1: the Newton matrix 1 - 1 is singular.
    const double prm[2] = {1.0, 1.0};
    dk::Runner r = portRunner(1, {1.0}, {dev(kLinear, 0, 1, prm)}, {0});
    r.maxStep = 8.0;
    r.v[0] = r.vLast[0] = 0.25;
    r.step(nullptr, nullptr);
    // 6 passes + 4 all-devices tries + 4 rescue solves, then the sample.
    EXPECT_EQ(r.fails, 15);
    EXPECT_EQ(r.v[0], 0.25);  // back at the previous solution
    EXPECT_EQ(r.i[0], 1.25);
    EXPECT_EQ(r.maxIter, 12);
    EXPECT_EQ(r.maxStep, 8.0);
}

TEST(Runner, PassConvergesOnlyWhenEveryGroupWasWithinTolerance) {
    // Group 0 (a diode behind 1 kohm, seeded 1 V off its solution at 0 V) may
    // take only one step per solve; group 1 is satisfied from the start and is
    // solved last in each pass. The passes must go on until group 0 is met.
    const double fixed[2] = {0.0, 0.0};
    dk::Runner r = portRunner(2, {-1000.0, 0.0, 0.0, 0.0},
                              {dev(kDiode, 0, 1, kDiodePrm), dev(kFixed, 1, 1, fixed)}, {0, 1});
    r.maxIter = 1;
    r.v[0] = r.vLast[0] = 1.0;
    r.step(nullptr, nullptr);
    EXPECT_LT(std::fabs(r.v[0] + 1000.0 * r.i[0]), r.tol);
    EXPECT_LT(std::fabs(r.v[0]), 1e-5);
    EXPECT_EQ(r.fails, 0);
}

// The amp's tags and port counts, and the rules for short and long tag lists.
TEST(Runner, GroupsFromTags) {
    struct Case {
        const char* name;
        std::vector<int> ports;  // port count per device, ports assigned ascending
        std::vector<int> tags;
        std::vector<std::vector<int>> vars;  // expected, last = all devices
        std::vector<std::vector<int>> devsOf;
    } cases[] = {
        {"amp",
         {1, 1, 1, 1, 1, 1, 1, 1, 2},
         {0, 0, 1, 1, 2, 3, 4, 5, 5},
         {{0, 1}, {2, 3}, {4}, {5}, {6}, {7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
         {{0, 1}, {2, 3}, {4}, {5}, {6}, {7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}}},
        {"short tag list", {1, 1, 1}, {1}, {{1, 2}, {0}, {0, 1, 2}}, {{1, 2}, {0}, {0, 1, 2}}},
        {"long tag list", {1, 2}, {1, 0, 7, 9}, {{1, 2}, {0}, {0, 1, 2}}, {{1}, {0}, {0, 1}}},
        {"unused tag", {2, 1}, {0, 2}, {{0, 1}, {}, {2}, {0, 1, 2}}, {{0}, {}, {1}, {0, 1}}},
        {"no devices", {}, {3}, {{}}, {{}}},
    };
    static const double prm[6] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<dk::Dev> devs;
        int off = 0;
        for (int n : c.ports) {
            devs.push_back(dev(n == 1 ? kFixed : kMultiPort, off, n, prm));
            off += n;
        }
        dk::Runner r;
        r.devs = devs;
        r.devGroup = c.tags;
        r.devFn = testDev;
        dk::Sys head;  // sizes suffice to form groups
        head.p = off;
        r.set(head);
        ASSERT_EQ(r.grpVars, c.vars);
        EXPECT_EQ(r.grpDevs, c.devsOf);
        const size_t ng = c.vars.size();
        ASSERT_EQ(r.grpBlks.size(), ng);
        ASSERT_EQ(r.grpLU.size(), ng);
        ASSERT_EQ(r.grpPiv.size(), ng);
        EXPECT_EQ(r.luValid, std::vector<char>(ng, 0));
        for (size_t g = 0; g < ng; ++g) {
            const size_t s = c.vars[g].size();
            EXPECT_EQ(r.grpLU[g].size(), s * s);
            EXPECT_EQ(r.grpPiv[g].size(), s);
            ASSERT_EQ(r.grpBlks[g].size(), c.devsOf[g].size());
            for (size_t k = 0; k < c.devsOf[g].size(); ++k) {
                EXPECT_EQ(r.grpBlks[g][k].off, devs[c.devsOf[g][k]].off);
                EXPECT_EQ(r.grpBlks[g][k].n, devs[c.devsOf[g][k]].n);
            }
        }
    }
}

TEST(Runner, EmptyGroupAndZeroIterationsReturnZeroWithoutWork) {
    const double prm[2] = {0.0, 0.0};
    dk::Runner r = portRunner(1, {0.0}, {dev(kFixed, 0, 1, prm)}, {1});
    ASSERT_TRUE(r.grpVars[0].empty());
    r.target[0] = 3.0;  // port 0 is far from its target
    r.tol = -1.0;       // even a zero residual is not "converged"
    LogScope log(&r);
    EXPECT_EQ(r.solveGroup(0), 0.0);
    r.maxIter = 0;
    EXPECT_EQ(r.solveGroup(1), 0.0);
    EXPECT_EQ(r.solveGroup(2), 0.0);
    r.luAlways = true;
    EXPECT_EQ(r.solveGroup(1), 0.0);
    EXPECT_EQ(gLog.calls, 0);
    EXPECT_EQ(r.v[0], 0.0);
    EXPECT_EQ(r.fails, 0);
}

TEST(Runner, SolveReturnsResidualAtEntry) {
    // Linear port: v = target - v (Vi = -1, i = v), solution target / 2.
    const double prm[2] = {1.0, 0.0};
    dk::Runner r = portRunner(1, {-1.0}, {dev(kLinear, 0, 1, prm)}, {0});
    r.target[0] = 4e-6;  // within tolerance: nothing happens
    EXPECT_EQ(r.solveGroup(0), 4e-6);
    EXPECT_EQ(r.v[0], 0.0);
    r.target[0] = 5.0;
    EXPECT_EQ(r.solveGroup(0), 5.0);  // converged after its steps, but reports the entry value
    EXPECT_DOUBLE_EQ(r.v[0], 2.5);
    EXPECT_DOUBLE_EQ(r.target[0], 2.5);
    EXPECT_LT(r.solveGroup(0), 1e-12);
}

TEST(Runner, StepLimitScalesTheWholeStep) {
    struct Case {
        double t0, t1, maxStep, v0, v1;
    } cases[] = {
        {40.0, -20.0, 8.0, 8.0, -4.0},  // largest entry 40: every entry times 0.2
        {-3.0, 40.0, 8.0, -0.6, 8.0},
        {8.0, -3.0, 8.0, 8.0, -3.0},  // exactly the limit: unscaled
        {1.0, 2.0, 30.0, 1.0, 2.0},
    };
    const double prm[2] = {0.0, 0.0};
    for (const Case& c : cases) {
        // Vi = 0 and fixed currents: the Newton step is target - v.
        dk::Runner r = portRunner(2, {0, 0, 0, 0}, {dev(kFixed, 0, 1, prm), dev(kFixed, 1, 1, prm)}, {0, 0});
        r.maxIter = 1;
        r.maxStep = c.maxStep;
        r.target = {c.t0, c.t1};
        r.solveGroup(0);
        EXPECT_DOUBLE_EQ(r.v[0], c.v0) << c.t0 << " " << c.t1;
        EXPECT_DOUBLE_EQ(r.v[1], c.v1) << c.t0 << " " << c.t1;
    }
}

TEST(Runner, DivergenceAtOneE30AndInfinity) {
    struct Case {
        double target;
        bool lu;
        bool diverged;
    } cases[] = {
        {-1e30, false, true},
        {-1e30, true, true},
        {-kInf, false, true},
        {kInf, true, true},
        {-std::nextafter(1e30, 0.0), false, false},
        {-std::nextafter(1e30, 0.0), true, false},
    };
    const double prm[2] = {0.0, 0.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        dk::Runner r = portRunner(1, {0.0}, {dev(kFixed, 0, 1, prm)}, {0});
        r.luAlways = c.lu;
        r.luValid[0] = 1;  // a stored factorisation of A = 1
        r.grpLU[0] = {1.0};
        r.maxIter = 1;
        r.target[0] = c.target;
        const double rho = r.solveGroup(0);
        EXPECT_EQ(rho, std::fabs(c.target));
        EXPECT_EQ(r.fails, c.diverged ? 1 : 0);
        if (c.diverged) {
            EXPECT_EQ(r.v[0], 0.0);
            if (c.lu) {
                EXPECT_EQ(r.luValid[0], 0);
            }
        } else {
            EXPECT_DOUBLE_EQ(r.v[0], -30.0);  // one limited step
        }
    }
}

TEST(Runner, NanResidualEntryDoesNotCount) {
    const double prm[2] = {0.0, 0.0};
    dk::Runner r = portRunner(2, {0, 0, 0, 0}, {dev(kFixed, 0, 1, prm), dev(kFixed, 1, 1, prm)}, {0, 0});
    r.target = {kNaN, 2e-6};
    LogScope log(&r);
    EXPECT_EQ(r.solveGroup(0), 2e-6);
    EXPECT_EQ(gLog.calls, 0);
    EXPECT_EQ(r.v[0], 0.0);
    EXPECT_EQ(r.v[1], 0.0);
    EXPECT_EQ(r.fails, 0);
}

TEST(Runner, SingularNewtonMatrixLeavesIterate) {
    struct Case {
        bool lu;
    } cases[] = {{false}, {true}};
    // Vi = 1, slope 1: A = 1 - 1 = 0.
    const double prm[2] = {0.0, 1.0};
    for (const Case& c : cases) {
        dk::Runner r = portRunner(1, {1.0}, {dev(kFixed, 0, 1, prm)}, {0});
        r.luAlways = c.lu;
        r.jac[0] = 1.0;
        r.v[0] = 0.5;
        r.target[0] = 2.0;
        EXPECT_EQ(r.solveGroup(0), 1.5);
        EXPECT_EQ(r.v[0], 0.5);
        EXPECT_EQ(r.fails, 1);
        EXPECT_EQ(r.luValid[0], 0);
    }
}

TEST(Runner, LineSearchHalvesUntilTheResidualDrops) {
    struct Case {
        const char* name;
        double slope;     // reported slope; the true one is 0 (fixed current)
        double vAfter;    // where the one damped iteration leaves v
        int trials;
    } cases[] = {
        // A = -1: the step points away; no trial improves, the 1/32 one stays.
        {"no improving trial", 2.0, -1.0 / 32, 6},
        // A = 1/2: the full step lands at the same residual (not accepted),
        // the half step is exact.
        {"equal residual is no improvement", 0.5, 1.0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double prm[2] = {0.0, c.slope};
        dk::Runner r = portRunner(1, {1.0}, {dev(kFixed, 0, 1, prm)}, {0});
        r.jac[0] = c.slope;
        r.target[0] = 1.0;
        r.damped = true;
        r.maxIter = 1;
        LogScope log(&r);
        EXPECT_EQ(r.solveGroup(0), 1.0);
        EXPECT_EQ(r.v[0], c.vAfter);
        EXPECT_EQ(gLog.calls, c.trials);
    }
}

TEST(Runner, LineSearchStepIsLimitedToo) {
    const double prm[2] = {0.0, 0.0};
    dk::Runner r = portRunner(1, {0.0}, {dev(kFixed, 0, 1, prm)}, {0});
    r.target[0] = 100.0;
    r.damped = true;
    r.maxStep = 10.0;
    r.maxIter = 1;
    r.solveGroup(0);
    EXPECT_DOUBLE_EQ(r.v[0], 10.0);  // accepted at lambda = 1, scaled to the limit
}

TEST(Runner, NewtonMatrixIsIdentityMinusViTimesBlockJacobian) {
    // Device 0: three ports at 1..3; device 1: one port at 0. Group order is
    // device order, so the group's ports are {1, 2, 3, 0}.
    const double p3[12] = {1.3, -0.7, 0.9, 1.1, 0.2, -1.7, -0.45, 1.9, 0.6, 0, 0, 0};
    const double p1[2] = {2.5, 0.0};
    const std::vector<double> vi = {-1.5,  0.25,   0.5,  0.75, -2.0, 0.37, -0.61, 0.83,
                                    0.375, -0.625, 0.29, -0.47, 0.13, 0.71, -0.53, -3.0};
    dk::Runner r = portRunner(4, vi, {dev(kMultiPort, 1, 3, p3), dev(kLinear, 0, 1, p1)}, {0, 0});
    r.tol = -1.0;
    r.maxIter = 1;
    r.solveGroup(0);  // evaluates the devices into the Jacobian store
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(r.jac[(1 + row) * 16 + c], p3[row * 3 + c]) << row << "," << c;
    EXPECT_EQ(r.jac[0], 2.5);

    // A[pos(b)][pos(c + j)] = delta - sum over k < w, ascending, of
    // Vi[b][c + k] J[c + k][j], for each device {c, w} of the group in order.
    const int q[4] = {1, 2, 3, 0};
    const dk::Runner::Blk blks[2] = {{1, 3}, {0, 1}};
    double want[16], backwards[16], eachFromDelta[16];
    for (int row = 0; row < 4; ++row) {
        int col = 0;
        for (const dk::Runner::Blk& bk : blks)
            for (int j = 0; j < bk.n; ++j, ++col) {
                auto term = [&](int k) { return vi[q[row] * 4 + bk.off + k] * r.jac[(bk.off + k) * 16 + j]; };
                const double delta = q[row] == bk.off + j ? 1.0 : 0.0;
                double s = 0.0, sb = 0.0, e = delta;
                for (int k = 0; k < bk.n; ++k) s += term(k);
                for (int k = bk.n - 1; k >= 0; --k) sb += term(k);
                for (int k = 0; k < bk.n; ++k) e -= term(k);
                want[row * 4 + col] = delta - s;
                backwards[row * 4 + col] = delta - sb;
                eachFromDelta[row * 4 + col] = e;
            }
    }
    double A[16];
    r.buildA(0, A);
    int otherOrders = 0;
    for (int k = 0; k < 16; ++k) {
        EXPECT_TRUE(sameBits(A[k], want[k])) << k << ": " << A[k] << " vs " << want[k];
        otherOrders += !sameBits(backwards[k], want[k]) && !sameBits(eachFromDelta[k], want[k]);
    }
    EXPECT_GT(otherOrders, 0);  // the data tells the orders apart

    // The plain Newton step solves exactly that matrix: v moves by
    // A^-1 (target - v) from v = 0.
    const double t[4] = {0.8, -0.35, 0.6, 1.2};
    std::vector<double> step(4);
    for (int k = 0; k < 4; ++k) {
        r.target[q[k]] = t[k];
        step[k] = t[k];
    }
    double a[16];
    std::copy(want, want + 16, a);
    ASSERT_TRUE(dk::gaussSolveLoop(4, a, step.data()));
    ASSERT_EQ(r.v, std::vector<double>(4, 0.0));
    r.tol = 0.0;
    r.solveGroup(0);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(sameBits(r.v[q[k]], 0.0 + step[k])) << k;
}

TEST(Runner, TargetsFollowChangedCurrentsOnEveryPort) {
    // Two linear one-port devices in separate groups, coupled through Vi.
    const double pa[2] = {0.5, 0.1}, pb[2] = {0.2, -0.3};
    const std::vector<double> vi = {-1.0, 0.4, 0.3, -2.0};
    dk::Runner r = portRunner(2, vi, {dev(kLinear, 0, 1, pa), dev(kLinear, 1, 1, pb)}, {0, 1});
    r.i = {pa[1], pb[1]};  // currents at v = 0
    const double pv[2] = {1.5, -0.5};
    for (int k = 0; k < 2; ++k) r.target[k] = pv[k] + vi[k * 2] * r.i[0] + vi[k * 2 + 1] * r.i[1];
    r.solveGroup(0);
    EXPECT_NE(r.i[0], pa[1]);
    EXPECT_EQ(r.i[1], pb[1]);  // group 1 untouched
    for (int k = 0; k < 2; ++k)
        EXPECT_NEAR(r.target[k], pv[k] + vi[k * 2] * r.i[0] + vi[k * 2 + 1] * r.i[1], 1e-14) << k;
    // Group 0 meets its own equation with port 1 held.
    EXPECT_NEAR(r.v[0], r.target[0], 1e-12);
}

TEST(Runner, OnlyChangedCurrentsMoveTargets) {
    // Port 1's target moves by Vi[1][0] = inf times the change of port 0's
    // current, so any update of it turns it into NaN.
    struct Case {
        const char* name;
        double before, after;  // port 0's current before and after the step
        bool moved;
    } cases[] = {
        {"unchanged current", 0.7, 0.7, false},
        {"current turns NaN", 0.7, kNaN, true},  // a NaN counts as a change
        {"NaN stays NaN", kNaN, kNaN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double p0[2] = {c.after, 0.0}, p1[2] = {0.7, 0.0};
        dk::Runner r = portRunner(2, {0.0, 0.0, kInf, 0.0}, {dev(kFixed, 0, 1, p0), dev(kFixed, 1, 1, p1)}, {0, 1});
        r.i = {c.before, 0.7};
        r.target = {5.0, 7.0};
        EXPECT_EQ(r.solveGroup(0), 5.0);
        EXPECT_EQ(r.v[0], 5.0);
        EXPECT_EQ(std::isnan(r.target[1]), c.moved) << r.target[1];
        if (!c.moved) {
            EXPECT_EQ(r.target[1], 7.0);
        }
    }
}

// With dampFull the all-devices tries run the line search; either way the
// flag is off again after the sample, and the rescue is not reached.
TEST(Runner, DampFullMakesTheAllDevicesTriesDamped) {
    for (bool dampFull : {false, true}) {
        SCOPED_TRACE(dampFull);
        // v = -i with i = v - 5: one Newton step reaches v = 2.5.
        const double prm[2] = {1.0, -5.0};
        dk::Runner r = portRunner(1, {-1.0}, {dev(kLinear, 0, 1, prm)}, {0});
        r.maxPasses = 0;  // straight to the all-devices tries
        r.dampFull = dampFull;
        {
            LogScope log(&r);
            r.step(nullptr, nullptr);
            ASSERT_EQ(gLog.calls, 2);  // the sample's evaluation, then one try's step
            EXPECT_FALSE(gLog.seen[0].damped);
            EXPECT_EQ(gLog.seen[1].damped, dampFull);
            EXPECT_EQ(gLog.seen[1].maxIter, 12);
        }
        EXPECT_FALSE(r.damped);
        EXPECT_EQ(r.v[0], 2.5);
        EXPECT_EQ(r.fails, 0);
    }
}

// Every group size, fixed-size or general elimination, plain or cached LU,
// solves a linear port equation in one step.
TEST(Runner, LinearGroupsOfEverySizeSolve) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    for (int n : {1, 2, 3, 4, 7, 10, 16, 17, 23}) {
        for (bool lu : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << (lu ? " lu" : " plain"));
            std::vector<double> vi(static_cast<size_t>(n * n));
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c) vi[r * n + c] = (r == c ? -2.0 : 0.0) + 0.3 * U(rng);
            std::vector<double> prm(2 * static_cast<size_t>(n));
            std::vector<dk::Dev> devs;
            for (int k = 0; k < n; ++k) {
                prm[2 * k] = 1.0 + 0.5 * U(rng);
                prm[2 * k + 1] = U(rng);
                devs.push_back(dev(kLinear, k, 1, &prm[2 * k]));
            }
            dk::Runner r = portRunner(n, vi, devs, std::vector<int>(n, 0));
            r.luAlways = lu;
            for (int k = 0; k < n; ++k) {
                r.i[k] = prm[2 * k + 1];
                r.target[k] = U(rng);
            }
            for (int k = 0; k < n; ++k)
                for (int c = 0; c < n; ++c) r.target[k] += vi[k * n + c] * r.i[c];
            std::vector<double> pv(r.target);
            for (int k = 0; k < n; ++k)
                for (int c = 0; c < n; ++c) pv[k] -= vi[k * n + c] * r.i[c];
            r.solveGroup(0);
            EXPECT_EQ(r.fails, 0);
            EXPECT_LT(r.solveGroup(0), 1e-12);
            for (int k = 0; k < n; ++k) {
                double t = pv[k];
                for (int c = 0; c < n; ++c) t += vi[k * n + c] * (prm[2 * c] * r.v[c] + prm[2 * c + 1]);
                EXPECT_NEAR(r.v[k], t, 1e-12) << k;
            }
        }
    }
}

TEST(Runner, ReusedFactorisationMustContract) {
    // Port equation v = target - i with i = g v + c; A = 1 + g.
    struct Case {
        double gNew;
        double luAfter;  // stored factor after the second solve
    } cases[] = {
        {3.0, 4.0},  // old factor 2 against true 4: no contraction, refactorised
        {1.2, 2.0},  // error shrinks by 0.1 per step: the old factor is kept
        {0.5, 2.0},  // by exactly luRatio = 0.25 per step (all exact): still kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gNew);
        double prm[2] = {1.0, 0.0};
        dk::Runner r = portRunner(1, {-1.0}, {dev(kLinear, 0, 1, prm)}, {0});
        r.luAlways = true;
        r.tol = 1e-13;
        r.maxIter = 40;
        r.target[0] = 1.0;
        r.jac[0] = 1.0;
        r.solveGroup(0);
        ASSERT_EQ(r.luValid[0], 1);
        ASSERT_EQ(r.grpLU[0][0], 2.0);
        prm[0] = c.gNew;
        r.jac[0] = c.gNew;
        r.i[0] = c.gNew * r.v[0];
        r.target[0] = 3.0 - r.i[0];
        r.solveGroup(0);
        EXPECT_EQ(r.grpLU[0][0], c.luAfter);
        EXPECT_EQ(r.luValid[0], 1);
        EXPECT_NEAR(r.v[0], 3.0 / (1.0 + c.gNew), 1e-12);
        EXPECT_EQ(r.fails, 0);
    }
}

// Each contraction test compares with the residual of the iteration just
// before. A stored factor diag(2, 2) against the true Newton matrix
// diag(1.75, 1) shrinks the two port errors by 1/8 and 1/2 per step, so the
// residuals are 1, 1/8, 1/64, 1/512, then 1/1024 once port 1 dominates: a
// ratio of 1/2 to the previous one, though far below luRatio times any older
// residual. The factor must be rebuilt there.
TEST(Runner, ContractionIsJudgedAgainstThePreviousIteration) {
    const double pa[2] = {0.75, 0.0}, pb[2] = {0.0, 0.0};
    dk::Runner r = portRunner(2, {-1.0, 0.0, 0.0, -1.0}, {dev(kLinear, 0, 1, pa), dev(kLinear, 1, 1, pb)}, {0, 0});
    r.luAlways = true;
    r.tol = 1e-13;
    r.maxIter = 40;
    r.grpLU[0] = {2.0, 0.0, 0.0, 2.0};
    r.grpPiv[0] = {0, 1};
    r.luValid[0] = 1;
    r.jac[0] = 0.75;
    r.target = {1.0, 1.0 / 64};  // v = 0 and i = 0: residuals -1 and -1/64
    EXPECT_EQ(r.solveGroup(0), 1.0);
    EXPECT_EQ(r.grpLU[0], (std::vector<double>{1.75, 0.0, 0.0, 1.0}));
    EXPECT_EQ(r.luValid[0], 1);
    EXPECT_NEAR(r.v[0], 1.0 / 1.75, 1e-15);
    EXPECT_NEAR(r.v[1], 1.0 / 64, 1e-15);
    EXPECT_EQ(r.fails, 0);
}

TEST(Runner, LargeGroupFactorisationsAreDroppedEveryStep) {
    dk::Compiler comp;
    dk::Runner r = clipperRunner(comp.compile(clipperNet(1e3, 10e-9, true), kFs));
    r.luLarge = true;
    r.luMinSize = 2;  // the one-port groups stay plain
    r.luValid.assign(r.luValid.size(), 1);
    const double u = 1.0;
    double out;
    r.step(&u, &out);
    EXPECT_EQ(r.luValid, std::vector<char>(2, 0));
}

// Every size and kind of system, solved by the fixed-size code and by the
// general loop in the present floating-point mode.
void expectFixedSizesMatchGeneralLoop() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> U(-1.0, 1.0);
    std::uniform_int_distribution<int> tie(-2, 2);
    for (int n = 1; n <= 20; ++n) {
        // random; small integers with many ties; unit pivots (a group whose
        // devices conduct nothing) with right-hand sides of every kind
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<double> a(static_cast<size_t>(n * n)), b(static_cast<size_t>(n));
            for (double& e : a) e = kind == 0 ? U(rng) : kind == 1 ? tie(rng) : 0.0;
            for (int k = 0; k < n; ++k) a[k * n + k] += kind == 0 ? 0.0 : kind == 1 ? 5.0 : 1.0;
            for (double& e : b) e = U(rng);
            if (kind == 2) {
                const double odd[] = {-0.0, 0.0, kNaN, kInf, -kInf, 4.9e-324, -1e-310};
                for (int k = 0; k < n; ++k)
                    if (k % 2 == 0) b[k] = odd[(n + k) % 7];
                if (n > 1) a[n - 1] = -0.0;  // a signed zero above the diagonal
            }
            std::vector<double> a1 = a, b1 = b, a2 = a, b2 = b;
            const bool ok1 = dk::gaussSolve(n, a1.data(), b1.data());
            const bool ok2 = dk::gaussSolveLoop(n, a2.data(), b2.data());
            ASSERT_EQ(ok1, ok2) << n;
            ASSERT_TRUE(ok1) << n;
            for (int k = 0; k < n; ++k) ASSERT_TRUE(sameBits(b1[k], b2[k])) << n << " " << k;
            for (int k = 0; k < n * n; ++k) ASSERT_TRUE(sameBits(a1[k], a2[k])) << n << " " << k;
            // And it is a solution.
            for (int r = 0; r < n && kind < 2; ++r) {
                double s = 0.0;
                for (int c = 0; c < n; ++c) s += a[r * n + c] * b1[c];
                EXPECT_NEAR(s, b[r], 1e-10) << n << " " << r;
            }
        }
    }
}

TEST(GaussSolve, FixedSizesMatchGeneralLoopBitForBit) {
    expectFixedSizesMatchGeneralLoop();
    // With flush-to-zero and denormals-are-zero, as on the audio thread.
    const unsigned csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040u);
    expectFixedSizesMatchGeneralLoop();
    _mm_setcsr(csr);
}

TEST(GaussSolve, PivotRules) {
    struct Case {
        const char* name;
        int n;
        std::vector<double> a, b;
        bool ok;
        std::vector<double> aAfter;  // the matrix after elimination
    } cases[] = {
        {"1e-300 accepted", 1, {1e-300}, {2e-300}, true, {1e-300}},
        {"-1e-300 accepted", 1, {-1e-300}, {2e-300}, true, {-1e-300}},
        {"below 1e-300 singular", 1, {9.99e-301}, {1.0}, false, {9.99e-301}},
        {"zero pivot singular", 2, {1, 2, 2, 4}, {1, 1}, false, {2, 4, 1, 0}},
        {"tie keeps upper row", 2, {2, 1, -2, 3}, {3, 1}, true, {2, 1, -2, 4}},
        {"larger lower row wins", 2, {1, 2, 3, 4}, {5, 6}, true, {3, 4, 1, 2 - (1.0 / 3) * 4}},
        {"NaN candidate never wins", 2, {1, 0, kNaN, 1}, {1, 1}, true, {1, 0, kNaN, kNaN}},
        // 0 * inf would poison the row if a zero multiplier did not skip it.
        {"zero multiplier skips the row", 2, {1, kInf, 0, 1}, {1, 1}, true, {1, kInf, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto fn : {dk::gaussSolve, dk::gaussSolveLoop}) {
            std::vector<double> a = c.a, b = c.b;
            EXPECT_EQ(fn(c.n, a.data(), b.data()), c.ok);
            for (int k = 0; k < c.n * c.n; ++k) EXPECT_TRUE(sameValue(a[k], c.aAfter[k])) << k << ": " << a[k];
            if (c.ok && c.n == 1) {
                EXPECT_EQ(b[0], c.b[0] / c.a[0]);
            }
        }
    }
    // Known solutions: (2 1; -2 3) x = (3, 1) gives (1, 1); (1 2; 3 4) x = (5, 6) gives (-4, 4.5).
    std::vector<double> a = {2, 1, -2, 3}, b = {3, 1};
    ASSERT_TRUE(dk::gaussSolve(2, a.data(), b.data()));
    EXPECT_EQ(b[0], 1.0);
    EXPECT_EQ(b[1], 1.0);
    a = {1, 2, 3, 4};
    b = {5, 6};
    ASSERT_TRUE(dk::gaussSolve(2, a.data(), b.data()));
    EXPECT_NEAR(b[0], -4.0, 1e-14);
    EXPECT_NEAR(b[1], 4.5, 1e-14);
    // A NaN pivot is not caught.
    a = {kNaN};
    b = {1.0};
    EXPECT_TRUE(dk::gaussSolve(1, a.data(), b.data()));
    EXPECT_TRUE(std::isnan(b[0]));
}

TEST(Runner, SetKeepsStateAndStorageAcrossSameSizeRecompile) {
    dk::Compiler comp;
    dk::Runner r = clipperRunner(comp.compile(clipperNet(1e3, 10e-9, true), kFs));
    r.maxStep = 8.0;
    for (int n = 0; n < 30; ++n) {
        const double u = drive(n);
        double out;
        r.step(&u, &out);
    }
    r.fails = 3;
    r.maxStep = 7.0;
    r.luValid[0] = 1;
    const dk::Runner before = r;
    const double* ptrs[] = {r.x.data(), r.v.data(), r.i.data(), r.jac.data(), r.vb.data(), r.pv.data(),
                            r.amat.data(), r.dv.data(), r.res.data(), r.target.data(), r.iOld.data(),
                            r.vLast.data(), r.vBase.data(), r.z.data(), r.kiv.data(), r.grpLU[0].data()};
    const int* vars0 = r.grpVars[0].data();

    r.set(comp.compile(clipperNet(2.2e3, 10e-9, true), kFs));  // another resistor value
    EXPECT_EQ(r.x, before.x);
    EXPECT_EQ(r.v, before.v);
    EXPECT_EQ(r.i, before.i);
    EXPECT_EQ(r.jac, before.jac);
    EXPECT_EQ(r.vLast, r.v);
    EXPECT_EQ(r.fails, 3);
    EXPECT_EQ(r.maxStep, 7.0);
    EXPECT_EQ(r.luValid, std::vector<char>(2, 0));
    const double* after[] = {r.x.data(), r.v.data(), r.i.data(), r.jac.data(), r.vb.data(), r.pv.data(),
                             r.amat.data(), r.dv.data(), r.res.data(), r.target.data(), r.iOld.data(),
                             r.vLast.data(), r.vBase.data(), r.z.data(), r.kiv.data(), r.grpLU[0].data()};
    for (size_t k = 0; k < std::size(ptrs); ++k) EXPECT_EQ(ptrs[k], after[k]) << k;
    EXPECT_EQ(vars0, r.grpVars[0].data());

    // No extrapolation after a set: the first evaluation is at the present v.
    {
        LogScope log(&r);
        const double u = drive(30);
        double out;
        r.step(&u, &out);
        EXPECT_EQ(gLog.seen[0].v0, before.v[0]);
    }
}

TEST(Runner, SetZeroesStateWhenSizesChange) {
    dk::Compiler comp;
    dk::Runner r = clipperRunner(comp.compile(clipperNet(1e3, 10e-9, true), kFs));
    for (int n = 0; n < 10; ++n) {
        const double u = 1.0;
        double out;
        r.step(&u, &out);
    }
    ASSERT_NE(r.x[0], 0.0);
    ASSERT_NE(r.v[0], 0.0);
    const std::vector<double> x = r.x;

    // One more port (a second diode in parallel): v, i, jac restart, x stays.
    dk::Net two = clipperNet(1e3, 10e-9, true);
    two.port("a", "0");
    r.devs.push_back(dev(kDiode, 1, 1, kDiodePrm));
    r.set(comp.compile(two, kFs));
    EXPECT_EQ(r.x, x);
    EXPECT_EQ(r.v, std::vector<double>(2, 0.0));
    EXPECT_EQ(r.i, std::vector<double>(2, 0.0));
    EXPECT_EQ(r.jac, std::vector<double>(32, 0.0));
    EXPECT_EQ(r.vLast, r.v);

    // One more capacitor: the state restarts.
    two.c("a", "0", 1e-9);
    r.set(comp.compile(two, kFs));
    EXPECT_EQ(r.x, std::vector<double>(2, 0.0));
}

TEST(Runner, DenseCopiesOfWellFilledForms) {
    // An RC ladder of 8 sections: [Xx Xu] is 8 x 9 and fully occupied.
    dk::Net net;
    net.srcs.push_back({net.n("n0"), 100.0, 0});
    for (int k = 0; k < 8; ++k) {
        const std::string a = "n" + std::to_string(k), b = "n" + std::to_string(k + 1);
        net.c(a, "0", 1e-8);
        net.r(a, b, 1e3);
    }
    net.out("n7", "0");
    dk::Compiler comp;
    const dk::Sys sys = comp.compile(net, kFs);
    dk::Runner dense, sparse;
    sparse.denseCsr = false;
    dense.set(sys);
    sparse.set(sys);
    EXPECT_TRUE(dense.sys.csrX.dense);
    EXPECT_EQ(dense.sys.csrX.full.size(), 8u * 9u);
    EXPECT_TRUE(dense.sys.csrY.dense);
    EXPECT_FALSE(sparse.sys.csrX.dense);
    EXPECT_FALSE(sparse.sys.csrY.dense);
    for (int n = 0; n < 500; ++n) {
        const double u = drive(n);
        double a, b;
        dense.step(&u, &a);
        sparse.step(&u, &b);
        ASSERT_NEAR(a, b, 1e-13);
    }
}

TEST(Runner, FailedCompileGivesSilenceAndHoldsState) {
    // Nodes f1, f2 joined by one resistor only make the nodal matrix singular;
    // grounding f1 instead keeps every size the same.
    auto netWith = [](bool singular) {
        dk::Net net = clipperNet(1e3, 10e-9, true);
        net.r("f1", "f2", 1.0);
        if (!singular) net.r("f1", "0", 1.0);
        return net;
    };
    dk::Compiler comp;
    const dk::Sys good = comp.compile(netWith(false), kFs);
    const dk::Sys bad = comp.compile(netWith(true), kFs);
    ASSERT_TRUE(bad.Vi.a.empty());
    ASSERT_EQ(bad.p, 1);

    dk::Runner r = clipperRunner(good), twin = clipperRunner(good);
    int n = 0;
    for (; n < 40; ++n) {
        const double u = drive(n);
        double a, b;
        r.step(&u, &a);
        twin.step(&u, &b);
    }
    r.set(bad);
    const std::vector<double> x = r.x, v = r.v, i = r.i, vLast = r.vLast;
    for (int k = 0; k < 10; ++k) {
        const double u = drive(n);
        double out = 99.0;
        r.step(&u, &out);
        EXPECT_EQ(out, 0.0);
    }
    EXPECT_EQ(r.fails, 10);
    EXPECT_EQ(r.x, x);
    EXPECT_EQ(r.v, v);
    EXPECT_EQ(r.i, i);
    EXPECT_EQ(r.vLast, vLast);

    // Reinstalled, it continues from the held state exactly like a runner that
    // never saw the failed system.
    r.set(good);
    twin.set(good);
    for (; n < 100; ++n) {
        const double u = drive(n);
        double a, b;
        r.step(&u, &a);
        twin.step(&u, &b);
        ASSERT_EQ(a, b) << n;
    }
    EXPECT_EQ(r.fails, 10);
}

TEST(Runner, IntegratorAccumulatesFirstPortVoltageWithClamps) {
    dk::Compiler comp;
    dk::Runner r;
    r.devs = {dev(kDiode, 0, 1, kDiodePrm)};
    r.devs[0].integ = true;
    r.devs[0].nAcc = 2;
    r.devs[0].lim[0] = 1e9;
    r.devs[0].lim[1] = 2e-5;
    r.devGroup = {0};
    r.devFn = testDev;
    r.set(comp.compile(clipperNet(1e3, 10e-9, true), kFs));
    EXPECT_EQ(r.integDevs, std::vector<int>{0});
    EXPECT_EQ(r.devs[0].halfT, 0.5 * kT);
    double sum = 0.0, vPrev = 0.0, lo = 0.0, hi = 0.0;
    for (int n = 0; n < 480; ++n) {
        const double u = drive(n);
        double out;
        r.step(&u, &out);
        sum += 0.5 * kT * (vPrev + r.v[0]);  // trapezoidal area (V s)
        vPrev = r.v[0];
        lo = std::min(lo, r.devs[0].acc[1]);
        hi = std::max(hi, r.devs[0].acc[1]);
    }
    EXPECT_NEAR(r.devs[0].integral, sum, 1e-15);
    EXPECT_EQ(r.devs[0].acc[0], r.devs[0].integral);  // never reaches its limit
    EXPECT_EQ(r.devs[0].lastV, r.v[0]);
    EXPECT_EQ(lo, -2e-5);  // the clipped half-waves drive it to both limits
    EXPECT_EQ(hi, 2e-5);
    EXPECT_EQ(r.devs[0].acc[2], 0.0);  // unused accumulators stay
}

TEST(Runner, StepAllocatesNothing) {
    struct Case {
        const char* name;
        void (*config)(dk::Runner&);
    } cases[] = {
        {"plain", [](dk::Runner&) {}},
        {"cached LU", [](dk::Runner& r) { r.luAlways = true; }},
        {"rescue", [](dk::Runner& r) { r.maxPasses = 0; r.fullTries = 0; }},
        {"options", [](dk::Runner& r) {
             r.probeIdx = {0};
             r.devs[0].integ = true;
             r.devs[0].nAcc = 1;
             r.devs[0].lim[0] = 1.0;
         }},
    };
    dk::Compiler comp;
    const dk::Sys sys = comp.compile(clipperNet(1e3, 10e-9, true), kFs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dk::Runner r;
        r.devs = {dev(kDiode, 0, 1, kDiodePrm)};
        r.devGroup = {0};
        r.devFn = testDev;
        c.config(r);
        r.set(sys);
        double u = 0.0, out = 0.0;
        r.step(&u, &out);  // the first step may size the probe list
        gNewCount = 0;
        gCountNew = true;
        for (int n = 1; n < 500; ++n) {
            u = drive(n);
            r.step(&u, &out);
        }
        gCountNew = false;
        EXPECT_EQ(gNewCount.load(), 0);
        EXPECT_EQ(r.fails, 0);
    }
    // The counter itself works.
    gNewCount = 0;
    gCountNew = true;
    std::vector<double>* probe = new std::vector<double>(4);
    gCountNew = false;
    EXPECT_GE(gNewCount.load(), 1);
    delete probe;
}

TEST(Runner, CopyContinuesExactlyLikeItsSource) {
    dk::Compiler comp;
    dk::Runner a = clipperRunner(comp.compile(clipperNet(1e3, 10e-9, true), kFs));
    for (int n = 0; n < 25; ++n) {
        const double u = drive(n);
        double out;
        a.step(&u, &out);
    }
    dk::Runner b = a;
    for (int n = 25; n < 200; ++n) {
        const double u = drive(n);
        double ya, yb;
        a.step(&u, &ya);
        b.step(&u, &yb);
        ASSERT_TRUE(sameBits(ya, yb)) << n;
    }
}

// A resistive divider (input 0 behind 1 kohm into a, 3 kohm from a to ground,
// output V(a)), optionally with a linear device on a port a-0: no state
// branch, so the state forms have no rows.
TEST(Runner, CircuitWithoutStateBranchesRuns) {
    const double prm[2] = {2e-3, 0.0};
    for (bool port : {false, true}) {
        for (bool dense : {true, false}) {
            SCOPED_TRACE(testing::Message() << "port " << port << " dense " << dense);
            dk::Net net;
            net.srcs.push_back({net.n("a"), 1000.0, 0});
            net.r("a", "0", 3000.0);
            if (port) net.port("a", "0");
            net.out("a", "0");
            dk::Compiler comp;
            const dk::Sys sys = comp.compile(net, kFs);
            ASSERT_EQ(sys.m, 0);
            EXPECT_EQ(sys.csrX.rowptr, std::vector<int>{0});
            dk::Runner r;
            r.denseCsr = dense;
            if (port) {
                r.devs = {dev(kLinear, 0, 1, prm)};
                r.devGroup = {0};
            }
            r.devFn = testDev;
            r.set(sys);
            r.set(comp.compile(net, kFs));  // again, over the installed layout
            const double g = 1.0 / 1000.0 + 1.0 / 3000.0 + (port ? prm[0] : 0.0);
            for (double u : {2.0, -1.0, 0.0, 5.0}) {
                double out = 123.0;
                r.step(&u, &out);
                EXPECT_NEAR(out, u / 1000.0 / g, 1e-12) << u;
            }
            EXPECT_EQ(r.fails, 0);
        }
    }
}

// A circuit of every element kind whose resistor values run through a
// sequence of small changes (incremental compiles) and switch-like jumps
// (full ones); a transconductance gm of 0 decouples node h, so that the
// number of stored entries of the forms changes.
dk::Net everyKindNet(const double* R, double gm) {
    dk::Net net;
    const int a = net.n("a"), d = net.n("d");
    net.srcs.push_back({a, 50.0, 0});
    net.r("a", "b", R[0]);
    net.r("b", "c", R[1]);
    net.r("c", "0", R[2]);
    net.r("b", "d", R[3]);
    net.r("d", "e", R[4]);
    net.r("e", "0", 2200.0);
    net.c("b", "0", 1e-7);
    net.c("c", "d", 1e-8);
    net.c("e", "0", 4.7e-8);
    net.vcs.push_back({0, net.n("f"), net.n("c"), net.n("0"), 0.1});
    net.r("f", "0", 100.0);
    net.vcs.push_back({0, net.n("h"), net.n("b"), net.n("0"), gm});
    net.r("h", "0", 1000.0);
    dk::Net::Ind ind;
    ind.pairs = {{d, 0}, {net.n("f"), 0}};
    ind.L = dk::Mat(2, 2);
    ind.L.a = {1e-3, 0.4e-3, 0.4e-3, 2e-3};
    net.inds.push_back(ind);
    net.port("c", "0");
    net.port("e", "0");
    net.out("d", "0");
    net.out("b", "c");
    net.out("f", "0");
    net.out("h", "0");
    return net;
}

bool sameSys(const dk::Sys& x, const dk::Sys& y) {
    auto same = [](const std::vector<double>& p, const std::vector<double>& q) {
        if (p.size() != q.size()) return false;
        for (std::size_t k = 0; k < p.size(); ++k)
            if (!sameBits(p[k], q[k])) return false;
        return true;
    };
    const dk::Mat* mx[] = {&x.Xx, &x.Xu, &x.Xi, &x.Vx, &x.Vu, &x.Vi, &x.Yx, &x.Yu, &x.Yi, &x.ViT};
    const dk::Mat* my[] = {&y.Xx, &y.Xu, &y.Xi, &y.Vx, &y.Vu, &y.Vi, &y.Yx, &y.Yu, &y.Yi, &y.ViT};
    for (int k = 0; k < 10; ++k)
        if (mx[k]->rows != my[k]->rows || mx[k]->cols != my[k]->cols || !same(mx[k]->a, my[k]->a)) return false;
    const dk::Sys::Csr* fx[] = {&x.csrV, &x.csrVi, &x.csrX, &x.csrY};
    const dk::Sys::Csr* fy[] = {&y.csrV, &y.csrVi, &y.csrX, &y.csrY};
    for (int k = 0; k < 4; ++k)
        if (fx[k]->rowptr != fy[k]->rowptr || fx[k]->col != fy[k]->col || !same(fx[k]->val, fy[k]->val) ||
            fx[k]->cols != fy[k]->cols)
            return false;
    if (x.indG.size() != y.indG.size() || x.indOff != y.indOff || !same(x.capG, y.capG)) return false;
    for (std::size_t k = 0; k < x.indG.size(); ++k)
        if (!same(x.indG[k].a, y.indG[k].a)) return false;
    return x.n == y.n && x.m == y.m && x.p == y.p && x.nin == y.nin && x.nout == y.nout && x.nc == y.nc &&
           sameBits(x.T, y.T);
}

// Compiling in place and installing into the same runner again and again
// gives the results of compiles into new systems, of the compiler's
// reference loops and of a new runner (bit for bit), and after the first round allocates and frees nothing, also
// when the number of stored entries changes and when a runner is copied
// into another of the same shape.
TEST(Runner, RecompileInPlaceMatchesNewObjectsAndAllocatesNothing) {
    const double prm[2][2] = {{1e-3, 0.0}, {5e-4, 1e-4}};
    auto devices = [&](dk::Runner& r) {
        r.devs = {dev(kLinear, 0, 1, prm[0]), dev(kLinear, 1, 1, prm[1])};
        r.devGroup = {0, 1};
        r.devFn = testDev;
    };
    const double steps[][5] = {
        {1000, 2200, 4700, 330, 1e4},  {1001, 2200, 4700, 330, 1e4}, {1001, 2210, 4690, 330, 1e4},
        {0.001, 2210, 4690, 330, 1e4}, {0.001, 1e8, 4690, 0.001, 1e4}, {0.001, 1e8, 4700, 0.001, 1e4},
        {1e8, 0.001, 4700, 1e8, 0.001}, {1e8, 0.001, 4800, 1e8, 0.001}, {1000, 2200, 4700, 330, 1e4},
        {1200, 2000, 4700, 330, 9e3},
    };
    dk::Compiler inPlace, byValue, plain, sse2;
    plain.simd = 0;
    sse2.simd = 1;
    dk::Runner kept, copy;
    devices(kept);
    std::vector<std::size_t> nnz;
    for (int round = 0; round < 3; ++round) {
        for (int st = 0; st < static_cast<int>(std::size(steps)); ++st) {
            const dk::Net net = everyKindNet(steps[st], st % 4 == 3 ? 0.0 : 0.02);
            const dk::Sys fresh = byValue.compile(net, kFs);
            dk::Runner ref;
            devices(ref);
            ref.set(fresh);
            ref.x = kept.x;
            ref.v = kept.v;
            ref.i = kept.i;
            ref.jac = kept.jac;
            ref.vLast = kept.v;
            {
                const Counting c(round > 0);
                const dk::Sys& s = inPlace.compileInPlace(net, kFs);
                kept.set(s);
                copy = kept;
            }
            ASSERT_TRUE(sameSys(inPlace.result, fresh));
            ASSERT_TRUE(sameSys(plain.compile(net, kFs), fresh));  // the reference loops
            ASSERT_TRUE(sameSys(sse2.compile(net, kFs), fresh));   // the SSE2 lanes
            EXPECT_EQ(inPlace.updates, byValue.updates);
            EXPECT_EQ(plain.updates, byValue.updates);
            EXPECT_EQ(sse2.updates, byValue.updates);
            nnz.push_back(fresh.csrX.val.size() + fresh.csrY.val.size() + fresh.csrV.val.size());
            for (int n = 0; n < 20; ++n) {
                const double u = drive(n + 20 * round);
                double y1[4], y2[4], y3[4];
                ref.step(&u, y1);
                {
                    const Counting c(true);
                    kept.step(&u, y2);
                    copy.step(&u, y3);
                }
                for (int k = 0; k < 4; ++k) {
                    ASSERT_TRUE(sameBits(y1[k], y2[k])) << n;
                    ASSERT_TRUE(sameBits(y1[k], y3[k])) << n;
                }
            }
        }
    }
    std::sort(nnz.begin(), nnz.end());
    EXPECT_GT(std::unique(nnz.begin(), nnz.end()) - nnz.begin(), 1);  // the entry counts changed
}

}  // namespace
