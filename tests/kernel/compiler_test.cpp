#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "compiler.h"
#include "lu.h"

namespace {

using dk::Mat;
using dk::Net;
using dk::Sys;

constexpr double kFs = 48000.0;

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
    std::vector<std::uint64_t> out;
    for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
    return out;
}

std::vector<const Mat*> nine(const Sys& s) {
    return {&s.Xx, &s.Xu, &s.Xi, &s.Vx, &s.Vu, &s.Vi, &s.Yx, &s.Yu, &s.Yi};
}

void expectSameBits(const Sys& a, const Sys& b) {
    auto ma = nine(a), mb = nine(b);
    for (std::size_t k = 0; k < ma.size(); ++k) {
        EXPECT_EQ(ma[k]->rows, mb[k]->rows) << "matrix " << k;
        EXPECT_EQ(ma[k]->cols, mb[k]->cols) << "matrix " << k;
        EXPECT_EQ(bits(ma[k]->a), bits(mb[k]->a)) << "matrix " << k;
    }
    EXPECT_EQ(bits(a.capG), bits(b.capG));
}

// Largest entry difference relative to the largest entry of the reference.
double relDiff(const Mat& got, const Mat& ref) {
    double d = 0.0, s = 0.0;
    for (std::size_t k = 0; k < ref.a.size(); ++k) {
        d = std::max(d, std::fabs(got.a[k] - ref.a[k]));
        s = std::max(s, std::fabs(ref.a[k]));
    }
    return s > 0.0 ? d / s : d;
}

void expectClose(double got, double want) {
    EXPECT_NEAR(got, want, 1e-10 * std::max(1.0, std::fabs(want)));
}

double worstRelDiff(const Sys& got, const Sys& ref) {
    auto mg = nine(got), mr = nine(ref);
    double w = 0.0;
    for (std::size_t k = 0; k < mg.size(); ++k) {
        EXPECT_EQ(mg[k]->a.size(), mr[k]->a.size());
        if (mg[k]->a.size() == mr[k]->a.size()) w = std::max(w, relDiff(*mg[k], *mr[k]));
    }
    return w;
}

// One source (1 kohm, input 0) into node 1, 1 uF to ground, output V(1).
Net rcLowPass() {
    Net net;
    const int a = net.n("a");
    net.srcs.push_back({a, 1000.0, 0});
    net.c("a", "0", 1e-6);
    net.out("a", "0");
    return net;
}

// Small circuit with every element kind but windings; resistors 0..13 are at
// least 100 ohm, resistor 14 sits on ground at both ends, resistor 15 is
// 1 milliohm.
Net mixed() {
    Net net;
    const char* chain[] = {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"};
    for (int k = 0; k < 7; ++k) net.r(chain[k], chain[k + 1], 1000.0 + 300.0 * k);
    for (int k = 0; k < 7; ++k) {  // shunts, with ground on either side
        if (k % 2) net.r("0", chain[k + 1], 4700.0 + 1000.0 * k);
        else net.r(chain[k + 1], "0", 4700.0 + 1000.0 * k);
    }
    net.r("0", "0", 100.0);
    net.r("n8", "n9", 0.0);  // floored to 1 milliohm
    net.c("n2", "0", 1e-7);
    net.c("n5", "n4", 2.2e-8);
    net.c("n9", "0", 1e-6);
    net.srcs.push_back({net.n("n1"), 600.0, 0});
    net.srcs.push_back({net.n("n6"), 10000.0, 1});
    net.vcs.push_back({0, net.n("n7"), net.n("n3"), net.n("n5"), 2e-3});
    net.isrcs.push_back({net.n("n3"), net.n("n6"), 1, 1e-3});
    net.port("n4", "0");
    net.port("n7", "n8");
    net.out("n8", "0");
    net.out("n3", "n6");
    return net;
}

// A chain of op-amp stages shaped like a preamp: two transconductance stages
// per op-amp (open-loop gain 1e5) with a compensation capacitor, feedback
// with a capacitor, a pot feeding an RC tone network, a rail port per stage
// and bias from two supply sources. pot[s] in (0, 1) sets stage s's pot.
constexpr int kStages = 8;

Net preampLike(const std::vector<double>& pot) {
    Net net;
    net.srcs.push_back({net.n("in"), 1000.0, 0});
    net.srcs.push_back({net.n("vp"), 10.0, 1});
    net.srcs.push_back({net.n("vn"), 10.0, 2});
    std::string in = "in";
    for (int s = 0; s < kStages; ++s) {
        auto N = [&](const char* base) { return std::string(base) + std::to_string(s); };
        const int p = net.n(N("p")), nn = net.n(N("n")), i = net.n(N("i")), o = net.n(N("o"));
        net.c(in, N("x"), 1e-7);
        net.r(N("x"), N("p"), 10e3);
        net.r(N("p"), "vp", 2e6);
        net.r(N("p"), "vn", 2e6);
        net.r(N("p"), N("n"), 1e6);            // op-amp input resistance
        net.vcs.push_back({0, i, p, nn, 1e-3});  // first stage into node i
        net.r(N("i"), "0", 1e7);
        net.c(N("i"), "0", 1e-9);              // dominant pole
        net.vcs.push_back({0, o, i, 0, 0.1});    // output stage
        net.r(N("o"), "0", 100.0);
        net.r(N("o"), N("n"), 47e3 + 10e3 * s);  // feedback
        net.c(N("o"), N("n"), 1e-10);
        net.r(N("n"), N("g"), 4.7e3);
        net.c(N("g"), "0", 1e-5);
        net.r(N("o"), N("w"), pot[s] * 100e3 + 100.0);  // pot legs
        net.r(N("w"), "0", (1.0 - pot[s]) * 100e3 + 100.0);
        net.c(N("w"), N("t"), 2.2e-8);
        net.r(N("t"), "0", 10e3);
        net.r(N("t"), N("u"), 22e3);
        net.c(N("u"), "0", 1e-9);
        net.port(N("o"), "0");
        net.out(N("o"), "0");
        in = N("u");
    }
    net.port("in", "0");
    net.out(in, "0");
    return net;
}

TEST(Compiler, EmptyNetlistCompiles) {
    dk::Compiler c;
    const Sys s = c.compile(Net{}, kFs);
    EXPECT_EQ(s.n + s.m + s.p + s.nin + s.nout + s.nc, 0);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.inv.rows, 0);
    EXPECT_EQ(c.inv.cols, 0);
    EXPECT_TRUE(c.inv.a.empty());
    for (const Mat* m : nine(s)) EXPECT_TRUE(m->a.empty());
}

