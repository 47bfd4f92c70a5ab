/*
 * Checks the netlist that zv::buildInto and zv::rebuildInto make from a Setting and Parts against
 * tables written out here by hand. kNodes fixes the expected node numbers, num maps a name to its
 * number, and resistors and capacitors list every element's endpoints and value in build order,
 * with an Owner tag on each resistor that a control moves. The tests compare the built dk::Net
 * element by element, check devices, ports and compiled sizes, then move one control at a time and
 * require only its owned resistors to change. The last test reuses one Built across many settings
 * and requires it to match a fresh build every time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "build.h"
#include "compiler.h"
#include "parts.h"

namespace {

// Node names in numbering order (node k = kNodes[k - 1]).
const char* const kNodes[] = {
    "in", "c2a", "n1", "u1o", "u1n", "lc1", "lc2", "w", "hb", "h", "m", "ci", "f1", "n2", "u1bo",
    "co", "p", "x", "n3", "L1", "a1", "w1", "b1", "y", "n4", "x2", "L2", "a2", "w2", "b2",
    "y2", "n5", "L3", "a3", "w3", "b3", "y3", "n6", "a4", "w4", "b4", "s1", "ret", "r73a", "Z",
    "bw", "bz", "g", "c92", "jd", "js", "c93", "pre", "xp", "bp", "hp", "xn", "lp", "fw1", "fb1",
    "bn", "fw2", "fb2", "ln", "hpo", "lpo", "hit", "lot", "hiw", "pin100", "low", "pin300",
};
// The count comes from the array itself, so the check that it equals 72 also catches an entry
// added to or dropped from the table.
constexpr int kNodeCount = sizeof(kNodes) / sizeof(kNodes[0]);

// Node number from the expected numbering, independent of the netlist's map.
int num(const std::string& name) {
    // Ground is named "0" and numbered 0, so it is not in kNodes and named nodes start at 1.
    if (name == "0") return 0;
    for (int k = 0; k < kNodeCount; ++k)
        if (name == kNodes[k]) return k + 1;
    // An unknown name fails the current test without stopping it, and -1 matches no built node, so
    // the comparison that asked also fails.
    ADD_FAILURE() << "unknown node " << name;
    return -1;
}

// The control that owns a resistor's value.
enum Owner { None, Volume, Treble, HiMid, LoMid, Bass, Boost, BiAmpFreq, HiMaster, LoMaster,
             // None marks a resistor no setting changes; the control tests pick out owned
             // resistors by this tag, so a wrong tag makes an entry be checked against another
             // control's values.
             Pad, LoCut, MidContour, HiBoost, BoostOn, BiAmp };

// One two-terminal element: endpoint names, expected value and, for resistors, the control whose
// setting moves the value.
struct El {
    const char* a;
    const char* b;
    double v;
    Owner owner = None;
};

// Resistors of the default setting, in build order.
std::vector<El> resistors(const zv::Parts& p) {
    // Every op-amp output leg to ground uses this value; the parameter test sets p[101] to 50 and
    // expects resistor 2 to read 50.
    const double ro = p[101];
    // The two entries are summed into one resistor that sits beside p[89] on each output pin.
    const double pa = p[90] + p[91];
    // Each pot is split into two legs; the control cases show the legs follow (1 - x) and x of the
    // pot, so treble 0.2 gives 40000 and 10000 with the default parts.
    const double h = 0.5;  // default knob position
    // At volume 0.5 with taper 0 the legs are 0.85 and 0.15 of p[11], which VolumeTaperLegs shows
    // as 42500 and 7500.
    const double vTop = (1.0 - 0.15) * p[11], vBot = 0.15 * p[11];  // volume 0.5, taper 0
    // Order must match the builder exactly, since every test indexes by position. Each switch
    // appears as a pair of values 0.001 and 1e8 that the setting swaps, e.g. midContour on turns
    // m-p to 1e8 and co-p to 0.001; pad alone moves 1e9 to 4700.
    return {
        {"in", "c2a", p[1]}, {"n1", "0", p[4]}, {"u1o", "0", ro}, {"u1o", "u1n", p[5]},
        {"u1o", "u1n", 1e9, Pad}, {"lc1", "lc2", 0.001, LoCut}, {"lc2", "0", p[10]},
        {"u1o", "w", vTop, Volume}, {"w", "0", vBot, Volume},
        {"hb", "h", p[13]}, {"hb", "h", 1e8, HiBoost}, {"h", "w", p[14]}, {"m", "ci", p[16]},
        {"ci", "n2", p[18]}, {"f1", "u1bo", p[20]}, {"n2", "u1bo", p[22]}, {"u1bo", "0", ro},
        {"co", "0", p[24]}, {"m", "p", 0.001, MidContour}, {"co", "p", 1e8, MidContour},
        {"p", "0", p[25]}, {"x", "0", ro}, {"n3", "0", p[26]}, {"x", "n3", p[27]},
        // Hi Mid
        {"x", "L1", p[29]}, {"L1", "a1", p[30]}, {"a1", "w1", h * p[31], HiMid}, {"w1", "b1", h * p[31], HiMid},
        {"b1", "y", p[32]}, {"x", "n4", p[35]}, {"y", "n4", p[36]}, {"y", "0", ro},
        // Lo Mid
        {"x2", "L2", p[38]}, {"L2", "a2", p[39]}, {"a2", "w2", h * p[40], LoMid}, {"w2", "b2", h * p[40], LoMid},
        {"b2", "y2", p[41]}, {"x2", "n5", p[44]}, {"y2", "n5", p[45]}, {"y2", "0", ro},
        // Bass and Treble
        {"y2", "L3", p[47]}, {"L3", "a3", p[48]}, {"a3", "w3", h * p[49], Bass}, {"w3", "b3", h * p[49], Bass},
        {"b3", "y3", p[50]}, {"w3", "n6", p[52]}, {"y2", "a4", p[53]}, {"a4", "w4", h * p[54], Treble},
        {"w4", "b4", h * p[54], Treble}, {"b4", "y3", p[55]}, {"y3", "0", ro},
        // boost stage
        {"s1", "ret", p[58]}, {"r73a", "Z", p[60]}, {"Z", "bw", h * p[61], Boost}, {"bw", "bz", h * p[61], Boost},
        {"bz", "0", p[62]}, {"bw", "g", 0.001, BoostOn}, {"bz", "g", 1e8, BoostOn}, {"g", "0", p[63]},
        {"c92", "jd", p[66]}, {"c93", "0", p[69]},
        // crossover and masters
        {"pre", "xp", p[71]}, {"xp", "bp", p[72]}, {"hp", "0", ro}, {"hp", "xn", p[73]}, {"lp", "xn", p[74]},
        {"hp", "fw1", h * p[75], BiAmpFreq}, {"fw1", "fb1", h * p[75], BiAmpFreq}, {"fb1", "0", p[76]},
        {"fw1", "bn", p[78]}, {"bp", "0", ro}, {"bp", "fw2", h * p[75], BiAmpFreq},
        {"fw2", "fb2", h * p[75], BiAmpFreq}, {"fb2", "0", p[77]}, {"fw2", "ln", p[79]}, {"lp", "0", ro},
        {"hpo", "0", p[84]}, {"lpo", "0", p[85]}, {"pre", "hit", 0.001, BiAmp}, {"hpo", "hit", 1e8, BiAmp},
        {"pre", "lot", 0.001, BiAmp}, {"lpo", "lot", 1e8, BiAmp}, {"hit", "hiw", h * p[86], HiMaster},
        {"hiw", "0", h * p[86], HiMaster}, {"pin100", "0", p[89]}, {"pin100", "0", pa},
        {"lot", "low", h * p[86], LoMaster}, {"low", "0", h * p[86], LoMaster}, {"pin300", "0", p[89]},
        {"pin300", "0", pa},
    };
}

// Capacitors in build order (= state order).
std::vector<El> capacitors(const zv::Parts& p) {
    // expectSameStructure requires capacitor values to be equal between every setting and the
    // default, so one table serves all settings.
    return {
        {"c2a", "n1", p[2]},   {"n1", "0", p[3]},     {"u1o", "u1n", p[6]}, {"u1n", "lc1", p[8]},
        {"lc1", "lc2", p[9]},  {"u1o", "hb", p[12]},  {"w", "m", p[15]},    {"ci", "f1", p[17]},
        {"f1", "n2", p[19]},   {"n2", "u1bo", p[21]}, {"u1bo", "co", p[23]}, {"x", "n3", p[28]},
        {"L1", "b1", p[33]},   {"w1", "n4", p[34]},   {"y", "x2", p[37]},   {"L2", "b2", p[42]},
        {"w2", "n5", p[43]},   {"y2", "n5", p[46]},   {"L3", "b3", p[51]},  {"w4", "n6", p[56]},
        {"y3", "s1", p[57]},   {"ret", "r73a", p[59]}, {"c92", "0", p[65]}, {"js", "c93", p[68]},
        {"jd", "pre", p[70]},  {"bn", "bp", p[80]},   {"ln", "lp", p[81]},  {"hp", "hpo", p[82]},
        {"lp", "lpo", p[83]},  {"hiw", "pin100", p[88]}, {"low", "pin300", p[87]},
    };
}

// Builds into a fresh, empty Built; Parts default to their built-in values.
zv::Built build(const zv::Setting& s, const zv::Parts& p = zv::Parts{}) {
    zv::Built b;
    zv::buildInto(b, p, s);
    return b;
}

// The tolerance is relative, 1e-12 of the expected value, so an expected value of 0 allows only an
// exact match.
void expectNear(double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 1e-12 * std::fabs(want)) << what;
}

// Each name must map to its position plus one, and the totals must all be 72, so the netlist has
// no node beyond the table.
TEST(BuildInto, NodesNumberedInOrderOfFirstMention) {
    const zv::Built b = build(zv::Setting{});
    EXPECT_EQ(kNodeCount, 72);
    EXPECT_EQ(b.net.nNodes, 72);
    EXPECT_EQ(b.net.names.size(), 72u);
    for (int k = 0; k < kNodeCount; ++k) {
        const auto it = b.net.names.find(kNodes[k]);
        ASSERT_NE(it, b.net.names.end()) << kNodes[k];
        EXPECT_EQ(it->second, k + 1) << kNodes[k];
    }
}

// Every element in build order, for the default values and for a set of
// values that are all distinct, so that each element shows which entry it reads.
TEST(BuildInto, DefaultElementsInBuildOrder) {
    // Entry i is scaled by 1 + 0.001 i, e.g. entry 101 by 1.101, so entries that share a default
    // value differ and reading the wrong index shows as a value mismatch.
    zv::Parts distinct;
    for (int i = 0; i < zv::Parts::count; ++i) distinct[i] *= 1.0 + 1e-3 * i;
    for (const zv::Parts& p : {zv::Parts{}, distinct}) {
        const zv::Built b = build(zv::Setting{}, p);
        const dk::Net& n = b.net;

        const std::vector<El> rs = resistors(p);
        ASSERT_EQ(rs.size(), 90u);
        ASSERT_EQ(n.rs.size(), rs.size());
        for (size_t k = 0; k < rs.size(); ++k) {
            const std::string what = "resistor " + std::to_string(k) + " " + rs[k].a + "-" + rs[k].b;
            EXPECT_EQ(n.rs[k].a, num(rs[k].a)) << what;
            EXPECT_EQ(n.rs[k].b, num(rs[k].b)) << what;
            // Resistor values are compared with a tolerance because the expected ones are computed
            // here as products and sums.
            expectNear(n.rs[k].v, rs[k].v, what);
        }

        const std::vector<El> cs = capacitors(p);
        ASSERT_EQ(cs.size(), 31u);
        ASSERT_EQ(n.cs.size(), cs.size());
        for (size_t k = 0; k < cs.size(); ++k) {
            const std::string what = "capacitor " + std::to_string(k) + " " + cs[k].a + "-" + cs[k].b;
            EXPECT_EQ(n.cs[k].a, num(cs[k].a)) << what;
            EXPECT_EQ(n.cs[k].b, num(cs[k].b)) << what;
            // Capacitors are compared exactly, so each built value must equal its Parts entry bit
            // for bit.
            EXPECT_EQ(n.cs[k].v, cs[k].v) << what;
        }

        // Op-amps: current (A/Ro)(V+ - V-) from ground into the output.
        struct Vc { const char *out, *plus, *minus; };
        // Each op-amp as output, plus input and minus input; the list order must match the built
        // order.
        const Vc vcs[] = {{"u1o", "n1", "u1n"}, {"u1bo", "0", "n2"}, {"x", "p", "n3"},
                          {"y", "0", "n4"},     {"y2", "0", "n5"},   {"y3", "0", "n6"},
                          {"hp", "xp", "xn"},   {"bp", "0", "bn"},   {"lp", "0", "ln"}};
        ASSERT_EQ(n.vcs.size(), 9u);
        for (size_t k = 0; k < 9; ++k) {
            // Terminal a is always ground and b the output, matching the current direction in the
            // comment above; gain is p[100] / p[101], 400 in the parameter test.
            EXPECT_EQ(n.vcs[k].a, 0) << k;
            EXPECT_EQ(n.vcs[k].b, num(vcs[k].out)) << k;
            EXPECT_EQ(n.vcs[k].c, num(vcs[k].plus)) << k;
            EXPECT_EQ(n.vcs[k].d, num(vcs[k].minus)) << k;
            EXPECT_EQ(n.vcs[k].g, p[100] / p[101]) << k;
        }

        struct Src { const char* node; double r; int in; };
        // Each source gives its node, series resistance and input index, and the indices run 0 to
        // 2 in list order.
        const Src srcs[] = {{"in", p[0], 0}, {"c92", p[64], 1}, {"js", p[67], 2}};
        ASSERT_EQ(n.srcs.size(), 3u);
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(n.srcs[k].node, num(srcs[k].node)) << k;
            EXPECT_EQ(n.srcs[k].r, srcs[k].r) << k;
            EXPECT_EQ(n.srcs[k].in, srcs[k].in) << k;
        }

        // Outputs are read against ground in this order, which starts with pin300 before pin100
        // rather than following node order.
        const char* const outs[] = {"pin300", "pin100", "Z", "u1o", "x", "y", "y2", "y3", "jd"};
        ASSERT_EQ(n.outs.size(), 9u);
        for (size_t k = 0; k < 9; ++k) {
            EXPECT_EQ(n.outs[k].a, num(outs[k])) << k;
            EXPECT_EQ(n.outs[k].b, 0) << k;
        }

        // The builder must add no inductors and no current sources.
        EXPECT_TRUE(n.inds.empty());
        EXPECT_TRUE(n.isrcs.empty());
    }
}

TEST(BuildInto, DevicesPortsAndGroups) {
    const zv::Built b = build(zv::Setting{});
    struct Port { const char *a, *b; };
    // The last two ports, g-js and jd-js, both end on js and belong to the one two-port device.
    const Port ports[] = {{"n1", "0"}, {"u1o", "0"}, {"u1bo", "0"}, {"x", "0"}, {"y", "0"},
                          {"y2", "0"}, {"y3", "0"},  {"Z", "0"},    {"g", "js"}, {"jd", "js"}};
    ASSERT_EQ(b.net.ports.size(), 10u);
    for (size_t k = 0; k < 10; ++k) {
        EXPECT_EQ(b.net.ports[k].a, num(ports[k].a)) << k;
        EXPECT_EQ(b.net.ports[k].b, num(ports[k].b)) << k;
    }

    // off and n select a run of the port list: offsets 0 to 8 with n 1, except the last device
    // with n 2, which covers ports 8 and 9, so the ten ports are used once each.
    struct Dev { int kind, off, n, group; const double* prm; };
    // prm is compared as an address, so op-amp devices must point at this Built's opampParams and
    // the two-port device at its jfetParams; kind 0 devices have none.
    const double* rail = &b.opampParams;
    const double* jfet = b.jfetParams;
    const Dev devs[] = {{0, 0, 1, 0, nullptr}, {1, 1, 1, 0, rail}, {1, 2, 1, 1, rail},
                        {1, 3, 1, 1, rail},    {1, 4, 1, 2, rail}, {1, 5, 1, 3, rail},
                        {1, 6, 1, 4, rail},    {0, 7, 1, 5, nullptr}, {2, 8, 2, 5, jfet}};
    ASSERT_EQ(b.devs.size(), 9u);
    ASSERT_EQ(b.devGroup.size(), 9u);
    for (size_t k = 0; k < 9; ++k) {
        const dk::Dev& d = b.devs[k];
        EXPECT_EQ(d.kind, devs[k].kind) << k;
        EXPECT_EQ(d.off, devs[k].off) << k;
        EXPECT_EQ(d.n, devs[k].n) << k;
        EXPECT_EQ(d.prm, devs[k].prm) << k;
        EXPECT_EQ(b.devGroup[k], devs[k].group) << k;
        EXPECT_EQ(d.scale, 1.0) << k;
        EXPECT_FALSE(d.integ) << k;
        EXPECT_EQ(d.nAcc, 0) << k;
    }
    // The gate port index equals the offset of the two-port device, the g-js port.
    EXPECT_EQ(b.jfetGatePort, 8);
    EXPECT_EQ(b.opampParams, 13.5);
    EXPECT_EQ(b.jfetParams[0], 0.022);
    EXPECT_EQ(b.jfetParams[1], -1.75);
    EXPECT_EQ(b.jfetParams[2], 0.02);
}

// Each expected size equals a count checked above: 72 nodes, 31 capacitors (m and nc), 10 ports, 3
// sources and 9 outputs.
TEST(BuildInto, CompiledSizes) {
    const zv::Built b = build(zv::Setting{});
    dk::Compiler comp;
    const dk::Sys sys = comp.compile(b.net, 96000.0);
    EXPECT_EQ(sys.n, 72);
    EXPECT_EQ(sys.m, 31);
    EXPECT_EQ(sys.nc, 31);
    EXPECT_EQ(sys.p, 10);
    EXPECT_EQ(sys.nin, 3);
    EXPECT_EQ(sys.nout, 9);
}

// Entries 100 to 105 feed the op-amp gain, the output resistance, opampParams and the three
// jfetParams; 20000 / 50 gives the gain 400 checked below.
TEST(BuildInto, OpampAndDeviceParametersComeFromParts) {
    zv::Parts p;
    p[100] = 20000;
    p[101] = 50;
    p[102] = 12.0;
    p[103] = 0.01;
    p[104] = -2.5;
    p[105] = 0.03;
    const zv::Built b = build(zv::Setting{}, p);
    for (const dk::Net::VC& vc : b.net.vcs) EXPECT_EQ(vc.g, 400.0);
    EXPECT_EQ(b.net.rs[2].v, 50.0);  // output resistance of the first op-amp
    EXPECT_EQ(b.opampParams, 12.0);
    EXPECT_EQ(b.jfetParams[0], 0.01);
    EXPECT_EQ(b.jfetParams[1], -2.5);
    EXPECT_EQ(b.jfetParams[2], 0.03);
}

// Same nodes and elements; resistor values may differ.
void expectSameStructure(const zv::Built& x, const zv::Built& y) {
    // Everything is compared except resistor values, which the control tests check on their own.
    EXPECT_EQ(x.net.names, y.net.names);
    EXPECT_EQ(x.net.nNodes, y.net.nNodes);
    ASSERT_EQ(x.net.rs.size(), y.net.rs.size());
    for (size_t k = 0; k < x.net.rs.size(); ++k) {
        EXPECT_EQ(x.net.rs[k].a, y.net.rs[k].a) << k;
        EXPECT_EQ(x.net.rs[k].b, y.net.rs[k].b) << k;
    }
    ASSERT_EQ(x.net.cs.size(), y.net.cs.size());
    for (size_t k = 0; k < x.net.cs.size(); ++k) {
        EXPECT_EQ(x.net.cs[k].a, y.net.cs[k].a) << k;
        EXPECT_EQ(x.net.cs[k].b, y.net.cs[k].b) << k;
        EXPECT_EQ(x.net.cs[k].v, y.net.cs[k].v) << k;
    }
    ASSERT_EQ(x.net.srcs.size(), y.net.srcs.size());
    for (size_t k = 0; k < x.net.srcs.size(); ++k) {
        EXPECT_EQ(x.net.srcs[k].node, y.net.srcs[k].node) << k;
        EXPECT_EQ(x.net.srcs[k].r, y.net.srcs[k].r) << k;
        EXPECT_EQ(x.net.srcs[k].in, y.net.srcs[k].in) << k;
    }
    ASSERT_EQ(x.net.vcs.size(), y.net.vcs.size());
    for (size_t k = 0; k < x.net.vcs.size(); ++k) {
        const dk::Net::VC &u = x.net.vcs[k], &w = y.net.vcs[k];
        EXPECT_TRUE(u.a == w.a && u.b == w.b && u.c == w.c && u.d == w.d && u.g == w.g) << k;
    }
    ASSERT_EQ(x.net.ports.size(), y.net.ports.size());
    for (size_t k = 0; k < x.net.ports.size(); ++k)
        EXPECT_TRUE(x.net.ports[k].a == y.net.ports[k].a && x.net.ports[k].b == y.net.ports[k].b) << k;
    ASSERT_EQ(x.net.outs.size(), y.net.outs.size());
    for (size_t k = 0; k < x.net.outs.size(); ++k)
        EXPECT_TRUE(x.net.outs[k].a == y.net.outs[k].a && x.net.outs[k].b == y.net.outs[k].b) << k;
    ASSERT_EQ(x.devs.size(), y.devs.size());
    for (size_t k = 0; k < x.devs.size(); ++k)
        EXPECT_TRUE(x.devs[k].kind == y.devs[k].kind && x.devs[k].off == y.devs[k].off &&
                    x.devs[k].n == y.devs[k].n)
            << k;
    EXPECT_EQ(x.devGroup, y.devGroup);
    EXPECT_EQ(x.jfetGatePort, y.jfetGatePort);
    // After the field-by-field checks, the compiler's own topology test must also accept the pair.
    EXPECT_TRUE(dk::Compiler::sameTopo(x.net, y.net));
}

// Each control changes exactly the resistors it owns, to the given values,
// and nothing else in the netlist.
TEST(BuildInto, EachControlChangesOnlyItsResistors) {
    // One control change: how to apply it, which Owner tag it moves and the owned resistors' new
    // values.
    struct Case {
        const char* what;
        void (*set)(zv::Setting&);
        Owner owner;
        std::vector<double> values;  // new values of the owned resistors, in build order
    };
    // The cases show pot legs held at 1 at the low end but not capped above: treble 1.2 gives (1 -
    // 1.2) * 50000 = -10000 raised to 1 and 1.2 * 50000 = 60000, and bass 0 gives 50000 and 1.
    const Case cases[] = {
        {"volume 1", [](zv::Setting& s) { s.volume = 1.0; }, Volume, {1, 50000}},
        {"taper 1", [](zv::Setting& s) { s.taper = 1; }, Volume, {45000, 5000}},
        {"taper 2", [](zv::Setting& s) { s.taper = 2; }, Volume, {25000, 25000}},
        {"treble 0.2", [](zv::Setting& s) { s.treble = 0.2; }, Treble, {40000, 10000}},
        {"treble 1.2 unclamped", [](zv::Setting& s) { s.treble = 1.2; }, Treble, {1, 60000}},
        {"hiMid 0.8", [](zv::Setting& s) { s.hiMid = 0.8; }, HiMid, {10000, 40000}},
        {"loMid 0.2", [](zv::Setting& s) { s.loMid = 0.2; }, LoMid, {40000, 10000}},
        {"bass 0", [](zv::Setting& s) { s.bass = 0.0; }, Bass, {50000, 1}},
        {"boost 0.9", [](zv::Setting& s) { s.boost = 0.9; }, Boost, {5000, 45000}},
        {"biAmpFreq 0.2", [](zv::Setting& s) { s.biAmpFreq = 0.2; }, BiAmpFreq, {40000, 10000, 40000, 10000}},
        {"hiMaster 0.9", [](zv::Setting& s) { s.hiMaster = 0.9; }, HiMaster, {5000, 45000}},
        {"loMaster -0.1", [](zv::Setting& s) { s.loMaster = -0.1; }, LoMaster, {55000, 1}},
        {"pad on", [](zv::Setting& s) { s.pad = true; }, Pad, {4700}},
        {"loCut on", [](zv::Setting& s) { s.loCut = true; }, LoCut, {1e8}},
        {"midContour on", [](zv::Setting& s) { s.midContour = true; }, MidContour, {1e8, 0.001}},
        {"hiBoost on", [](zv::Setting& s) { s.hiBoost = true; }, HiBoost, {0.001}},
        {"boostOn off", [](zv::Setting& s) { s.boostOn = false; }, BoostOn, {1e8, 0.001}},
        {"biAmp on", [](zv::Setting& s) { s.biAmp = true; }, BiAmp, {1e8, 0.001, 1e8, 0.001}},
    };
    const zv::Parts p;
    const std::vector<El> table = resistors(p);
    const zv::Built ref = build(zv::Setting{}, p);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zv::Setting s;
        c.set(s);
        const zv::Built b = build(s, p);
        expectSameStructure(ref, b);
        ASSERT_EQ(b.net.rs.size(), table.size());
        // next walks the expected values as owned resistors are met in build order, so each values
        // list must be in build order.
        size_t next = 0;
        for (size_t k = 0; k < table.size(); ++k) {
            if (table[k].owner == c.owner) {
                ASSERT_LT(next, c.values.size());
                expectNear(b.net.rs[k].v, c.values[next++], "owned resistor " + std::to_string(k));
            } else {
                EXPECT_EQ(b.net.rs[k].v, ref.net.rs[k].v) << "resistor " << k;
            }
        }
        // All listed values must have been used, so a case cannot list more resistors than the
        // control owns.
        EXPECT_EQ(next, c.values.size());
    }
}

// Every control moved off its default changes 20 pot legs (two per pot, four for biAmpFreq) plus
// 11 switch resistors, 31 in all.
TEST(BuildInto, SettingOwnsThirtyOneResistors) {
    zv::Setting s;
    s.volume = s.treble = s.hiMid = s.loMid = s.bass = s.boost = s.biAmpFreq = s.hiMaster = s.loMaster = 0.3;
    s.pad = s.loCut = s.midContour = s.hiBoost = s.biAmp = true;
    s.boostOn = false;
    s.taper = 2;
    const zv::Built ref = build(zv::Setting{});
    const zv::Built b = build(s);
    expectSameStructure(ref, b);
    int changed = 0;
    for (size_t k = 0; k < b.net.rs.size(); ++k) changed += b.net.rs[k].v != ref.net.rs[k].v;
    EXPECT_EQ(changed, 31);
}

// Volume pot legs (u1o-w, w-0) across the tapers; unknown tapers act as 0.
TEST(BuildInto, VolumeTaperLegs) {
    // b0 and q reproduce the taper-0 curve at volume 0.25: b0 = 5.667 squared, about 32.11, and q
    // = (2.380 - 1) / 31.11, about 0.0444, giving legs near 47781 and 2219.
    const double b0 = (1.0 / 0.15 - 1.0) * (1.0 / 0.15 - 1.0);
    const double q = (std::pow(b0, 0.25) - 1.0) / (b0 - 1.0);
    struct Case {
        int taper;
        double volume, top, bottom;
    };
    // Tapers 3 and -1 match taper 0, volume 0 or below gives a bottom leg of 1, volume 1 or above
    // a top leg of 1, and taper 2 is linear, 0.25 giving 37500 and 12500.
    const Case cases[] = {
        {0, 0.5, 42500, 7500},   {1, 0.5, 45000, 5000},   {2, 0.5, 25000, 25000},
        {3, 0.5, 42500, 7500},   {-1, 0.5, 42500, 7500},
        {0, 0.0, 50000, 1},      {1, 0.0, 50000, 1},      {2, 0.0, 50000, 1},
        {0, -0.5, 50000, 1},     {2, -0.5, 50000, 1},
        {0, 1.0, 1, 50000},      {1, 1.0, 1, 50000},      {2, 1.0, 1, 50000},
        {1, 2.0, 1, 50000},      {2, 1.5, 1, 50000},
        {0, 0.25, (1.0 - q) * 50000, q * 50000},          {2, 0.25, 37500, 12500},
    };
    for (const Case& c : cases) {
        zv::Setting s;
        s.taper = c.taper;
        s.volume = c.volume;
        const zv::Built b = build(s);
        const std::string what = "taper " + std::to_string(c.taper) + " volume " + std::to_string(c.volume);
        // Resistors 7 and 8 are the volume legs by their place in the resistors table; checking an
        // endpoint of each guards that index.
        EXPECT_EQ(b.net.rs[7].a, num("u1o")) << what;
        EXPECT_EQ(b.net.rs[8].b, 0) << what;
        EXPECT_NEAR(b.net.rs[7].v, c.top, 1e-9) << what;
        EXPECT_NEAR(b.net.rs[8].v, c.bottom, 1e-9) << what;
    }
}

}  // namespace

namespace {

// A build into a Built that held another setting equals a build into an empty
// one, through every switch combination and taper in turn, with the knobs
// moving as well: the replayed node numbers stay right whatever came before.
TEST(RebuildInto, EqualsAFreshBuildThroughEverySetting) {
    const zv::Parts parts;
    zv::Built reused;
    // 37 shares no factor with 64, so bits takes all 64 values over any 64 steps; with taper k % 3
    // each switch combination meets each taper twice in 384 steps.
    for (int k = 0; k < 2 * 64 * 3; ++k) {
        zv::Setting s;
        const int bits = (k * 37) % 64;  // every combination, not in counting order
        s.pad = bits & 1;
        s.loCut = bits & 2;
        s.midContour = bits & 4;
        s.hiBoost = bits & 8;
        s.boostOn = bits & 16;
        s.biAmp = bits & 32;
        s.taper = k % 3;
        // The knobs cycle with periods 7, 5 and 4, so their values combine with the switches in
        // changing ways from step to step.
        s.volume = (k % 7) / 6.0;
        s.bass = (k % 5) / 4.0;
        s.biAmpFreq = (k % 4) / 3.0;
        SCOPED_TRACE(testing::Message() << "setting " << k);
        // reused still holds the previous step's build, and an empty Built on the first step,
        // before it is rebuilt; the fresh build starts empty every time.
        zv::rebuildInto(reused, parts, s);
        zv::Built fresh;
        zv::buildInto(fresh, parts, s);
        expectSameStructure(reused, fresh);
        ASSERT_EQ(reused.net.rs.size(), fresh.net.rs.size());
        for (size_t r = 0; r < fresh.net.rs.size(); ++r) EXPECT_EQ(reused.net.rs[r].v, fresh.net.rs[r].v) << r;
        // The recorded node sequence must match too, not only the netlist built from it.
        EXPECT_EQ(reused.nodeSeq, fresh.nodeSeq);
        EXPECT_EQ(reused.opampParams, fresh.opampParams);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(reused.jfetParams[j], fresh.jfetParams[j]);
        // Stops at the first failing setting, since every later step starts from the state that
        // setting left behind.
        if (HasFailure()) return;
    }
}

}  // namespace
