// The runner's fast paths against their references, bit for bit: the
// fixed-size Newton solver for groups of 1 to 4 ports against the general
// loop (solveGroupLoop), and Runner::step (entry-residual test in the passes,
// fused [X; Y] product, lane layouts, state update) against a plain
// transcription of the sample algorithm built from solveGroupLoop and the
// plain row loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <xmmintrin.h>

#include "compiler.h"
#include "net.h"
#include "runner.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

::testing::AssertionResult sameVec(const char* what, const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << what << ": sizes differ";
    for (std::size_t k = 0; k < a.size(); ++k)
        if (!same(a[k], b[k]))
            return ::testing::AssertionFailure() << what << "[" << k << "]: " << a[k] << " vs " << b[k];
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Devices. kind selects the law, prm its constants.
//   0 junction  i = Is (E(v / Vt) - 1), E = exp continued linearly above 40; prm {Is, Vt}
//   1 two-port  port 0 a junction (prm 0, 1); port 1 i = g tanh(v0) v1 + gds v1; prm {Is, Vt, g, gds}
//   2 linear    i = G v + c over n ports; prm {G row-major, c}
//   3 dead band i = 0 with a zero slope for |v| <= w, else k (|v| - w) sign(v); prm {w, k}
//   4 coupled   i_r = sum_c G_rc tanh(v_c) over n ports; prm {G row-major}

double junction(double v, double Is, double Vt, double* slope) {
    const double u = v / Vt;
    if (u <= 40.0) {
        const double e = std::exp(u);
        *slope = Is * e / Vt;
        return Is * (e - 1.0);
    }
    const double e40 = std::exp(40.0);
    *slope = Is * e40 / Vt;
    return Is * (e40 * (u - 39.0) - 1.0);
}

void devLaw(const dk::Dev& d, const double* v, double* i, double* jac) {
    const double* p = d.prm;
    const int n = d.n;
    switch (d.kind) {
        case 0:
            i[0] = junction(v[0], p[0], p[1], &jac[0]);
            break;
        case 1: {
            i[0] = junction(v[0], p[0], p[1], &jac[0]);
            const double t = std::tanh(v[0]);
            i[1] = p[2] * t * v[1] + p[3] * v[1];
            jac[1] = 0.0;
            jac[2] = p[2] * (1.0 - t * t) * v[1];
            jac[3] = p[2] * t + p[3];
            break;
        }
        case 2:
            for (int r = 0; r < n; ++r) {
                double s = p[n * n + r];
                for (int c = 0; c < n; ++c) s += p[r * n + c] * v[c];
                i[r] = s;
                for (int c = 0; c < n; ++c) jac[r * n + c] = p[r * n + c];
            }
            break;
        case 3: {
            const double a = std::fabs(v[0]) - p[0];
            i[0] = a > 0.0 ? std::copysign(p[1] * a, v[0]) : 0.0;
            jac[0] = a > 0.0 ? p[1] : 0.0;
            break;
        }
        default:
            for (int r = 0; r < n; ++r) {
                double s = 0.0;
                for (int c = 0; c < n; ++c) {
                    const double t = std::tanh(v[c]);
                    s += p[r * n + c] * t;
                    jac[r * n + c] = p[r * n + c] * (1.0 - t * t);
                }
                i[r] = s;
            }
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

// Evaluates one device into the runner's currents and Jacobian store.
void evalInto(dk::Runner& r, const dk::Dev& d) {
    double buf[16];
    devLaw(d, &r.v[d.off], &r.i[d.off], buf);
    for (int a = 0; a < d.n; ++a)
        for (int b = 0; b < d.n; ++b) r.jac[(d.off + a) * 16 + b] = buf[a * d.n + b];
}

// ---------------------------------------------------------------------------
// Fixed-size solver against the general loop.

const double kJunction[4] = {1e-12, 0.03, 2e-3, 1e-4};
const double kDead[2] = {0.5, 20.0};
double kLinear[20];   // filled per case: G and c of a linear n-port
double kCoupled[16];  // G of a coupled n-port

struct GroupCase {
    const char* name;
    std::vector<int> widths;  // port counts of the tested group's devices
    int kind;                 // law of its multi-port devices (1 two-port, 2 linear, 4 coupled)
    std::function<void(dk::Runner&)> config;
};

// A port-only system: the tested group (tag 0) followed by a one-port
// junction in tag 1, so that targets outside the group move as well.
dk::Runner groupRunner(const GroupCase& c, std::mt19937_64& g) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    dk::Runner r;
    int off = 0;
    for (std::size_t k = 0; k < c.widths.size(); ++k) {
        const int w = c.widths[k];
        const int kind = w == 1 ? (k % 2 ? 3 : 0) : c.kind == 1 ? (w == 2 ? 1 : 4) : c.kind;
        const double* prm = kind == 0 || kind == 1 ? kJunction : kind == 3 ? kDead : kind == 2 ? kLinear : kCoupled;
        r.devs.push_back(dev(kind, off, w, prm));
        r.devGroup.push_back(0);
        off += w;
    }
    r.devs.push_back(dev(0, off, 1, kJunction));
    r.devGroup.push_back(1);
    const int p = off + 1;
    dk::Sys s;
    s.p = p;
    s.T = 1.0 / 48000;
    s.Vx = dk::Mat(p, 0);
    s.Vu = dk::Mat(p, 0);
    s.Xi = dk::Mat(0, p);
    s.Yi = dk::Mat(0, p);
    s.Vi = dk::Mat(p, p);
    // Port resistances of kilohms with weaker couplings.
    for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) s.Vi(a, b) = a == b ? -1e3 * (1.5 + u(g)) : 2e2 * u(g);
    s.finish();
    r.devFn = devLaw;
    r.set(s);
    for (int k = 0; k < p; ++k) {
        r.v[k] = 0.3 * u(g);
        r.target[k] = 0.6 * u(g);
    }
    for (const dk::Dev& d : r.devs) evalInto(r, d);
    c.config(r);
    return r;
}

// Makes every device of group 0 conduct nothing at the present voltages (a
// dead band for one-ports, a zero linear law otherwise) and re-evaluates
// them, so that the group's Jacobian is zero: the Newton matrix is exactly I.
const double kZeroLinear[20] = {};
// With first > 0, only that many of its devices.
void openGroup(dk::Runner& r, std::size_t first = 99) {
    for (std::size_t k = 0; k < r.grpDevs[0].size() && k < first; ++k) {
        dk::Dev& dv = r.devs[r.grpDevs[0][k]];
        dv.kind = dv.n == 1 ? 3 : 2;
        dv.prm = dv.n == 1 ? kDead : kZeroLinear;
        for (int k = 0; k < dv.n; ++k) r.v[dv.off + k] *= 0.5;  // inside the band
        evalInto(r, dv);
    }
}

// Installs Vi(0, 1) = inf, keeping v and target, and opens group 0.
void openInfiniteVi(dk::Runner& r) {
    const std::vector<double> v = r.v, target = r.target;
    r.sys.Vi(0, 1) = INFINITY;
    const dk::Sys s = r.sys;
    r.set(s);
    r.v = v;
    r.target = target;
    openGroup(r);
}

// Dead bands: one conducting everywhere with a subnormal slope, and one whose
// current overflows the residual bound once it conducts.
const double kFaint[2] = {0.0, 2e-308};
const double kSteep[2] = {0.5, 1e40};

void expectFixedSizeSolverMatchesGeneralLoop() {
    auto none = [](dk::Runner&) {};
    const GroupCase cases[] = {
        {"one port", {1}, 2, none},
        {"two one-ports", {1, 1}, 2, none},
        {"two-port", {2}, 1, none},
        {"one-port and two-port", {1, 2}, 1, none},
        {"two-port and one-port", {2, 1}, 1, none},
        {"three one-ports", {1, 1, 1}, 2, none},
        {"three-port", {3}, 4, none},
        {"four-port", {4}, 4, none},
        {"two two-ports", {2, 2}, 1, none},
        {"one-port and three-port", {1, 3}, 4, none},
        {"four one-ports", {1, 1, 1, 1}, 2, none},
        {"portless device first", {0, 1}, 2, none},
        {"portless device between", {1, 0, 2}, 1, none},
        {"five ports: general loop only", {1, 2, 2}, 1, none},
        {"one iteration", {1, 2}, 1, [](dk::Runner& r) { r.maxIter = 1; }},
        {"step limit", {1, 1, 2}, 1, [](dk::Runner& r) { r.maxStep = 1e-3; }},
        {"never within tolerance", {2, 1}, 4, [](dk::Runner& r) { r.tol = -1.0; }},
        {"within tolerance at entry", {1, 2}, 1, [](dk::Runner& r) { r.tol = 10.0; }},
        {"NaN target", {1, 1}, 2, [](dk::Runner& r) { r.target[1] = kNaN; }},
        {"diverged", {2}, 4, [](dk::Runner& r) { r.target[0] = 1e40; }},
        {"singular Newton matrix", {2}, 2, [](dk::Runner& r) {
             // Vi J = I exactly on the group, so I - Vi J is zero.
             r.sys.Vi(0, 0) = 2.0;
             r.sys.Vi(0, 1) = r.sys.Vi(1, 0) = 0.0;
             r.sys.Vi(1, 1) = 4.0;
             const double G[4] = {0.5, 0.0, 0.0, 0.25};
             std::copy(G, G + 4, kLinear);
             for (const dk::Dev& d : r.devs) evalInto(r, d);
         }},
        {"cached LU mode", {1, 2}, 1, [](dk::Runner& r) { r.luAlways = true; }},
        {"large-group LU mode", {2, 2}, 1, [](dk::Runner& r) { r.luLarge = true; r.luMinSize = 4; }},
        {"line search", {1, 1, 1}, 2, [](dk::Runner& r) { r.damped = true; }},
        {"no iterations", {1}, 2, [](dk::Runner& r) { r.maxIter = 0; }},
        // Groups that conduct nothing at entry; random targets inside and
        // outside the dead band, so some start conducting after the first step.
        {"open one port", {1}, 2, [](dk::Runner& r) { openGroup(r); }},
        {"open two one-ports", {1, 1}, 2, [](dk::Runner& r) { openGroup(r); }},
        {"open two-port", {2}, 2, [](dk::Runner& r) { openGroup(r); }},
        {"open one-port and two-port", {1, 2}, 2, [](dk::Runner& r) { openGroup(r); }},
        {"open three-port", {3}, 2, [](dk::Runner& r) { openGroup(r); }},
        {"open four one-ports", {1, 1, 1, 1}, 2, [](dk::Runner& r) { openGroup(r); }},
        {"first device open, second conducting", {1, 1}, 2, [](dk::Runner& r) {
             r.devs[1].kind = 0;
             r.devs[1].prm = kJunction;
             evalInto(r, r.devs[1]);
             openGroup(r, 1);
         }},
        {"open, one iteration", {1, 1}, 2, [](dk::Runner& r) { openGroup(r); r.maxIter = 1; }},
        {"open, step limit", {1, 2}, 2, [](dk::Runner& r) { openGroup(r); r.maxStep = 1e-3; }},
        {"open, NaN target", {1, 1}, 2, [](dk::Runner& r) { openGroup(r); r.target[1] = kNaN; }},
        {"open, infinite target", {1, 1}, 2, [](dk::Runner& r) { openGroup(r); r.target[0] = -INFINITY; }},
        {"open, signed zero and subnormal residuals", {1, 1, 1}, 2, [](dk::Runner& r) {
             openGroup(r);
             r.tol = -1.0;  // every iteration runs
             r.v[0] = -0.0;
             r.target[0] = 0.0;
             r.v[1] = 3e-310;
             r.target[1] = 1e-310;
             r.v[2] = -2e-310;
             r.target[2] = 0.0;
         }},
        // inf 0 is NaN, so the Newton matrix is not I; the solver must see it.
        // Vi(0, 1) meets the second one-port's column, or the second port of
        // the two-port in both of its columns.
        {"open, but an infinite Vi entry", {1, 1}, 2, openInfiniteVi},
        {"open two-port, but an infinite Vi entry", {2}, 2, openInfiniteVi},
        {"open, but a subnormal slope", {1, 1}, 2, [](dk::Runner& r) {
             // Vi J is a tiny normal number unless denormals are zero, so the
             // matrix is I only then; the zero residual of port 0 shows the
             // off-diagonal entry in v[0].
             openGroup(r, 1);
             r.devs[1].kind = 3;
             r.devs[1].prm = kFaint;
             evalInto(r, r.devs[1]);
             r.v[0] = r.target[0] = 0.0;
             evalInto(r, r.devs[0]);
         }},
        {"open, one iteration from signed zeros", {1, 1, 1}, 2, [](dk::Runner& r) {
             // Residual +0 at port 0: its step is -0 - 0 dv1 - 0 dv2, whose
             // sign v[0] = -0 keeps.
             openGroup(r);
             r.maxIter = 1;
             r.v[0] = r.target[0] = -0.0;
             evalInto(r, r.devs[0]);
         }},
        {"open, diverging after the first step", {1}, 2, [](dk::Runner& r) {
             openGroup(r);
             r.devs[0].prm = kSteep;  // open at entry; 1e40 A once the step reaches 2 V
             r.target[0] = 2.0;
         }},
    };
    std::mt19937_64 g(99);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const GroupCase& c : cases) {
        for (int rep = 0; rep < 25; ++rep) {
            SCOPED_TRACE(testing::Message() << c.name << " rep " << rep);
            for (int k = 0; k < 16; ++k) kLinear[k] = 1e-3 * u(g);
            for (int k = 16; k < 20; ++k) kLinear[k] = 1e-4 * u(g);
            for (double& e : kCoupled) e = 2e-3 * u(g);
            dk::Runner fast = groupRunner(c, g);
            dk::Runner loop = fast;
            const double rf = fast.solveGroup(0);
            const double rl = loop.solveGroupLoop(0);
            ASSERT_TRUE(same(rf, rl)) << rf << " vs " << rl;
            ASSERT_TRUE(sameVec("v", fast.v, loop.v));
            ASSERT_TRUE(sameVec("i", fast.i, loop.i));
            ASSERT_TRUE(sameVec("jac", fast.jac, loop.jac));
            ASSERT_TRUE(sameVec("target", fast.target, loop.target));
            for (int q : fast.grpVars[0]) ASSERT_TRUE(same(fast.iOld[q], loop.iOld[q])) << "iOld " << q;
            ASSERT_EQ(fast.fails, loop.fails);
        }
    }
}