TEST(Compiler, OneSourceLowPass) {
    dk::Compiler c;
    const Sys s = c.compile(rcLowPass(), kFs);
    EXPECT_EQ(s.n, 1);
    EXPECT_EQ(s.m, 1);
    EXPECT_EQ(s.p, 0);
    EXPECT_EQ(s.nin, 1);
    EXPECT_EQ(s.nout, 1);
    EXPECT_EQ(s.nc, 1);
    EXPECT_EQ(s.T, 1.0 / kFs);
    const double G = (2.0 * 1e-6) / (1.0 / kFs);
    ASSERT_EQ(s.capG.size(), 1u);
    EXPECT_EQ(s.capG[0], G);
    EXPECT_DOUBLE_EQ(G, 0.096);
    // A = [1/r + 2C/T] = [0.097]; a 1 x 1 inversion is one reciprocal.
    const double inv = 1.0 / (1.0 / 1000.0 + G);
    EXPECT_DOUBLE_EQ(inv, 1.0 / 0.097);
    ASSERT_EQ(c.inv.a.size(), 1u);
    EXPECT_EQ(c.inv.a[0], inv);
    for (const Mat* m : {&s.Xx, &s.Yx}) {
        ASSERT_EQ(m->a.size(), 1u);
        EXPECT_EQ(m->a[0], -inv);
    }
    for (const Mat* m : {&s.Xu, &s.Yu}) {
        ASSERT_EQ(m->a.size(), 1u);
        EXPECT_EQ(m->a[0], inv / 1000.0);
    }
    for (const Mat* m : {&s.Xi, &s.Vx, &s.Vu, &s.Vi, &s.Yi}) EXPECT_TRUE(m->a.empty());
    EXPECT_EQ(s.csrX.rowCount(), 1);
    EXPECT_EQ(s.csrV.rowCount(), 0);
}

TEST(Compiler, DividerGivesExactlyHalf) {
    Net net;
    net.srcs.push_back({net.n("a"), 1000.0, 0});
    net.r("a", "0", 1000.0);
    net.out("a", "0");
    dk::Compiler c;
    const Sys s = c.compile(net, kFs);
    ASSERT_EQ(s.Yu.a.size(), 1u);
    EXPECT_EQ(s.Yu.a[0], 0.5);
}

// The nodal matrix stamped element by element in a chosen order of the
// element kinds; resistors optionally last to first.
enum Kind { kResistors, kSources, kTransconductances, kCapacitors, kWindings };

Mat stampByHand(const Net& net, double fs, const std::vector<Kind>& order, bool resistorsBackwards) {
    const double T = 1.0 / fs;
    Mat A(net.nNodes, net.nNodes);
    auto at = [&](int r, int c) -> double& { return A(r - 1, c - 1); };
    auto conductance = [&](int a, int b, double g) {
        if (a != 0) {
            at(a, a) += g;
            if (b != 0) {
                at(b, b) += g;
                at(a, b) -= g;
                at(b, a) -= g;
            }
        } else if (b != 0) {
            at(b, b) += g;
        }
    };
    auto fourTerminal = [&](int a, int b, int c, int d, double g) {
        if (a && c) at(a, c) += g;
        if (a && d) at(a, d) -= g;
        if (b && c) at(b, c) -= g;
        if (b && d) at(b, d) += g;
    };
    for (Kind kind : order) {
        switch (kind) {
            case kResistors:
                for (std::size_t k = 0; k < net.rs.size(); ++k) {
                    const Net::R2& r = net.rs[resistorsBackwards ? net.rs.size() - 1 - k : k];
                    conductance(r.a, r.b, 1.0 / r.v);
                }
                break;
            case kSources:
                for (const Net::Src& src : net.srcs)
                    if (src.node != 0) at(src.node, src.node) += 1.0 / src.r;
                break;
            case kTransconductances:
                for (const Net::VC& v : net.vcs) fourTerminal(v.a, v.b, v.c, v.d, v.g);
                break;
            case kCapacitors:
                for (const Net::R2& c : net.cs) conductance(c.a, c.b, (2.0 * c.v) / T);
                break;
            case kWindings:
                for (const Net::Ind& ind : net.inds) {
                    Mat G = ind.L;
                    EXPECT_TRUE(dk::invert(G));
                    for (double& e : G.a) e = e * (T * 0.5);
                    for (std::size_t r = 0; r < ind.pairs.size(); ++r)
                        for (std::size_t c = 0; c < ind.pairs.size(); ++c)
                            fourTerminal(ind.pairs[r].first, ind.pairs[r].second, ind.pairs[c].first,
                                         ind.pairs[c].second, G(static_cast<int>(r), static_cast<int>(c)));
                }
                break;
        }
    }
    for (int k = 0; k < A.rows; ++k)
        if (A(k, k) == 0.0) A(k, k) = 1e-12;
    return A;
}

