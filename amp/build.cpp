#include "build.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace zv {

namespace {

constexpr double kClosed = 0.001;  // ohm: a closed switch contact
constexpr double kOpen = 1e8;      // ohm: an open switch contact

// Volume knob through the pot law: position of the wiper on the track.
// The log laws put 15 % (taper 0 and any unknown taper) or 10 % (taper 1)
// of the track below the wiper at mid travel; bases (1/0.15 - 1)^2, (1/0.1 - 1)^2.
double volumeTaper(double x, int taper) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    if (taper == 2) return x;
    const double b = taper == 1 ? 81.0 : 32.111111111111114;
    return (std::pow(b, x) - 1.0) / (b - 1.0);
}

struct Builder {
    Built& out;
    const Parts& parts;
    dk::Net& net;
    bool replay = false;   // take the numbers of out.nodeSeq instead of looking names up
    std::size_t seq = 0;   // next entry of out.nodeSeq

    // Node number of a name, as dk::Net::n gives it.
    int node(const char* name) {
        if (replay) return out.nodeSeq[seq++];
        const int k = net.n(name);
        out.nodeSeq.push_back(k);
        return k;
    }

    void r(const char* a, const char* b, double v) {
        const int na = node(a);
        net.r(na, node(b), v);
    }
    void c(const char* a, const char* b, double v) {
        const int na = node(a);
        net.c(na, node(b), v);
    }
    int port(const char* a, const char* b) {
        const int na = node(a);
        return net.port(na, node(b));
    }
    void tap(const char* a, const char* b) {
        const int na = node(a);
        net.out(na, node(b));
    }

    // Input source u[in] behind r ohm at node.
    void src(const char* name, double r, int in) {
        const int k = node(name);
        net.srcs.push_back(dk::Net::Src{k, r, in});
    }

    // Pot of track R: pos * R between wiper and bottom, the rest above.
    // Legs never go below 1 ohm; pos is not clamped.
    void pot(const char* top, const char* wiper, const char* bottom, double R, double pos) {
        r(top, wiper, std::max(1.0, (1.0 - pos) * R));
        r(wiper, bottom, std::max(1.0, pos * R));
    }

    void device(int kind, int off, int n, const double* prm) {
        dk::Dev d{};
        d.kind = kind;
        d.off = off;
        d.n = n;
        d.prm = prm;
        d.scale = 1.0;
        out.devs.push_back(d);
    }

    // Op-amp: gain A behind Ro, as a current (A/Ro)(V+ - V-) from ground into
    // out plus Ro from out to ground; optionally a rail limiter on out.
    void opamp(const char* plus, const char* minus, const char* o, bool withClamp) {
        dk::Net::VC vc{};
        vc.a = node("0");
        vc.b = node(o);
        vc.c = node(plus);
        vc.d = node(minus);
        vc.g = parts[100] / parts[101];
        net.vcs.push_back(vc);
        r(o, "0", parts[101]);
        if (withClamp) {
            const int k = port(o, "0");
            device(1, k, 1, &out.opampParams);
        }
    }

    void tagFill(int tag) {
        while (out.devGroup.size() < out.devs.size()) out.devGroup.push_back(tag);
    }
};

}  // namespace