TEST(RunnerPaths, FixedSizeSolverMatchesGeneralLoop) {
    expectFixedSizeSolverMatchesGeneralLoop();
    // Flush-to-zero with denormals-are-zero (the audio thread's mode),
    // denormals-are-zero alone, where a subnormal residual divided by a unit
    // pivot becomes 0, and flush-to-zero alone, where subnormal operands
    // count but subnormal results do not.
    const unsigned csr = _mm_getcsr();
    for (unsigned mode : {0x8040u, 0x0040u, 0x8000u}) {
        SCOPED_TRACE(testing::Message() << "MXCSR mode bits " << std::hex << mode);
        _mm_setcsr(csr | mode);
        expectFixedSizeSolverMatchesGeneralLoop();
        _mm_setcsr(csr);
    }
}

TEST(RunnerPaths, GroupPlansCoverSmallGroupsOnly) {
    std::mt19937_64 g(5);
    const GroupCase small{"small", {1, 2}, 1, [](dk::Runner&) {}};
    const GroupCase big{"big", {2, 2, 1}, 1, [](dk::Runner&) {}};
    const dk::Runner a = groupRunner(small, g), b = groupRunner(big, g);
    ASSERT_EQ(a.grpPlan.size(), 3u);  // tags 0, 1 and the group of all devices
    EXPECT_EQ(a.grpPlan[0].n, 3);
    EXPECT_EQ(a.grpPlan[1].n, 1);
    EXPECT_EQ(a.grpPlan[2].n, 4);
    EXPECT_EQ(b.grpPlan[0].n, 0);  // five ports: the general loop
    EXPECT_EQ(b.grpPlan[1].n, 1);
    EXPECT_EQ(b.grpPlan[2].n, 0);
    // Columns of the Newton matrix: device first port, column within it, width.
    const int off[3] = {0, 1, 1}, j[3] = {0, 0, 1}, w[3] = {1, 2, 2};
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(a.grpPlan[0].cOff[c], off[c]) << c;
        EXPECT_EQ(a.grpPlan[0].cJ[c], j[c]) << c;
        EXPECT_EQ(a.grpPlan[0].cW[c], w[c]) << c;
    }
}