// Resistors, sources, transconductances, capacitors, windings, in netlist
// order within each kind: the order fixes the rounding of every entry where
// several terms meet. Node a and the pair (a, b) collect terms of similar
// size from every kind, so each other order below changes bits.
TEST(Compiler, NodalMatrixIsStampedInItsFixedOrder) {
    Net net;
    net.r("a", "b", 2.33);
    net.r("a", "0", 7.962);
    net.r("b", "a", 10.352);
    net.r("0", "a", 9.733);
    net.r("b", "0", 4.059);
    const int a = net.n("a"), b = net.n("b");
    net.srcs.push_back({a, 17.0, 0});
    net.srcs.push_back({b, 19.0, 1});
    net.vcs.push_back({a, b, b, a, 0.0437});
    net.vcs.push_back({b, 0, a, 0, -0.0291});
    net.c("a", "b", 1.12e-6);  // 2C/T = 0.108 S at 48 kHz
    net.c("a", "0", 0.57e-6);
    Net::Ind w;
    w.pairs = {{a, b}};
    w.L = Mat(1, 1);
    w.L.a = {1.16e-4};  // (T/2)/L = 0.090 S
    net.inds.push_back(w);
    net.n("lonely");

    Sys head;
    std::vector<std::pair<int, int>> br;
    Mat A;
    dk::compileHead(net, kFs, head, br, A);
    const std::vector<Kind> fixed = {kResistors, kSources, kTransconductances, kCapacitors, kWindings};
    const Mat want = stampByHand(net, kFs, fixed, false);
    ASSERT_EQ(A.rows, 3);
    ASSERT_EQ(A.cols, 3);
    EXPECT_EQ(bits(A.a), bits(want.a));
    EXPECT_EQ(A(2, 2), 1e-12);

    const struct {
        const char* what;
        std::vector<Kind> order;
        bool backwards;
    } others[] = {
        {"resistors last to first", fixed, true},
        {"capacitors before resistors", {kCapacitors, kResistors, kSources, kTransconductances, kWindings}, false},
        {"sources after transconductances", {kResistors, kTransconductances, kSources, kCapacitors, kWindings}, false},
        {"windings before capacitors", {kResistors, kSources, kTransconductances, kWindings, kCapacitors}, false},
    };
    for (const auto& o : others) EXPECT_NE(bits(stampByHand(net, kFs, o.order, o.backwards).a), bits(want.a)) << o.what;
}

TEST(Compiler, UntouchedNodeGetsFloorDiagonal) {
    Net net = rcLowPass();
    net.out("lonely", "0");
    net.port("a", "alone");
    Sys head;
    std::vector<std::pair<int, int>> br;
    Mat A;
    dk::compileHead(net, kFs, head, br, A);
    ASSERT_EQ(A.rows, 3);
    EXPECT_EQ(A(1, 1), 1e-12);
    EXPECT_EQ(A(2, 2), 1e-12);
    dk::Compiler c;
    const Sys s = c.compile(net, kFs);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(s.Yx.rows, 2);
    EXPECT_EQ(s.Vi.rows, 1);
}

TEST(Compiler, SingularMatrixGivesHeadOnlyAndInvalidatesCache) {
    // Two nodes joined only by 1 ohm: the second pivot is exactly zero.
    Net bad;
    bad.r("a", "b", 1.0);
    bad.c("c", "0", 1e-6);
    bad.srcs.push_back({bad.n("c"), 100.0, 2});
    bad.port("a", "b");
    bad.out("a", "0");

    dk::Compiler c;
    const Net good = mixed();
    c.compile(good, kFs);
    ASSERT_TRUE(c.valid);
    const Sys s = c.compile(bad, kFs);
    EXPECT_FALSE(c.valid);
    EXPECT_EQ(s.n, 3);
    EXPECT_EQ(s.m, 1);
    EXPECT_EQ(s.p, 1);
    EXPECT_EQ(s.nin, 3);
    EXPECT_EQ(s.nout, 1);
    EXPECT_EQ(s.nc, 1);
    EXPECT_EQ(s.T, 1.0 / kFs);
    ASSERT_EQ(s.capG.size(), 1u);
    for (const Mat* m : nine(s)) {
        EXPECT_EQ(m->rows, 0);
        EXPECT_TRUE(m->a.empty());
    }
    EXPECT_TRUE(s.ViT.a.empty());
    EXPECT_EQ(s.csrV.rowCount() + s.csrVi.rowCount() + s.csrX.rowCount() + s.csrY.rowCount(), 0);

    // The cache still holds 'good' as last, but the next compile of it is full.
    c.updates = 5;
    const Sys again = c.compile(good, kFs);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.updates, 0);
    expectSameBits(again, dk::Compiler{}.compile(good, kFs));
}

