#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "ac.h"
#include "compiler.h"
#include "net.h"
#include "runner.h"
#include "sys.h"

namespace {

using C = std::complex<double>;
constexpr double kTwoPi = 6.283185307179586;

using Blocks = std::vector<std::vector<double>>;
using Pairs = std::vector<std::pair<int, int>>;

C ac(const dk::Net& net, double f, int in, int a, int b, const Blocks& blocks = {},
     const Pairs& pairs = {}) {
    return dk::acResponse(net, blocks, pairs, f, in, a, b);
}

void addSrc(dk::Net& net, const char* node, double r, int in) {
    net.srcs.push_back({net.n(node), r, in});
}

// Source of 1 V behind 1 kOhm into node "o", 1 kOhm to ground.
dk::Net divider() {
    dk::Net net;
    addSrc(net, "o", 1000.0, 0);
    net.r("o", "0", 1000.0);
    return net;
}

TEST(AcResponse, DividerIsExactlyHalfAtEveryFrequency) {
    const dk::Net net = divider();
    for (double f : {0.0, 1.0, 1000.0, 1e6}) {
        const C v = ac(net, f, 0, 1, 0);
        EXPECT_EQ(v.real(), 0.5) << f;
        EXPECT_EQ(v.imag(), 0.0) << f;
        // Another input number drives nothing.
        EXPECT_EQ(ac(net, f, 1, 1, 0), C(0.0, 0.0)) << f;
    }
}

TEST(AcResponse, RcLowPassAtCornerIsHalfMinusHalfJ) {
    dk::Net net;
    addSrc(net, "o", 1000.0, 0);
    net.c("o", "0", 1e-6);
    const double fc = 1.0 / (kTwoPi * 1000.0 * 1e-6);
    const C v = ac(net, fc, 0, 1, 0);
    EXPECT_NEAR(v.real(), 0.5, 1e-12);
    EXPECT_NEAR(v.imag(), -0.5, 1e-12);
    // One decade above the corner: 1 / (1 + 10j).
    const C hi = ac(net, 10.0 * fc, 0, 1, 0);
    const C want = 1.0 / C(1.0, 10.0);
    EXPECT_NEAR(std::abs(hi - want), 0.0, 1e-12);
}

TEST(AcResponse, MeasuredNodesAndGround) {
    // Two 1 kOhm resistors in series below the source: V(1) = 2/3, V(2) = 1/3.
    dk::Net net;
    addSrc(net, "a", 1000.0, 0);
    net.r("a", "b", 1000.0);
    net.r("b", "0", 1000.0);
    const C v1 = ac(net, 50.0, 0, 1, 0);
    const C v2 = ac(net, 50.0, 0, 2, 0);
    EXPECT_NEAR(v1.real(), 2.0 / 3.0, 1e-15);
    EXPECT_NEAR(v2.real(), 1.0 / 3.0, 1e-15);
    EXPECT_EQ(ac(net, 50.0, 0, 1, 2), v1 - v2);
    EXPECT_EQ(ac(net, 50.0, 0, 0, 2), -v2);
    EXPECT_EQ(ac(net, 50.0, 0, 2, 2), C(0.0, 0.0));
    EXPECT_EQ(ac(net, 50.0, 0, 0, 0), C(0.0, 0.0));

    const dk::Net empty;
    EXPECT_EQ(ac(empty, 1000.0, 0, 0, 0), C(0.0, 0.0));
}

TEST(AcResponse, FloatingNodesGetTinyConductanceToGround) {
    // A node nothing touches, and two nodes joined only by a capacitor at DC.
    dk::Net net = divider();
    net.n("lonely");
    net.c("p", "q", 1e-6);
    for (int node : {2, 3, 4}) EXPECT_EQ(ac(net, 0.0, 0, node, 0), C(0.0, 0.0)) << node;
    EXPECT_EQ(ac(net, 0.0, 0, 1, 0), C(0.5, 0.0));

    // The fixed diagonal is 1e-12 S: a current of 1e-12 A per volt into the
    // lonely node, controlled by nothing but the driven divider, reads back
    // as exactly V(o) * 1e-12 / 1e-12.
    dk::Net probe = divider();
    probe.n("lonely");
    probe.vcs.push_back({0, 2, 1, 0, 1e-12});
    const C v = ac(probe, 100.0, 0, 2, 0);
    EXPECT_NEAR(v.real(), 0.5, 1e-15);
    EXPECT_EQ(v.imag(), 0.0);
}

TEST(AcResponse, SourcesOfEveryInputLoadTheirNodes) {
    // Two sources on input 0 and one on input 1, all 1 kOhm into the same node.
    dk::Net net;
    addSrc(net, "o", 1000.0, 0);
    addSrc(net, "o", 1000.0, 0);
    addSrc(net, "o", 1000.0, 1);
    addSrc(net, "0", 1000.0, 0);  // a source on ground does nothing
    const struct {
        int in;
        double want;
    } cases[] = {{0, 2.0 / 3.0}, {1, 1.0 / 3.0}, {2, 0.0}};
    for (const auto& c : cases) {
        const C v = ac(net, 440.0, c.in, 1, 0);
        EXPECT_NEAR(v.real(), c.want, 1e-15) << c.in;
        EXPECT_EQ(v.imag(), 0.0) << c.in;
    }
}

TEST(AcResponse, ControlledSourcesFollowTheirDirection) {
    // Divider at node 1 (V = 0.5), 2 kOhm from node 2 to ground, and a
    // current g * (V(c) - V(d)) leaving a and entering b.
    const double g = 1e-3;
    const double R = 2000.0;
    const struct {
        int a, b, c, d;
        double want;  // V(2)
    } cases[] = {
        {0, 2, 1, 0, g * 0.5 * R},   // a on ground: only the row of b is stamped
        {2, 0, 1, 0, -g * 0.5 * R},  // current leaves node 2
        {0, 2, 0, 1, -g * 0.5 * R},  // control reversed
    };
    for (const auto& c : cases) {
        dk::Net net = divider();
        net.r("n2", "0", R);
        net.vcs.push_back({c.a, c.b, c.c, c.d, g});
        const C v = ac(net, 1000.0, 0, 2, 0);
        EXPECT_NEAR(v.real(), c.want, 1e-12) << c.a << c.b << c.c << c.d;
        EXPECT_EQ(v.imag(), 0.0);
        // The driving node is not loaded by a controlled source.
        EXPECT_EQ(ac(net, 1000.0, 0, 1, 0), C(0.5, 0.0));
    }
}

// Inverting amplifier with a finite-gain op-amp (VCCS A/Ro behind Ro) and a
// feedback capacitor: the output node's column dominates the inverting
// input's, so the elimination must exchange rows.
TEST(AcResponse, OpAmpStageMatchesClosedForm) {
    const double Rs = 1000.0, Rin = 10000.0, Rf = 100000.0, Cf = 1e-9, A = 1e4, Ro = 100.0;
    dk::Net net;
    addSrc(net, "in", Rs, 0);
    net.r("in", "n", Rin);
    net.r("n", "out", Rf);
    net.c("n", "out", Cf);
    net.vcs.push_back({0, net.n("out"), 0, net.n("n"), A / Ro});
    net.r("out", "0", Ro);

    for (double f : {10.0, 1000.0, 1591.5494309189535, 20000.0}) {
        // Node n: (1 - Vn)/Ra + (Vout - Vn) Yf = 0.
        // Node out: -g Vn = Vout/Ro + (Vout - Vn) Yf.
        const C Yf(1.0 / Rf, kTwoPi * f * Cf);
        const double Ra = Rs + Rin;
        const double g = A / Ro;
        const C k = (Yf - g) / (1.0 / Ro + Yf);
        const C vn = (1.0 / Ra) / (1.0 / Ra + (1.0 - k) * Yf);
        const C want = k * vn;
        const C got = ac(net, f, 0, net.n("out"), 0);
        EXPECT_LT(std::abs(got - want), 1e-12 * std::abs(want)) << f;
        EXPECT_LT(std::abs(ac(net, f, 0, net.n("n"), 0) - vn), 1e-12 * std::abs(vn) + 1e-15) << f;
    }
}

TEST(AcResponse, TinyPivotIsExchangedForTheLargestRow) {
    // Node 1 has no element to ground (diagonal 1e-12 after the fix) but is
    // coupled to node 2 by two unit transconductances; 1 A enters node 1:
    //   1e-12 V1 + V2 = 1,  V1 + V2 = 0  ->  V2 = -V1 = 1 / (1 - 1e-12).
    // Eliminating on the 1e-12 pivot would lose about four digits of V1.
    dk::Net sys;
    sys.n("v1");
    sys.r("v2", "0", 1.0);
    sys.vcs.push_back({1, 0, 2, 0, 1.0});
    sys.vcs.push_back({2, 0, 1, 0, 1.0});
    sys.isrcs.push_back({0, 1, 0, 1.0});
    const double v2 = 1.0 / (1.0 - 1e-12);
    EXPECT_NEAR(ac(sys, 1000.0, 0, 2, 0).real(), v2, 1e-15);
    EXPECT_NEAR(ac(sys, 1000.0, 0, 1, 0).real(), -v2, 1e-15);
}

bool sameBits(C a, C b) {
    return std::bit_cast<std::uint64_t>(a.real()) == std::bit_cast<std::uint64_t>(b.real()) &&
           std::bit_cast<std::uint64_t>(a.imag()) == std::bit_cast<std::uint64_t>(b.imag());
}

// Row-major n x n complex matrices; lowerWins lets a later row of equal
// modulus take the pivot, which is the rule the analysis must not follow.
int pivotRow(const std::vector<C>& M, int n, int k, bool lowerWins) {
    int piv = k;
    double best = std::abs(M[k * n + k]);
    for (int i = k + 1; i < n; ++i) {
        const double m = std::abs(M[i * n + k]);
        if (m > best || (lowerWins && m == best)) {
            best = m;
            piv = i;
        }
    }
    return piv;
}

// Nodal solve in the analysis's order: forward elimination with the factor
// h Y(i,k), rows with a zero factor skipped, then back substitution.
std::vector<C> solveNodal(std::vector<C> Y, std::vector<C> I, bool lowerWins) {
    const int n = static_cast<int>(I.size());
    for (int k = 0; k < n; ++k) {
        const int piv = pivotRow(Y, n, k, lowerWins);
        if (piv != k) {
            for (int j = 0; j < n; ++j) std::swap(Y[k * n + j], Y[piv * n + j]);
            std::swap(I[k], I[piv]);
        }
        const C h = C(1.0, 0.0) / Y[k * n + k];
        if (k == n - 1) break;
        for (int i = k + 1; i < n; ++i) {
            const C q = h * Y[i * n + k];
            if (q == C(0.0, 0.0)) continue;
            for (int j = k; j < n; ++j) Y[i * n + j] -= q * Y[k * n + j];
            I[i] -= q * I[k];
        }
    }
    for (int k = n - 1; k >= 0; --k) {
        C s = I[k];
        for (int j = k + 1; j < n; ++j) s -= Y[k * n + j] * I[j];
        I[k] = s / Y[k * n + k];
    }
    return I;
}

// (j w L)^-1 by Gauss-Jordan elimination beside the identity.
std::vector<C> windingAdmittance(const dk::Mat& L, double w, bool lowerWins) {
    const int m = L.rows;
    std::vector<C> Z(static_cast<std::size_t>(m * m)), W(Z.size());
    for (int r = 0; r < m; ++r) {
        for (int c = 0; c < m; ++c) Z[r * m + c] = C(L(r, c) * 0.0, L(r, c) * w);
        W[r * m + r] = C(1.0, 0.0);
    }
    for (int k = 0; k < m; ++k) {
        const int piv = pivotRow(Z, m, k, lowerWins);
        if (piv != k)
            for (int c = 0; c < m; ++c) {
                std::swap(Z[k * m + c], Z[piv * m + c]);
                std::swap(W[k * m + c], W[piv * m + c]);
            }
        const C s = C(1.0, 0.0) / Z[k * m + k];
        for (int c = 0; c < m; ++c) {
            Z[k * m + c] *= s;
            W[k * m + c] *= s;
        }
        for (int i = 0; i < m; ++i) {
            if (i == k) continue;
            const C z = Z[i * m + k];
            for (int c = 0; c < m; ++c) {
                Z[i * m + c] -= z * Z[k * m + c];
                W[i * m + c] -= z * W[k * m + c];
            }
        }
    }
    return W;
}

// Both pivot searches keep the first row of largest modulus. Each circuit
// ties in column 0 (rows of equal modulus) and the other choice rounds the
// node voltages differently, so the result bits show which row was taken.
TEST(AcResponse, FirstRowOfLargestModulusWinsTies) {
    const double f = 1000.0, w = f * kTwoPi;

    // Elimination: nodes p and q joined by 0.5 Ohm || 1 uF give Y(p,p) = y
    // and Y(q,p) = -y; q has 3 Ohm to ground and the source (7 Ohm).
    {
        dk::Net net;
        net.r("p", "q", 0.5);
        net.r("q", "0", 3.0);
        net.c("p", "q", 1e-6);
        addSrc(net, "q", 7.0, 0);
        const C y = C(1.0 / 0.5, 0.0) + C(0.0, w * 1e-6);
        std::vector<C> Y = {y, -y, -y, C(1.0 / 0.5, 0.0) + C(1.0 / 3.0, 0.0) + C(0.0, w * 1e-6)};
        Y[3].real(Y[3].real() + 1.0 / 7.0);
        const std::vector<C> I = {C(0.0, 0.0), C(1.0 / 7.0, 0.0)};
        ASSERT_EQ(std::abs(Y[0]), std::abs(Y[2]));
        const std::vector<C> want = solveNodal(Y, I, false), other = solveNodal(Y, I, true);
        ASSERT_FALSE(sameBits(want[0], other[0]) && sameBits(want[1], other[1]));
        for (int node : {1, 2}) EXPECT_TRUE(sameBits(ac(net, f, 0, node, 0), want[node - 1])) << node;
    }

    // Winding inversion: L(1,0) = L(0,0) (coupling k = 0.63); sources of
    // 50 Ohm (driven) and 200 Ohm on the two winding nodes.
    {
        dk::Net net;
        addSrc(net, "p", 50.0, 0);
        addSrc(net, "s", 200.0, 1);
        dk::Net::Ind ind;
        ind.pairs = {{1, 0}, {2, 0}};
        ind.L = dk::Mat(2, 2);
        ind.L.a = {2e-3, 2e-3, 2e-3, 5e-3};
        net.inds.push_back(ind);
        auto solve = [&](const std::vector<C>& W) {
            std::vector<C> Y = {C(1.0 / 50.0, 0.0), C(0.0, 0.0), C(0.0, 0.0), C(1.0 / 200.0, 0.0)};
            for (int k = 0; k < 4; ++k) Y[k] += W[k];
            return solveNodal(Y, {C(1.0 / 50.0, 0.0), C(0.0, 0.0)}, false);
        };
        const std::vector<C> want = solve(windingAdmittance(ind.L, w, false));
        const std::vector<C> other = solve(windingAdmittance(ind.L, w, true));
        ASSERT_FALSE(sameBits(want[0], other[0]) && sameBits(want[1], other[1]));
        for (int node : {1, 2}) EXPECT_TRUE(sameBits(ac(net, f, 0, node, 0), want[node - 1])) << node;
    }
}

TEST(AcResponse, DeviceBlocksActAsConductances) {
    // Ports (1, 0) and (2, 0); node 2 has 2 kOhm to ground.
    dk::Net net = divider();
    net.r("n2", "0", 2000.0);
    net.port("o", "0");
    net.port("n2", "0");
    const double R2 = 2000.0;

    // A one-port block g on the divider node: 1 kOhm || 1/g.
    {
        const double g = 1e-3;
        const C v = ac(net, 1000.0, 0, 1, 0, {{g}}, {{0, 1}});
        EXPECT_NEAR(v.real(), 1.0 / 3.0, 1e-15);
        EXPECT_EQ(v.imag(), 0.0);
    }
    // An all-zero block changes nothing; a block beyond the pair list is ignored.
    EXPECT_EQ(ac(net, 1000.0, 0, 1, 0, {{0.0, 0.0, 0.0, 0.0}, {5.0}}, {{0, 2}}), C(0.5, 0.0));
    // Two-port block: port 1 current = gm v0 + g1 v1 (transconductance and
    // output conductance), so V(2) = -gm V(1) / (1/R2 + g1).
    {
        const double gm = 2e-3, g1 = 5e-4;
        const C v = ac(net, 1000.0, 0, 2, 0, {{0.0, 0.0, gm, g1}}, {{0, 2}});
        EXPECT_NEAR(v.real(), -gm * 0.5 / (1.0 / R2 + g1), 1e-12);
        EXPECT_EQ(v.imag(), 0.0);
    }
    // Blocks on separate pairs stamp the same as one diagonal block. Here
    // node 1 also feeds node 2 through 1 kOhm:
    //   [4e-3 -1e-3; -1e-3 1.9e-3] V = [1e-3; 0].
    {
        dk::Net two = divider();
        two.r("o", "n2", 1000.0);
        two.r("n2", "0", 2000.0);
        two.port("o", "0");
        two.port("n2", "0");
        const double want[] = {1.9 / 6.6, 1.0 / 6.6};
        for (int node : {1, 2}) {
            const C one = ac(two, 1000.0, 0, node, 0, {{1e-3, 0.0, 0.0, 4e-4}}, {{0, 2}});
            const C split = ac(two, 1000.0, 0, node, 0, {{1e-3}, {4e-4}}, {{0, 1}, {1, 1}});
            EXPECT_EQ(one, split) << node;
            EXPECT_NEAR(one.real(), want[node - 1], 1e-15) << node;
        }
    }
    // A NaN entry is stamped and spreads into the result.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(std::abs(ac(net, 1000.0, 0, 1, 0, {{nan}}, {{0, 1}}))));
}

TEST(AcResponse, CoupledWindingsMatchMeshEquations) {
    // Winding 0 from node 1 to ground, driven by 1 V behind r; winding 1 from
    // node 2 to ground, loaded by R2. Mesh currents i1, i2 (node to ground):
    //   1 = r i1 + jw (L11 i1 + L12 i2),  0 = jw L21 i1 + (R2 + jw L22) i2,
    // so V2 = -R2 i2.
    const double r = 50.0, R2 = 200.0;
    const struct {
        double l11, l12, l21, l22;
    } cases[] = {
        {1e-3, 0.0, 0.0, 1e-3},      // two separate coils
        {1e-3, 0.9e-3, 0.9e-3, 4e-3},  // transformer, k = 0.45
        {1e-3, 3e-3, 3e-3, 2e-3},    // off-diagonal dominates: the inversion exchanges rows
    };
    for (const auto& c : cases) {
        dk::Net net;
        addSrc(net, "p", r, 0);
        net.r("s", "0", R2);
        dk::Net::Ind ind;
        ind.pairs = {{1, 0}, {2, 0}};
        ind.L = dk::Mat(2, 2);
        ind.L(0, 0) = c.l11;
        ind.L(0, 1) = c.l12;
        ind.L(1, 0) = c.l21;
        ind.L(1, 1) = c.l22;
        net.inds.push_back(ind);
        for (double f : {100.0, 5000.0}) {
            const C jw(0.0, kTwoPi * f);
            const C a11 = r + jw * c.l11, a12 = jw * c.l12, a21 = jw * c.l21, a22 = R2 + jw * c.l22;
            const C det = a11 * a22 - a12 * a21;
            const C i1 = a22 / det, i2 = -a21 / det;
            const C v1 = 1.0 - r * i1, v2 = -R2 * i2;
            EXPECT_LT(std::abs(ac(net, f, 0, 1, 0) - v1), 1e-12) << c.l12 << " " << f;
            EXPECT_LT(std::abs(ac(net, f, 0, 2, 0) - v2), 1e-12) << c.l12 << " " << f;
        }
    }
    // Series RL at w = R/L: jwL / (R + jwL) = 0.5 + 0.5j.
    dk::Net rl;
    addSrc(rl, "p", 100.0, 0);
    dk::Net::Ind coil;
    coil.pairs = {{1, 0}};
    coil.L = dk::Mat(1, 1);
    coil.L(0, 0) = 0.01;
    rl.inds.push_back(coil);
    const C v = ac(rl, 100.0 / 0.01 / kTwoPi, 0, 1, 0);
    EXPECT_NEAR(v.real(), 0.5, 1e-12);
    EXPECT_NEAR(v.imag(), 0.5, 1e-12);
}

TEST(AcResponse, CurrentSourcesOfTheDrivenInputInject) {
    // g per volt of input 1, leaving node 1 and entering node 2; 1 kOhm on each.
    dk::Net net;
    net.r("a", "0", 1000.0);
    net.r("b", "0", 1000.0);
    net.isrcs.push_back({1, 2, 1, 2e-3});
    EXPECT_NEAR(ac(net, 10.0, 1, 1, 0).real(), -2.0, 1e-12);
    EXPECT_NEAR(ac(net, 10.0, 1, 2, 0).real(), 2.0, 1e-12);
    EXPECT_EQ(ac(net, 10.0, 0, 2, 0), C(0.0, 0.0));
}

TEST(AcResponse, SingularSystemGivesInfinity) {
    // Two nodes joined only by 1 Ohm: the second pivot is exactly zero, and
    // a current injected there divides by complex zero, which gives an
    // infinite part (a plain formula would give NaN + NaN j).
    dk::Net net;
    net.r("a", "b", 1.0);
    net.isrcs.push_back({0, 2, 0, 1.0});
    const C v = ac(net, 0.0, 0, 2, 0);
    EXPECT_TRUE(std::isinf(v.real()) || std::isinf(v.imag())) << v;
}

// Linear circuits run in the time domain through the compiler and the runner
// at 1 MHz: the steady-state sine response at each tap must match the
// small-signal analysis. Input 1 carries a constant 1 V (a supply) that the
// analysis sees only as a load.
dk::Net activeFilter() {
    dk::Net net;
    addSrc(net, "in", 1000.0, 0);
    net.r("in", "a", 10000.0);
    net.c("a", "0", 1e-7);
    net.c("a", "b", 1e-6);
    net.r("b", "0", 2200.0);
    // Inverting stage b -> out: Rin 4.7k, Rf 47k || 1 nF, op-amp gain 1e4 behind 100 Ohm.
    net.r("b", "n", 4700.0);
    net.r("n", "out", 47000.0);
    net.c("n", "out", 1e-9);
    net.vcs.push_back({0, net.n("out"), 0, net.n("n"), 100.0});
    net.r("out", "0", 100.0);
    addSrc(net, "out", 10000.0, 1);
    net.out("out", "0");
    net.out("a", "b");
    return net;
}

dk::Net coupledTank() {
    dk::Net net;
    addSrc(net, "p", 600.0, 0);
    net.c("p", "0", 2.2e-7);
    net.r("s", "0", 1500.0);
    net.c("s", "m", 4.7e-8);
    net.r("m", "0", 330.0);
    addSrc(net, "s", 4700.0, 1);
    net.isrcs.push_back({0, net.n("m"), 0, 1e-3});  // 1 mA per volt into m
    dk::Net::Ind ind;
    ind.pairs = {{net.n("p"), 0}, {net.n("s"), net.n("m")}};
    ind.L = dk::Mat(2, 2);
    ind.L(0, 0) = 0.05;
    ind.L(0, 1) = 0.03;
    ind.L(1, 0) = 0.03;
    ind.L(1, 1) = 0.08;
    net.inds.push_back(ind);
    net.out("s", "0");
    net.out("p", "m");
    return net;
}

TEST(AcResponse, MatchesSteadyStateOfCompiledRunner) {
    const double fs = 1e6;
    const struct {
        const char* name;
        dk::Net net;
    } nets[] = {{"active filter", activeFilter()}, {"coupled tank", coupledTank()}};
    for (const auto& c : nets) {
        dk::Compiler compiler;
        const dk::Sys sys = compiler.compile(c.net, fs);
        ASSERT_EQ(sys.nin, 2) << c.name;
        for (double f : {100.0, 1000.0, 5000.0}) {
            dk::Runner run;
            run.set(sys);
            const int settle = 200000;  // 0.2 s: every transient has died away
            const int window = 100000;  // whole periods of every test frequency
            std::vector<double> y(static_cast<std::size_t>(sys.nout));
            std::vector<C> got(static_cast<std::size_t>(sys.nout));
            for (int k = 0; k < settle + window; ++k) {
                const double ph = kTwoPi * f * k / fs;
                const double in[2] = {std::sin(ph), 1.0};
                run.step(in, y.data());
                if (k < settle) continue;
                // y = |H| sin(ph + arg H): H = (2/N) sum y (sin ph + j cos ph).
                for (int o = 0; o < sys.nout; ++o) {
                    got[static_cast<std::size_t>(o)] += y[static_cast<std::size_t>(o)] * C(std::sin(ph), std::cos(ph));
                }
            }
            for (int o = 0; o < sys.nout; ++o) {
                const C meas = got[static_cast<std::size_t>(o)] * (2.0 / window);
                const dk::Net::Out& t = c.net.outs[static_cast<std::size_t>(o)];
                const C want = ac(c.net, f, 0, t.a, t.b);
                const double dB = 20.0 * std::log10(std::abs(meas) / std::abs(want));
                EXPECT_LT(std::abs(dB), 0.05) << c.name << " tap " << o << " at " << f << " Hz";
                // Phase too: the trapezoidal rule at 1 MHz is within 1e-3 of the analog value.
                EXPECT_LT(std::abs(meas - want), 1e-3 * std::abs(want))
                    << c.name << " tap " << o << " at " << f << " Hz: " << meas << " vs " << want;
            }
        }
    }
}

// A mesh of 24 nodes: resistors of a few repeated values (so that pivot
// candidates tie in modulus), capacitors, transconductances, an inductor, a
// node reached only by a capacitor, two sources; ports for device blocks.
dk::Net meshNet() {
    dk::Net net;
    const char* names[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11",
                           "n12", "n13", "n14", "n15", "n16", "n17", "n18", "n19", "n20", "n21", "n22"};
    const double rv[] = {1000.0, 1000.0, 2200.0, 470.0, 1e8, 0.001, 1000.0};
    addSrc(net, "n0", 600.0, 0);
    addSrc(net, "n7", 100.0, 1);
    for (int k = 0; k < 23; ++k) {
        net.r(names[k], names[(k + 1) % 23], rv[k % 7]);
        if (k % 3 == 0) net.r(names[k], names[(k * 5 + 2) % 23], rv[(k + 3) % 7]);
        if (k % 4 == 1) net.c(names[k], "0", 1e-9 * (k + 1));
        if (k % 5 == 2) net.c(names[k], names[(k + 7) % 23], 2.2e-8);
    }
    net.r("n3", "0", 1000.0);
    net.c("lonely", "n4", 1e-8);  // only a capacitor: floating at f = 0
    net.vcs.push_back({net.n("0"), net.n("n9"), net.n("n2"), net.n("n5"), 0.01});
    net.vcs.push_back({net.n("n11"), net.n("n13"), net.n("n12"), net.n("0"), -0.003});
    dk::Net::Ind ind;
    ind.pairs = {{net.n("n15"), 0}, {net.n("n16"), net.n("n17")}};
    ind.L = dk::Mat(2, 2);
    ind.L.a = {1e-3, 2e-4, 2e-4, 5e-4};
    net.inds.push_back(ind);
    net.port("n1", "0");
    net.port("n6", "n8");
    net.port("n19", "0");
    return net;
}

bool sameC(C x, C y) {
    auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    };
    return same(x.real(), y.real()) && same(x.imag(), y.imag());
}