// ---------------------------------------------------------------------------
// Runner::step against a transcription of the sample algorithm.

// Calls the device and copies its Jacobian into the store.
void evalRef(dk::Runner& r, const dk::Dev& d) {
    double buf[16];
    r.devFn(d, &r.v[d.off], &r.i[d.off], buf);
    for (int a = 0; a < d.n; ++a)
        for (int b = 0; b < d.n; ++b) r.jac[(d.off + a) * 16 + b] = buf[a * d.n + b];
}

// One sample as the runner's algorithm states it, with the general group
// solver and the plain row loops.
void referenceStep(dk::Runner& r, const double* in, double* out) {
    const dk::Sys& s = r.sys;
    const int m = s.m, p = s.p, nin = s.nin, G = static_cast<int>(r.grpVars.size()) - 1;
    if (r.luLarge) std::fill(r.luValid.begin(), r.luValid.end(), 0);
    for (int k = 0; k < m; ++k) r.z[k] = r.x[k];
    for (int k = 0; k < nin; ++k) r.z[m + k] = in[k];
    s.csrV.applyPlain(r.z.data(), r.pv.data());
    for (int k = 0; k < p; ++k) {
        const double nv = 2.0 * r.v[k] - r.vLast[k];
        r.vLast[k] = r.v[k];
        r.v[k] = nv;
    }
    for (const dk::Dev& d : r.devs) evalRef(r, d);
    s.csrVi.applyPlain(r.i.data(), r.kiv.data());
    for (int k = 0; k < p; ++k) r.target[k] = r.pv[k] + r.kiv[k];
    bool done = false;
    for (int pass = 0; pass < r.maxPasses && !done; ++pass) {
        double worst = 0.0;
        for (int g = 0; g < G; ++g) {
            const double rho = r.solveGroupLoop(g);
            if (!(rho <= worst)) worst = rho;
        }
        if (worst < r.tol) done = true;
    }
    if (!done) {
        r.damped = r.dampFull;
        for (int t = 0; t < r.fullTries && !done; ++t) done = r.solveGroupLoop(G) < r.tol;
        r.damped = false;
    }
    if (!done) {
        r.v = r.vLast;
        for (const dk::Dev& d : r.devs) evalRef(r, d);
        s.csrVi.applyPlain(r.i.data(), r.kiv.data());
        for (int k = 0; k < p; ++k) r.target[k] = r.kiv[k] + r.pv[k];
        const int saveIter = r.maxIter;
        const double saveStep = r.maxStep;
        r.damped = true;
        r.maxIter = 60;
        r.maxStep = 10.0;
        double last = 0.0;
        for (int t = 0; t < 4; ++t) {
            last = r.solveGroupLoop(G);
            if (last < r.tol) break;
        }
        r.damped = false;
        r.maxIter = saveIter;
        r.maxStep = saveStep;
        if (!(last < r.tol)) r.fails += 1;
    }
    for (int di : r.integDevs) {
        dk::Dev& d = r.devs[di];
        const double uu = r.v[d.off];
        const double h = (d.lastV + uu) * d.halfT;
        for (int j = 0; j < d.nAcc; ++j) d.acc[j] = std::max(std::min(d.acc[j] + h, d.lim[j]), -d.lim[j]);
        d.integral += h;
        d.lastV = uu;
    }
    for (int k = 0; k < p; ++k) r.z[m + nin + k] = r.i[k];
    s.csrX.applyPlain(r.z.data(), r.vb.data());
    s.csrY.applyPlain(r.z.data(), out);
    r.probeVal.resize(r.probeIdx.size());
    for (std::size_t k = 0; k < r.probeIdx.size(); ++k) {
        const int j = r.probeIdx[k];
        r.probeVal[k] = s.capG[j] * r.vb[j] + r.x[j];
    }
    for (int j = 0; j < s.nc; ++j) r.x[j] = -(2.0 * s.capG[j] * r.vb[j] + r.x[j]);
    for (std::size_t k = 0; k < s.indG.size(); ++k) {
        const dk::Mat& M = s.indG[k];
        const int o = s.indOff[k];
        std::vector<double> sum(M.rows, 0.0);
        for (int a = 0; a < M.rows; ++a)
            for (int b = 0; b < M.cols; ++b) sum[a] += M(a, b) * r.vb[o + b];
        for (int a = 0; a < M.rows; ++a) r.x[o + a] = r.x[o + a] + 2.0 * sum[a];
    }
}