TEST(Compiler, SeventeenthRepeatInvertsAnew) {
    const Net net = mixed();
    dk::Compiler c;
    const Sys first = c.compile(net, kFs);
    const Mat inv0 = c.inv;
    ASSERT_EQ(c.updates, 0);
    for (int k = 1; k <= 16; ++k) {
        const Sys s = c.compile(net, kFs);
        EXPECT_EQ(c.updates, k);
        // No changed resistor: the tail runs on the cached inverse.
        expectSameBits(s, first);
    }
    c.inv.a[0] += 1.0;  // a full inversion replaces it
    const Sys s = c.compile(net, kFs);
    EXPECT_EQ(c.updates, 0);
    EXPECT_EQ(bits(c.inv.a), bits(inv0.a));
    expectSameBits(s, first);
}

// Which changes the cache survives. Every full compile must reproduce a fresh
// compiler's result to the bit; every incremental one must be close to it.
TEST(Compiler, FullCompileReasons) {
    struct Case {
        const char* what;
        std::function<void(Net&)> edit;
        double fs;
        bool incremental;
    };
    const double up = std::nextafter(kFs, 1e9);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"nothing", [](Net&) {}, kFs, true},
        {"rate in the last bit", [](Net&) {}, up, false},
        {"NaN rate twice", [](Net&) {}, nan, false},  // a NaN rate never matches itself
        {"capacitor", [](Net& n) { n.cs[1].v *= 1.5; }, kFs, false},
        {"source resistance", [](Net& n) { n.srcs[1].r = 9000.0; }, kFs, false},
        {"source input", [](Net& n) { n.srcs[1].in = 0; }, kFs, false},
        {"source moved", [](Net& n) { n.srcs[1].node = n.names.at("n5"); }, kFs, false},
        {"transconductance", [](Net& n) { n.vcs[0].g = 3e-3; }, kFs, false},
        {"transconductance output moved", [](Net& n) { n.vcs[0].a = n.names.at("n2"); }, kFs, false},
        {"transconductance return moved", [](Net& n) { n.vcs[0].b = n.names.at("n2"); }, kFs, false},
        {"transconductance control moved", [](Net& n) { n.vcs[0].c = n.names.at("n2"); }, kFs, false},
        {"transconductance reference moved", [](Net& n) { n.vcs[0].d = n.names.at("n6"); }, kFs, false},
        {"current source leaves another node", [](Net& n) { n.isrcs[0].a = n.names.at("n2"); }, kFs, false},
        {"current source enters another node", [](Net& n) { n.isrcs[0].b = n.names.at("n2"); }, kFs, false},
        {"current source input", [](Net& n) { n.isrcs[0].in = 0; }, kFs, false},
        {"current source gain", [](Net& n) { n.isrcs[0].g = 2e-3; }, kFs, false},
        {"added resistor", [](Net& n) { n.r("n3", "0", 1e5); }, kFs, false},
        {"added port", [](Net& n) { n.port("n2", "0"); }, kFs, false},
        {"extra node only", [](Net& n) { n.n("extra"); }, kFs, false},
        {"resistor nodes swapped", [](Net& n) { std::swap(n.rs[3].a, n.rs[3].b); }, kFs, false},
        {"port first node moved", [](Net& n) { n.ports[0].a = n.names.at("n3"); }, kFs, false},
        {"port second node moved", [](Net& n) { n.ports[1].b = n.names.at("n9"); }, kFs, false},
        {"output moved", [](Net& n) { n.outs[1].b = 2; }, kFs, false},
        {"13 resistors", [](Net& n) { for (int k = 0; k < 13; ++k) n.rs[k].v *= 1.1; }, kFs, false},
        {"12 resistors", [](Net& n) { for (int k = 0; k < 12; ++k) n.rs[k].v *= 1.1; }, kFs, true},
        {"resistor to exactly 10 ohm", [](Net& n) { n.rs[2].v = 10.0; }, kFs, true},
        {"resistor just below 10 ohm", [](Net& n) { n.rs[2].v = std::nextafter(10.0, 0.0); }, kFs, false},
        {"resistor to 5 ohm", [](Net& n) { n.rs[2].v = 5.0; }, kFs, false},
        {"resistor 0.001 to 1e8", [](Net& n) { n.rs[15].v = 1e8; }, kFs, false},
        {"NaN resistor", [](Net& n) { n.rs[4].v = std::numeric_limits<double>::quiet_NaN(); }, kFs, false},
        {"grounded resistor", [](Net& n) { n.rs[14].v = 250.0; }, kFs, true},
        {"names only", [](Net& n) {
             auto nodes = n.names;
             n.names.clear();
             for (auto& [name, k] : nodes) n.names["renamed_" + name] = k;
         }, kFs, true},
    };
    const Net base = mixed();
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        // The cache is built at the case's rate when that is a NaN.
        const double fs0 = std::isnan(cs.fs) ? cs.fs : kFs;
        dk::Compiler c;
        c.compile(base, fs0);
        ASSERT_TRUE(c.valid);
        c.compile(base, fs0);
        ASSERT_EQ(c.updates, std::isnan(fs0) ? 0 : 1);
        Net net = base;
        cs.edit(net);
        const Sys got = c.compile(net, cs.fs);
        const Sys fresh = dk::Compiler{}.compile(net, cs.fs);
        if (cs.incremental) {
            EXPECT_EQ(c.updates, 2);
            EXPECT_LE(worstRelDiff(got, fresh), 1e-11);
        } else {
            EXPECT_EQ(c.updates, 0);
            expectSameBits(got, fresh);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(c.fs), std::bit_cast<std::uint64_t>(cs.fs));
        }
        // Either way the cache now describes net.
        EXPECT_TRUE(dk::Compiler::sameTopo(c.last, net));
        for (std::size_t k = 0; k < net.rs.size(); ++k)
            if (!std::isnan(net.rs[k].v)) {
                EXPECT_EQ(c.last.rs[k].v, net.rs[k].v) << "resistor " << k;
            }
    }
}