// One solve for several taps, on every elimination path, gives what
// acResponse gives for each tap, to the last bit, also with device blocks
// holding signed zeros, subnormals, huge values, infinities and NaN.
TEST(AcResponses, MatchAcResponseBitForBitOnEveryPath) {
    const dk::Net net = meshNet();
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Blocks> cases = {
        {{1e-3}, {2e-4, 0.0, -1e-4, 5e-3}, {0.0}},
        {{-0.0}, {0.0, -0.0, 0.0, 0.0}, {4.9e-324}},
        {{1e200}, {1e-200, 3.0, -2.0, 1e-310}, {-5.0}},
        {{inf}, {1e-3, 0.0, 0.0, 1e-3}, {0.0}},
        {{nan}, {1e-3, nan, 0.0, 1e-3}, {1.0}},
    };
    const Pairs pairs = {{0, 1}, {1, 2}, {2, 1}};
    const std::pair<int, int> taps[] = {{1, 0}, {net.names.at("n9"), net.names.at("n13")}, {0, 5}, {4, 4},
                                        {net.names.at("lonely"), 0}, {net.names.at("n17"), 0}};
    const int ntaps = static_cast<int>(std::size(taps));
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (double f : {0.0, 20.0, 1000.0, 19999.0, 1e6}) {
            for (int in : {0, 1}) {
                C want[ntaps];
                for (int t = 0; t < ntaps; ++t)
                    want[t] = dk::acResponse(net, cases[c], pairs, f, in, taps[t].first, taps[t].second);
                for (int simd : {0, 1, dk::Sys::Csr::hasAvx2() ? 2 : 1, -1}) {
                    C got[ntaps];
                    dk::acResponses(net, cases[c], pairs, f, in, taps, ntaps, got, simd);
                    for (int t = 0; t < ntaps; ++t)
                        EXPECT_TRUE(sameC(got[t], want[t])) << "case " << c << " f " << f << " in " << in
                                                            << " simd " << simd << " tap " << t << ": "
                                                            << got[t] << " vs " << want[t];
                }
            }
        }
    }
}

