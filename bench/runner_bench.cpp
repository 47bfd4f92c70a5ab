// Runner::step on a synthetic preamp of the amp's shape: 31 capacitors,
// 3 inputs (signal, +15 V, -15 V), 10 ports in tag groups of 2, 2, 1, 1, 1
// and 3 ports (two 12.7 V clamps, six op-amp rail limiters, one JFET with
// gate diode), 9 output taps. Op-amps are transconductances into 100 ohm
// (open-loop gain 1e5) with their rail limiter on the output; the devices
// are the amp's own equations (zv::devFn).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "compiler.h"
#include "devices.h"
#include "net.h"
#include "runner.h"

namespace {

const double kRail[1] = {13.5};
const double kJfet[3] = {0.022, -1.75, 0.02};


// Inverting stage: coupling C and shunt R-C at the input, Rin into the
// inverting node, Rf || Cf feedback, op-amp output o.
void stage(dk::Net& n, const std::string& in, const std::string& o, int k, double gain) {
    const std::string s = std::to_string(k);
    n.c(in, "ci" + s, 1e-6);
    n.r("ci" + s, "sh" + s, 4.7e3);
    n.c("sh" + s, "0", 2.2e-9);
    n.r("ci" + s, "m" + s, 10e3);
    n.r(o, "m" + s, 10e3 * gain);
    n.c(o, "m" + s, 47e-12);
    n.vcs.push_back({0, n.n(o), 0, n.n("m" + s), 1000.0});
    n.r(o, "0", 100.0);
}

// Ports in ascending device order: clamp n1, rail limiters o0..o5, clamp Z,
// JFET gate-source and drain-source.
dk::Net preamp() {
    dk::Net n;
    n.srcs.push_back({n.n("in"), 1e3, 0});
    n.srcs.push_back({n.n("vp"), 10.0, 1});
    n.srcs.push_back({n.n("vn"), 10.0, 2});
    n.c("vp", "0", 100e-6);
    n.c("vn", "0", 100e-6);
    n.r("in", "n1", 1e3);
    n.r("n1", "0", 1e6);
    n.c("n1", "0", 470e-12);
    stage(n, "n1", "o0", 0, 10.0);
    stage(n, "o0", "o1", 1, 2.0);
    stage(n, "o1", "o2", 2, 1.5);
    // Passive tone ladder between the EQ and the boost stage.
    n.r("o2", "t1", 22e3);
    n.c("t1", "0", 10e-9);
    n.r("t1", "t2", 22e3);
    n.c("t2", "0", 4.7e-9);
    n.c("t2", "t3", 100e-9);
    n.r("t3", "0", 100e3);
    n.c("t3", "t4", 47e-9);
    // JFET boost: gate biased to ground, source resistor with bypass, drain
    // resistor from a filtered supply.
    n.r("t4", "g", 1e3);
    n.r("g", "0", 1e6);
    n.r("js", "0", 890.0);
    n.c("js", "0", 22e-6);
    n.r("vp", "c92", 1e3);
    n.c("c92", "0", 47e-6);
    n.r("c92", "jd", 4.7e3);
    n.c("g", "0", 100e-12);
    n.c("jd", "pre", 1e-6);
    n.r("pre", "0", 100e3);
    stage(n, "pre", "o3", 3, 2.0);
    stage(n, "o3", "o4", 4, 1.0);
    stage(n, "o4", "o5", 5, 1.0);
    // Output network to the direct-out tap Z.
    n.r("o5", "z1", 1e3);
    n.c("z1", "0", 10e-9);
    n.r("z1", "Z", 1e3);
    n.c("Z", "0", 1e-9);
    n.r("Z", "0", 100e3);
    n.port("n1", "0");
    for (const char* o : {"o0", "o1", "o2", "o3", "o4", "o5"}) n.port(o, "0");
    n.port("Z", "0");
    n.port("g", "js");
    n.port("jd", "js");
    for (const char* t : {"o5", "o4", "Z", "o0", "o1", "o2", "o3", "t4", "jd"}) n.out(t, "0");
    return n;
}

dk::Runner preampRunner() {
    dk::Runner r;
    // Device order and tags as in the amp: tags 0,0,1,1,2,3,4,5,5.
    auto dev = [](int kind, int off, int n, const double* prm) {
        dk::Dev d;
        d.kind = kind;
        d.off = off;
        d.n = n;
        d.prm = prm;
        return d;
    };
    r.devs = {dev(0, 0, 1, nullptr), dev(1, 1, 1, kRail), dev(1, 2, 1, kRail),
              dev(1, 3, 1, kRail),   dev(1, 4, 1, kRail), dev(1, 5, 1, kRail),
              dev(1, 6, 1, kRail),   dev(0, 7, 1, nullptr), dev(2, 8, 2, kJfet)};
    r.devGroup = {0, 0, 1, 1, 2, 3, 4, 5, 5};
    r.devFn = zv::devFn;
    dk::Compiler comp;
    r.set(comp.compile(preamp(), 192000.0));
    r.maxStep = 8.0;
    return r;
}

// Time is ns per step; items_per_second over 192000 is the share of one core
// at 4x oversampling of 48 kHz. Arg: signal amplitude in mV (10 mV stays
// mostly linear, 2 V drives every stage into its rails). Arg plain = 1: the
// reference elimination in the group solves (for A/B runs with random
// interleaving).
void BM_RunnerStep(benchmark::State& state) {
    dk::Runner r = preampRunner();
    r.plainElim = state.range(1) != 0;
    const double fs = 192000.0, amp = state.range(0) * 1e-3;
    double in[3] = {0.0, 15.0, -15.0}, out[9];
    // Let the supplies and coupling capacitors settle first.
    for (int n = 0; n < 192000; ++n) r.step(in, out);
    const int failsBefore = r.fails;
    long n = 0;
    for (auto _ : state) {
        in[0] = amp * std::sin(2.0 * 3.14159265358979 * 110.0 * static_cast<double>(n % 192000) / fs);
        r.step(in, out);
        benchmark::DoNotOptimize(out);
        ++n;
    }
    state.SetItemsProcessed(n);
    state.counters["fails"] = r.fails - failsBefore;
    state.counters["ports"] = r.sys.p;
    state.counters["states"] = r.sys.m;
}
BENCHMARK(BM_RunnerStep)->ArgsProduct({{10, 2000}, {0, 1}})->ArgNames({"mV", "plain"});

}  // namespace