TEST(Compiler, GroundedResistorLeavesInverseAlone) {
    const Net base = mixed();
    dk::Compiler c;
    c.compile(base, kFs);
    const Mat inv0 = c.inv;
    Net net = base;
    net.rs[14].v = 1e4;
    c.compile(net, kFs);
    EXPECT_EQ(c.updates, 1);
    EXPECT_EQ(bits(c.inv.a), bits(inv0.a));
    EXPECT_EQ(c.last.rs[14].v, 1e4);
}

// A negative conductance (a VCCS on its own node) makes 1 + dg K vanish when
// the resistor goes from 100 to 50 ohm; at 60 ohm the update goes through.
TEST(Compiler, NearSingularUpdateGivesUp) {
    Net net;
    net.r("a", "0", 100.0);
    net.vcs.push_back({1, 0, 1, 0, -0.02});
    net.out("a", "0");
    struct Case {
        double to;
        int updates;
    } cases[] = {{50.0, 0}, {60.0, 1}};
    for (const Case& cs : cases) {
        dk::Compiler c;
        c.compile(net, kFs);
        Net next = net;
        next.rs[0].v = cs.to;
        const Sys s = c.compile(next, kFs);
        EXPECT_EQ(c.updates, cs.updates) << cs.to;
        EXPECT_LE(worstRelDiff(s, dk::Compiler{}.compile(next, kFs)), 1e-12);
    }

    // The edge: |1 + dg K| at or below 1e-9 gives up. With K dg close to -1
    // the sum is exact and a multiple of 2^-53, so 1e-9 itself never occurs;
    // the resistances giving the nearest values on either side of 1e-9 (and
    // of -1e-9) are searched for, with dg and K formed as the update forms them.
    dk::Compiler c0;
    c0.compile(net, kFs);
    const double K = c0.inv.a[0];
    auto denominator = [&](double R) { return K * (1.0 / R - 1.0 / 100.0) + 1.0; };
    for (double side : {1.0, -1.0}) {
        double R = 1.0 / (1.0 / 100.0 + (side * 1e-9 - 1.0) / K);
        for (int k = 0; k < 200; ++k) R = std::nextafter(R, 0.0);
        double atOrBelow = 0.0, above = 0.0;  // resistances with |den| <= 1e-9 and > 1e-9
        double dIn = -1.0, dOut = 1.0;
        for (int k = 0; k < 400; ++k, R = std::nextafter(R, 1e3)) {
            const double d = std::fabs(denominator(R));
            if (d <= 1e-9 && d > dIn) dIn = d, atOrBelow = R;
            if (d > 1e-9 && d < dOut) dOut = d, above = R;
        }
        SCOPED_TRACE(side);
        ASSERT_LT(1e-9 - dIn, 1e-15);
        ASSERT_LT(dOut - 1e-9, 1e-15);
        for (const Case cs : {Case{atOrBelow, 0}, Case{above, 1}}) {
            dk::Compiler c;
            c.compile(net, kFs);
            Net next = net;
            next.rs[0].v = cs.to;
            c.compile(next, kFs);
            EXPECT_EQ(c.updates, cs.updates) << std::fabs(denominator(cs.to));
        }
    }
}

// p - q with a term on ground left out (hp, hq: the term's node is not ground).
double minusOffGround(double p, bool hp, double q, bool hq) {
    if (hp && hq) return p - q;
    if (hp) return p;
    if (hq) return -q;
    return 0.0;
}