// A transconductance that breaks diagonal dominance puts +1 and -1 into one
// pivot column: an exact tie of moduli, and with a capacitor across it near
// ties that only the complex absolute value decides.
TEST(AcResponses, PivotTiesAndNearTiesMatchAcResponse) {
    for (double cap : {0.0, 1e-10, 3e-10}) {
        dk::Net net;
        addSrc(net, "a", 1000.0, 0);
        net.r("a", "0", 1000.0);
        net.r("b", "0", 1000.0);
        net.r("c", "0", 2000.0);
        net.r("b", "c", 3000.0);
        net.vcs.push_back({net.n("b"), net.n("c"), net.n("a"), net.n("0"), 1.0});
        if (cap > 0.0) net.c("c", "a", cap);
        const std::pair<int, int> taps[] = {{net.n("a"), 0}, {net.n("b"), 0}, {net.n("c"), 0}, {net.n("b"), net.n("c")}};
        const int ntaps = static_cast<int>(std::size(taps));
        for (double f : {1.0, 10.0, 100.0, 1000.0}) {
            C want[ntaps];
            for (int t = 0; t < ntaps; ++t) want[t] = dk::acResponse(net, {}, {}, f, 0, taps[t].first, taps[t].second);
            for (int simd : {0, 1, -1}) {
                C got[ntaps];
                dk::acResponses(net, {}, {}, f, 0, taps, ntaps, got, simd);
                for (int t = 0; t < ntaps; ++t)
                    EXPECT_TRUE(sameC(got[t], want[t])) << "cap " << cap << " f " << f << " simd " << simd << " tap "
                                                        << t << ": " << got[t] << " vs " << want[t];
            }
        }
    }
}

}  // namespace