namespace {

void build(Built& built, const Parts& parts, const Setting& s, bool replay) {
    Builder b{built, parts, built.net};
    b.replay = replay;
    if (!replay) built.nodeSeq.clear();
    const Parts& p = parts;

    built.opampParams = p[102];
    built.jfetParams[0] = p[103];
    built.jfetParams[1] = p[104];
    built.jfetParams[2] = p[105];

    // Stage 0: input buffer with clamp, pad and Lo Cut.
    b.src("in", p[0], 0);
    b.r("in", "c2a", p[1]);
    b.c("c2a", "n1", p[2]);
    b.device(0, b.port("n1", "0"), 1, nullptr);
    b.c("n1", "0", p[3]);
    b.r("n1", "0", p[4]);
    b.opamp("n1", "u1n", "u1o", true);
    b.r("u1o", "u1n", p[5]);
    b.c("u1o", "u1n", p[6]);
    b.r("u1o", "u1n", s.pad ? p[7] : 1e9);
    b.c("u1n", "lc1", p[8]);
    b.c("lc1", "lc2", p[9]);
    b.r("lc1", "lc2", s.loCut ? kOpen : kClosed);
    b.r("lc2", "0", p[10]);
    b.tagFill(0);

    // Stage 1: volume, Hi Boost, mid contour, gain stage.
    b.pot("u1o", "w", "0", p[11], volumeTaper(s.volume, s.taper));
    b.c("u1o", "hb", p[12]);
    b.r("hb", "h", p[13]);
    b.r("hb", "h", s.hiBoost ? kClosed : kOpen);
    b.r("h", "w", p[14]);
    b.c("w", "m", p[15]);
    b.r("m", "ci", p[16]);
    b.c("ci", "f1", p[17]);
    b.r("ci", "n2", p[18]);
    b.c("f1", "n2", p[19]);
    b.r("f1", "u1bo", p[20]);
    b.c("n2", "u1bo", p[21]);
    b.r("n2", "u1bo", p[22]);
    b.opamp("0", "n2", "u1bo", true);
    b.c("u1bo", "co", p[23]);
    b.r("co", "0", p[24]);
    b.r("m", "p", s.midContour ? kOpen : kClosed);
    b.r("co", "p", s.midContour ? kClosed : kOpen);
    b.r("p", "0", p[25]);
    b.opamp("p", "n3", "x", true);
    b.r("n3", "0", p[26]);
    b.r("x", "n3", p[27]);
    b.c("x", "n3", p[28]);
    b.tagFill(1);

    // Stage 2: Hi Mid band.
    b.r("x", "L1", p[29]);
    b.r("L1", "a1", p[30]);
    b.pot("a1", "w1", "b1", p[31], s.hiMid);
    b.r("b1", "y", p[32]);
    b.c("L1", "b1", p[33]);
    b.c("w1", "n4", p[34]);
    b.r("x", "n4", p[35]);
    b.r("y", "n4", p[36]);
    b.opamp("0", "n4", "y", true);
    b.tagFill(2);

    // Stage 3: Lo Mid band.
    b.c("y", "x2", p[37]);
    b.r("x2", "L2", p[38]);
    b.r("L2", "a2", p[39]);
    b.pot("a2", "w2", "b2", p[40], s.loMid);
    b.r("b2", "y2", p[41]);
    b.c("L2", "b2", p[42]);
    b.c("w2", "n5", p[43]);
    b.r("x2", "n5", p[44]);
    b.r("y2", "n5", p[45]);
    b.c("y2", "n5", p[46]);
    b.opamp("0", "n5", "y2", true);
    b.tagFill(3);

    // Stage 4: Bass and Treble.
    b.r("y2", "L3", p[47]);
    b.r("L3", "a3", p[48]);
    b.pot("a3", "w3", "b3", p[49], s.bass);
    b.r("b3", "y3", p[50]);
    b.c("L3", "b3", p[51]);
    b.r("w3", "n6", p[52]);
    b.r("y2", "a4", p[53]);
    b.pot("a4", "w4", "b4", p[54], s.treble);
    b.r("b4", "y3", p[55]);
    b.c("w4", "n6", p[56]);
    b.opamp("0", "n6", "y3", true);
    b.tagFill(4);

    // Stage 5: direct-out clamp, boost pot and footswitch, JFET common-source stage.
    b.c("y3", "s1", p[57]);
    b.r("s1", "ret", p[58]);
    b.c("ret", "r73a", p[59]);
    b.r("r73a", "Z", p[60]);
    b.device(0, b.port("Z", "0"), 1, nullptr);
    b.pot("Z", "bw", "bz", p[61], s.boost);
    b.r("bz", "0", p[62]);
    b.r("bw", "g", s.boostOn ? kClosed : kOpen);
    b.r("bz", "g", s.boostOn ? kOpen : kClosed);
    b.r("g", "0", p[63]);
    b.src("c92", p[64], 1);
    b.c("c92", "0", p[65]);
    b.r("c92", "jd", p[66]);
    b.src("js", p[67], 2);
    b.c("js", "c93", p[68]);
    b.r("c93", "0", p[69]);
    built.jfetGatePort = b.port("g", "js");
    b.port("jd", "js");
    b.device(2, built.jfetGatePort, 2, built.jfetParams);
    b.c("jd", "pre", p[70]);
    b.tagFill(5);

    // Stage 6: state-variable crossover (hp, bp, lp), Bi-Amp routing, masters.
    b.r("pre", "xp", p[71]);
    b.r("xp", "bp", p[72]);
    b.opamp("xp", "xn", "hp", false);
    b.r("hp", "xn", p[73]);
    b.r("lp", "xn", p[74]);
    b.pot("hp", "fw1", "fb1", p[75], s.biAmpFreq);
    b.r("fb1", "0", p[76]);
    b.r("fw1", "bn", p[78]);
    b.c("bn", "bp", p[80]);
    b.opamp("0", "bn", "bp", false);
    b.pot("bp", "fw2", "fb2", p[75], s.biAmpFreq);
    b.r("fb2", "0", p[77]);
    b.r("fw2", "ln", p[79]);
    b.c("ln", "lp", p[81]);
    b.opamp("0", "ln", "lp", false);
    b.c("hp", "hpo", p[82]);
    b.r("hpo", "0", p[84]);
    b.c("lp", "lpo", p[83]);
    b.r("lpo", "0", p[85]);
    b.r("pre", "hit", s.biAmp ? kOpen : kClosed);
    b.r("hpo", "hit", s.biAmp ? kClosed : kOpen);
    b.r("pre", "lot", s.biAmp ? kOpen : kClosed);
    b.r("lpo", "lot", s.biAmp ? kClosed : kOpen);
    b.pot("hit", "hiw", "0", p[86], s.hiMaster);
    b.c("hiw", "pin100", p[88]);
    b.r("pin100", "0", p[89]);
    b.r("pin100", "0", p[90] + p[91]);
    b.pot("lot", "low", "0", p[86], s.loMaster);
    b.c("low", "pin300", p[87]);
    b.r("pin300", "0", p[89]);
    b.r("pin300", "0", p[90] + p[91]);

    // Output taps 0..8.
    for (const char* node : {"pin300", "pin100", "Z", "u1o", "x", "y", "y2", "y3", "jd"})
        b.tap(node, "0");
}

}  // namespace

void buildInto(Built& built, const Parts& parts, const Setting& s) { build(built, parts, s, false); }

void rebuildInto(Built& built, const Parts& parts, const Setting& s) {
    dk::Net& n = built.net;
    n.rs.clear();
    n.cs.clear();
    n.inds.clear();
    n.srcs.clear();
    n.ports.clear();
    n.outs.clear();
    n.vcs.clear();
    n.isrcs.clear();
    built.devs.clear();
    built.devGroup.clear();
    built.opampParams = 0.0;
    for (double& v : built.jfetParams) v = 0.0;
    built.jfetGatePort = 0;
    // A first build (or one into a Built from elsewhere) resolves the names.
    build(built, parts, s, !built.nodeSeq.empty() && !n.names.empty());
}

}  // namespace zv