// An incremental compile applies the rank-one corrections exactly as written
// (w1, w2, K, f, then row r -= w2 (w1[r] f)) and reads the nine matrices off
// the updated inverse with every term grouped as
// (I(xa, yb) - I(xa, ya)) - (I(xb, yb) - I(xb, ya)).
TEST(Compiler, IncrementalUpdateAndTransferTermsToTheBit) {
    const Net base = mixed();
    dk::Compiler c;
    c.compile(base, kFs);
    Mat inv = c.inv;
    Net net = base;
    net.rs[3].v = 2345.0;  // between n4 and n5
    net.rs[7].v = 3900.0;  // n2 to ground
    net.rs[8].v = 6100.0;  // ground to n3
    const Sys got = c.compile(net, kFs);
    ASSERT_EQ(c.updates, 1);

    auto I = [&](int r, int col) { return inv(r - 1, col - 1); };
    const int N = inv.rows;
    for (int k : {3, 7, 8}) {
        const int a = net.rs[k].a, b = net.rs[k].b;
        const double dg = 1.0 / net.rs[k].v - 1.0 / base.rs[k].v;
        std::vector<double> w1(N), w2(N);
        for (int r = 1; r <= N; ++r) {
            w1[r - 1] = minusOffGround(a ? I(r, a) : 0.0, a != 0, b ? I(r, b) : 0.0, b != 0);
            w2[r - 1] = minusOffGround(a ? I(a, r) : 0.0, a != 0, b ? I(b, r) : 0.0, b != 0);
        }
        const double K = minusOffGround(a ? w1[a - 1] : 0.0, a != 0, b ? w1[b - 1] : 0.0, b != 0);
        const double f = dg / (K * dg + 1.0);
        for (int r = 0; r < N; ++r) {
            const double L = w1[r] * f;
            if (L != 0.0)
                for (int col = 0; col < N; ++col) inv(r, col) = inv(r, col) - w2[col] * L;
        }
    }
    ASSERT_EQ(bits(c.inv.a), bits(inv.a));

    using Pairs = std::vector<std::pair<int, int>>;
    Pairs branches, ports, outs;
    for (const Net::R2& cp : net.cs) branches.emplace_back(cp.a, cp.b);
    for (const Net::Port& p : net.ports) ports.emplace_back(p.a, p.b);
    for (const Net::Out& o : net.outs) outs.emplace_back(o.a, o.b);
    auto Iz = [&](int r, int col) { return r && col ? I(r, col) : 0.0; };
    auto H = [&](int x, std::pair<int, int> y) {
        return minusOffGround(Iz(x, y.second), y.second != 0, Iz(x, y.first), y.first != 0);
    };
    auto Z = [&](std::pair<int, int> x, std::pair<int, int> y) {
        return minusOffGround(x.first ? H(x.first, y) : 0.0, x.first != 0, x.second ? H(x.second, y) : 0.0,
                              x.second != 0);
    };
    auto S = [&](int x, int k) {
        double s = 0.0;
        if (x == 0) return s;
        for (const Net::Src& src : net.srcs)
            if (src.in == k && src.node != 0) s += I(x, src.node) / src.r;
        for (const Net::ISrc& is : net.isrcs) {
            if (is.in != k) continue;
            if (is.a != 0) s -= I(x, is.a) * is.g;
            if (is.b != 0) s += I(x, is.b) * is.g;
        }
        return s;
    };
    const struct {
        const Pairs& rows;
        const Mat *x, *u, *i;
    } targets[] = {{branches, &got.Xx, &got.Xu, &got.Xi}, {ports, &got.Vx, &got.Vu, &got.Vi},
                   {outs, &got.Yx, &got.Yu, &got.Yi}};
    int regroupedDiffer[2] = {0, 0};
    for (const auto& t : targets) {
        Mat x(static_cast<int>(t.rows.size()), got.m), u(x.rows, got.nin), i(x.rows, got.p);
        for (int r = 0; r < x.rows; ++r) {
            const auto X = t.rows[r];
            for (int l = 0; l < got.m; ++l) x(r, l) = Z(X, branches[l]);
            for (int k = 0; k < got.nin; ++k) u(r, k) = S(X.first, k) - S(X.second, k);
            for (int q = 0; q < got.p; ++q) i(r, q) = Z(X, ports[q]);
            // Where all four nodes are off ground, other groupings round differently.
            auto regroupings = [&](std::pair<int, int> Y, double want) {
                const auto [xa, xb] = X;
                const auto [ya, yb] = Y;
                if (!(xa && xb && ya && yb)) return;
                const double p = I(xa, yb), q = I(xa, ya), v = I(xb, yb), w = I(xb, ya);
                if (!(want == (p - v) - (q - w))) ++regroupedDiffer[0];
                if (!(want == ((p - q) - v) + w)) ++regroupedDiffer[1];
            };
            for (int l = 0; l < got.m; ++l) regroupings(branches[l], x(r, l));
            for (int q = 0; q < got.p; ++q) regroupings(ports[q], i(r, q));
        }
        EXPECT_EQ(bits(t.x->a), bits(x.a));
        EXPECT_EQ(bits(t.u->a), bits(u.a));
        EXPECT_EQ(bits(t.i->a), bits(i.a));
    }
    EXPECT_GT(regroupedDiffer[0], 0);
    EXPECT_GT(regroupedDiffer[1], 0);
}

TEST(Compiler, InvertPicksFirstOfEqualPivots) {
    // |3| ties with |-3| in column 0: row 0 stays. Expected values follow the
    // elimination by hand; a row exchange would round differently.
    Mat M(2, 2);
    M.a = {3.0, 0.1, -3.0, 0.7};
    ASSERT_TRUE(dk::invert(M));
    const double s = 1.0 / 3.0;
    const double m01 = 0.1 * s;
    const double m11 = 0.7 - m01 * -3.0;
    const double r10 = 0.0 - s * -3.0;
    const double s2 = 1.0 / m11;
    const double R10 = r10 * s2, R11 = 1.0 * s2;
    const double R00 = s - R10 * m01, R01 = 0.0 - R11 * m01;
    EXPECT_EQ(bits(M.a), bits({R00, R01, R10, R11}));

    Mat S(2, 2);
    S.a = {1.0, 2.0, 2.0, 4.0};
    EXPECT_FALSE(dk::invert(S));
    Mat E(0, 0);
    EXPECT_TRUE(dk::invert(E));
    EXPECT_EQ(E.rows, 0);
}