// Two independent stages, as in the preamp's signal path and supply (so the
// state products are sparse and fused): stage A, input 0 into an RC ladder
// with a junction clamp, a dead-band limiter behind a transconductance and
// a two-port; stage B, input 1 into an inductor and a junction. With small
// set, stage A alone in a shorter ladder: its state products are dense.
const double kJ1[2] = {1e-12, 0.04};
const double kTwo[4] = {1e-12, 0.03, 2e-3, 1e-4};
const double kBand[2] = {1.0, 5.0};

dk::Net stages(bool small) {
    dk::Net n;
    n.srcs.push_back({n.n("in"), 1e3, 0});
    n.r("in", "a1", 2.2e3);
    n.c("a1", "0", 22e-9);
    n.r("a1", "a2", 4.7e3);
    n.c("a2", "0", 10e-9);
    n.c("a2", "a3", 100e-9);
    n.r("a3", "0", 47e3);
    n.vcs.push_back({0, n.n("o"), n.n("a3"), 0, 0.05});
    n.r("o", "0", 1e3);
    n.c("o", "0", 1e-9);
    n.r("o", "g", 10e3);
    n.c("g", "0", 100e-12);
    n.r("d", "0", 10e3);
    n.r("s", "0", 1e3);
    if (!small) {
        n.c("s", "0", 10e-6);
        n.c("d", "0", 470e-12);
        n.srcs.push_back({n.n("vp"), 10.0, 1});
        n.c("vp", "0", 10e-6);
        n.r("vp", "b1", 100.0);
        dk::Net::Ind ind;
        ind.pairs = {{n.n("b1"), n.n("b2")}};
        ind.L = dk::Mat(1, 1);
        ind.L(0, 0) = 10e-3;
        n.inds.push_back(ind);
        n.r("b2", "0", 220.0);
        n.c("b2", "0", 1e-6);
    }
    n.port("a2", "0");  // junction clamp
    n.port("o", "0");   // dead-band limiter
    n.port("g", "s");   // two-port: gate-source, drain-source
    n.port("d", "s");
    if (!small) n.port("b2", "0");
    n.out("o", "0");
    n.out("d", "0");
    n.out("a2", "0");
    if (!small) n.out("b2", "0");
    return n;
}