// Transfer matrices against the circuit solved directly: each column is the
// nodal solution for one unit excitation, built here from the element list.
TEST(Compiler, MatricesMatchDirectNodalSolve) {
    Net net;
    for (const char* nm : {"1", "2", "3", "4", "5", "6"}) net.n(nm);
    net.r("1", "2", 2200);
    net.r("2", "0", 10000);
    net.r("2", "3", 4700);
    net.r("3", "4", 1000);
    net.r("4", "0", 3300);
    net.r("5", "6", 1500);
    net.r("6", "0", 680);
    net.r("4", "5", 10000);
    net.c("2", "0", 1e-7);
    net.c("3", "4", 4.7e-8);
    net.c("6", "5", 1e-6);
    net.srcs.push_back({1, 1000, 0});
    net.srcs.push_back({3, 50, 1});
    net.srcs.push_back({5, 200, 0});
    net.vcs.push_back({0, 5, 2, 4, 0.002});
    Net::Ind ind;
    ind.pairs = {{4, 0}, {6, 1}};
    ind.L = Mat(2, 2);
    ind.L.a = {0.1, 0.03, 0.03, 0.2};
    net.inds.push_back(ind);
    net.isrcs.push_back({3, 6, 3, 0.5});
    net.isrcs.push_back({0, 2, 1, 0.001});
    net.port("2", "4");
    net.port("6", "0");
    net.out("5", "0");
    net.out("0", "3");
    net.out("2", "6");

    const double fs = 44100.0, T = 1.0 / fs;
    dk::Compiler c;
    const Sys s = c.compile(net, fs);
    ASSERT_EQ(s.m, 5);
    ASSERT_EQ(s.nin, 4);
    ASSERT_EQ(s.indOff, std::vector<int>{3});

    // Companion block (T/2) L^-1 in closed form.
    const double det = 0.1 * 0.2 - 0.03 * 0.03;
    const double Gi[4] = {T / 2 * 0.2 / det, -T / 2 * 0.03 / det, -T / 2 * 0.03 / det, T / 2 * 0.1 / det};
    ASSERT_EQ(s.indG.size(), 1u);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(s.indG[0].a[k], Gi[k], 1e-12 * std::fabs(Gi[k]));

    const int n = 6;
    std::vector<double> A(n * n, 0.0);
    auto add = [&](int r, int col, double g) {
        if (r && col) A[(r - 1) * n + col - 1] += g;
    };
    auto cond = [&](int a, int b, double g) {
        add(a, a, g), add(b, b, g), add(a, b, -g), add(b, a, -g);
    };
    for (auto& r : net.rs) cond(r.a, r.b, 1.0 / r.v);
    for (auto& cp : net.cs) cond(cp.a, cp.b, 2.0 * cp.v / T);
    for (auto& sr : net.srcs) add(sr.node, sr.node, 1.0 / sr.r);
    for (auto& v : net.vcs) add(v.a, v.c, v.g), add(v.a, v.d, -v.g), add(v.b, v.c, -v.g), add(v.b, v.d, v.g);
    for (int r = 0; r < 2; ++r)
        for (int q = 0; q < 2; ++q) {
            auto [ar, br] = ind.pairs[r];
            auto [aq, bq] = ind.pairs[q];
            const double g = Gi[r * 2 + q];
            add(ar, aq, g), add(ar, bq, -g), add(br, aq, -g), add(br, bq, g);
        }
    std::vector<int> piv(n);
    ASSERT_TRUE(dk::luLoop(n, A.data(), piv.data()));

    // Node voltages for a current injection vector (index = node - 1).
    auto solve = [&](std::vector<double> rhs) {
        dk::lusLoop(n, A.data(), piv.data(), rhs.data());
        return rhs;
    };
    auto inject = [&](std::vector<double>& rhs, int node, double amps) {
        if (node) rhs[node - 1] += amps;
    };
    auto volt = [](const std::vector<double>& v, int a, int b) {
        return (a ? v[a - 1] : 0.0) - (b ? v[b - 1] : 0.0);
    };

    std::vector<std::pair<int, int>> branches;
    for (auto& cp : net.cs) branches.emplace_back(cp.a, cp.b);
    for (auto& pr : ind.pairs) branches.push_back(pr);
    std::vector<std::pair<int, int>> ports, outs;
    for (auto& p : net.ports) ports.emplace_back(p.a, p.b);
    for (auto& o : net.outs) outs.emplace_back(o.a, o.b);

    // Columns: unit current through each branch / port (a -> b), unit input.
    auto through = [&](std::pair<int, int> y) {
        std::vector<double> rhs(n, 0.0);
        inject(rhs, y.first, -1.0);
        inject(rhs, y.second, 1.0);
        return solve(rhs);
    };
    auto input = [&](int k) {
        std::vector<double> rhs(n, 0.0);
        for (auto& sr : net.srcs)
            if (sr.in == k) inject(rhs, sr.node, 1.0 / sr.r);
        for (auto& is : net.isrcs)
            if (is.in == k) inject(rhs, is.a, -is.g), inject(rhs, is.b, is.g);
        return solve(rhs);
    };
    struct Target {
        const std::vector<std::pair<int, int>>& rows;
        const Mat& x;
        const Mat& u;
        const Mat& i;
    } targets[] = {{branches, s.Xx, s.Xu, s.Xi}, {ports, s.Vx, s.Vu, s.Vi}, {outs, s.Yx, s.Yu, s.Yi}};
    for (const Target& t : targets) {
        ASSERT_EQ(t.x.rows, static_cast<int>(t.rows.size()));
        for (std::size_t r = 0; r < t.rows.size(); ++r) {
            auto [xa, xb] = t.rows[r];
            for (int l = 0; l < s.m; ++l) expectClose(t.x(r, l), volt(through(branches[l]), xa, xb));
            for (int k = 0; k < s.nin; ++k) expectClose(t.u(r, k), volt(input(k), xa, xb));
            for (int q = 0; q < s.p; ++q) expectClose(t.i(r, q), volt(through(ports[q]), xa, xb));
        }
    }
    // The sparse forms are built (finish ran).
    EXPECT_EQ(s.csrX.rowCount(), s.m);
    EXPECT_EQ(s.ViT(0, 1), s.Vi(1, 0));
}

// Incremental compiles on a circuit of realistic size against full ones, for
// runs of pot moves; with the default cadence and with a long run of updates.
TEST(Compiler, IncrementalTracksFullCompile) {
    for (int maxUpdates : {16, 150}) {
        SCOPED_TRACE(maxUpdates);
        std::vector<double> pot(kStages, 0.5);
        const Net net0 = preampLike(pot);
        ASSERT_GE(net0.nNodes, 70);
        ASSERT_GE(net0.cs.size(), 30u);
        dk::Compiler c;
        c.maxUpdates = maxUpdates;
        c.compile(net0, kFs);
        int incremental = 0;
        double worst = 0.0;
        for (int step = 0; step < 150; ++step) {
            // Move one or two pots; both legs of each change.
            pot[step % kStages] = 0.05 + 0.9 * std::fabs(std::sin(0.7 * step));
            if (step % 3 == 0) pot[(step + 3) % kStages] = 0.5 + 0.45 * std::cos(1.3 * step);
            const Net net = preampLike(pot);
            const int before = c.updates;
            const Sys got = c.compile(net, kFs);
            if (c.updates == before + 1) ++incremental;
            const Sys ref = dk::Compiler{}.compile(net, kFs);
            worst = std::max(worst, worstRelDiff(got, ref));
        }
        EXPECT_LE(worst, 1e-11);
        // Every 17th compile inverts anew with the default cadence.
        EXPECT_EQ(incremental, maxUpdates == 16 ? 150 - 150 / 17 : 150);
    }
}

TEST(Compiler, SameTopoIgnoresResistorValuesAndNames) {
    const Net a = mixed();
    Net b = a;
    b.rs[0].v = 1.0;
    b.names.clear();
    EXPECT_TRUE(dk::Compiler::sameTopo(a, b));
    Net ind = a;
    Net::Ind w;
    w.pairs = {{1, 0}};
    w.L = Mat(1, 1);
    w.L.a = {0.5};
    ind.inds.push_back(w);
    Net ind2 = ind;
    EXPECT_TRUE(dk::Compiler::sameTopo(ind, ind2));
    ind2.inds[0].L.a[0] = 0.25;
    EXPECT_FALSE(dk::Compiler::sameTopo(ind, ind2));
    ind2 = ind;
    ind2.inds[0].pairs[0].second = 2;
    EXPECT_FALSE(dk::Compiler::sameTopo(ind, ind2));
    ind2 = ind;
    ind2.isrcs.push_back({1, 2, 0, 1.0});
    EXPECT_FALSE(dk::Compiler::sameTopo(ind, ind2));
}

// The fast inversion gives invert's inverse to the last bit on every path:
// random sizes (odd, even, across the vector widths), repeated values (pivot
// ties), exact zeros, signed zeros, subnormals, NaN; and agrees on singular
// matrices.
TEST(Compiler, InvertFastEqualsInvertBitForBit) {
    std::uint64_t seed = 12345;
    auto rnd = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    const double specials[] = {0.0, -0.0, 1.0, -1.0, 1e-310, std::numeric_limits<double>::quiet_NaN(), 3.0};
    std::vector<int> paths = {0, 1};
    if (Sys::Csr::hasAvx2()) paths.push_back(2);
    for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 16, 31, 72}) {
        for (int kind = 0; kind < 4; ++kind) {
            Mat M(n, n);
            for (int r = 0; r < n; ++r) {
                for (int c = 0; c < n; ++c) {
                    const double u = rnd();
                    double v = u < 0.4 ? 0.0 : (u - 0.7) * 10.0;
                    if (kind == 1) v = specials[static_cast<int>(u * 6.999) % 6];  // zeros, ties
                    if (kind == 3 && r == n / 2 && c == n / 3) v = std::numeric_limits<double>::quiet_NaN();
                    M(r, c) = v;
                }
                if (kind != 2) M(r, r) += 4.0 + rnd();  // mostly invertible; kind 2 may be singular
            }
            Mat want = M, R;
            const bool ok = dk::invert(want, R);
            for (int simd : paths) {
                Mat got = M, S;
                EXPECT_EQ(dk::invertFast(got, S, simd), ok) << n << " " << kind << " " << simd;
                if (!ok) continue;
                ASSERT_EQ(got.rows, n);
                ASSERT_EQ(got.cols, n);
                EXPECT_EQ(bits(got.a), bits(want.a)) << n << " " << kind << " " << simd;
            }
        }
    }
}

}  // namespace