struct StepCase {
    const char* name;
    bool small;
    std::function<void(dk::Runner&)> config;
};

TEST(RunnerPaths, StepMatchesTranscriptionBitForBit) {
    auto none = [](dk::Runner&) {};
    const StepCase cases[] = {
        {"two stages", false, none},
        {"one dense stage", true, none},
        {"plain forms", false, [](dk::Runner& r) { r.denseCsr = false; }},
        {"one pass, one try", false, [](dk::Runner& r) { r.maxPasses = 1; r.fullTries = 1; }},
        {"rescue every sample", true, [](dk::Runner& r) { r.maxPasses = 0; r.fullTries = 0; }},
        {"damped tries", false, [](dk::Runner& r) { r.maxPasses = 1; r.dampFull = true; }},
        {"cached LU", false, [](dk::Runner& r) { r.luAlways = true; }},
        {"cached LU for large groups", true, [](dk::Runner& r) { r.luLarge = true; r.luMinSize = 2; }},
        {"two iterations", false, [](dk::Runner& r) { r.maxIter = 2; }},
        {"tag groups out of port order", false, [](dk::Runner& r) { r.devGroup = {0, 2, 1, 2}; }},
        {"loose tolerance", false, [](dk::Runner& r) { r.tol = 1e-2; }},
        {"a port no device owns", false, [](dk::Runner& r) {
             r.devs.pop_back();
             r.devGroup.pop_back();
         }},
        {"a tolerance no residual meets", true, [](dk::Runner& r) {
             r.tol = 0.0;
             r.maxPasses = 2;
             r.fullTries = 1;
         }},
        {"integrator and probes", false, [](dk::Runner& r) {
             r.devs[1].integ = true;
             r.devs[1].nAcc = 2;
             r.devs[1].lim[0] = 1e-4;
             r.devs[1].lim[1] = 1.0;
             r.probeIdx = {0, 2};
         }},
    };
    dk::Compiler comp;
    const dk::Sys big = comp.compile(stages(false), 96000.0);
    const dk::Sys small = comp.compile(stages(true), 96000.0);
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        dk::Runner fast;
        fast.devs = {dev(0, 0, 1, kJ1), dev(3, 1, 1, kBand), dev(1, 2, 2, kTwo)};
        fast.devGroup = {0, 1, 2};
        if (!c.small) {
            fast.devs.push_back(dev(0, 4, 1, kJ1));
            fast.devGroup = {0, 0, 1, 2};
        }
        fast.devFn = devLaw;
        c.config(fast);
        fast.set(c.small ? small : big);
        fast.maxStep = 8.0;
        // The fused product runs when both state products are sparse.
        EXPECT_EQ(fast.csrXY.rowCount() > 0, !fast.sys.csrX.dense && !fast.sys.csrY.dense);
        if (c.small && fast.denseCsr) {
            EXPECT_TRUE(fast.sys.csrX.dense);
        }
        if (!c.small) {
            EXPECT_GT(fast.csrXY.rowCount(), 0);
        }
        dk::Runner ref = fast;
        const int nout = fast.sys.nout;
        std::vector<double> of(nout), orf(nout);
        for (int n = 0; n < 3000; ++n) {
            const double t = n / 96000.0;
            double in[2] = {3.0 * std::sin(2.0 * 3.141592653589793 * 220.0 * t), 9.0};
            if (n % 701 == 350) in[0] = 400.0;  // kicks that need the later stages of the sample
            fast.step(in, of.data());
            referenceStep(ref, in, orf.data());
            ASSERT_TRUE(sameVec("out", of, orf)) << "sample " << n;
            ASSERT_TRUE(sameVec("vb", fast.vb, ref.vb)) << "sample " << n;
            ASSERT_TRUE(sameVec("x", fast.x, ref.x)) << "sample " << n;
            ASSERT_TRUE(sameVec("v", fast.v, ref.v)) << "sample " << n;
            ASSERT_TRUE(sameVec("i", fast.i, ref.i)) << "sample " << n;
            ASSERT_TRUE(sameVec("probes", fast.probeVal, ref.probeVal)) << "sample " << n;
            ASSERT_EQ(fast.fails, ref.fails) << "sample " << n;
            for (std::size_t d = 0; d < fast.devs.size(); ++d) {
                ASSERT_TRUE(same(fast.devs[d].integral, ref.devs[d].integral));
                ASSERT_TRUE(same(fast.devs[d].acc[0], ref.devs[d].acc[0]));
            }
        }
    }
}

}  // namespace
