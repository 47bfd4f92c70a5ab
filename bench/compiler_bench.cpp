// DK compile cost on a preamp-sized netlist: one full compile (dense
// inversion of the nodal matrix) against incremental compiles that change
// a few resistor values (rank-one updates of the cached inverse). A knob
// glide recompiles every 64 samples, so the incremental figure is the one
// that lands on the audio thread. Compiles run in place, as the circuit core
// runs them; the argument plain:1 takes the compiler's reference loops (the
// "before" of an A/B run with --benchmark_enable_random_interleaving=true).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "compiler.h"

namespace {

constexpr double kFs = 96000.0;
constexpr int kStages = 7;

// Synthetic netlist of the amp's shape: 72 nodes, 31 capacitors, 10 ports,
// 9 outputs, 3 inputs. Seven op-amp stages (two transconductances, a
// compensation capacitor, feedback, a pot into an RC tone network, a rail
// port), then a JFET stage (two ports) and a clamp port.
dk::Net synthetic(const std::vector<double>& pot) {
    dk::Net net;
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
        net.r(N("p"), N("n"), 1e6);
        net.vcs.push_back({0, i, p, nn, 1e-3});
        net.r(N("i"), "0", 1e7);
        net.c(N("i"), "0", 1e-9);
        net.vcs.push_back({0, o, i, 0, 0.1});
        net.r(N("o"), "0", 100.0);
        net.r(N("o"), N("n"), 47e3);
        net.r(N("n"), N("g"), 4.7e3);
        net.c(N("g"), "0", 1e-5);
        net.r(N("o"), N("w"), pot[s] * 100e3 + 100.0);
        net.r(N("w"), "0", (1.0 - pot[s]) * 100e3 + 100.0);
        net.c(N("w"), N("t"), 2.2e-8);
        net.r(N("t"), "0", 10e3);
        net.r(N("t"), N("u"), 22e3);
        net.port(N("o"), "0");
        net.out(N("o"), "0");
        in = N("u");
    }
    net.c(in, "jg", 1e-7);
    net.r("jg", "0", 1e6);
    net.r("jd", "vp", 10e3);
    net.r("js", "0", 1e3);
    net.c("js", "0", 1e-5);
    net.port("jg", "js");
    net.port("jd", "js");
    net.c("jd", "jo", 1e-7);
    net.r("jo", "0", 100e3);
    net.r("jo", "jb", 1e3);
    net.r("jb", "jx", 10e3);
    net.r("jx", "0", 10e3);
    net.port("jo", "0");
    net.out("jx", "0");
    net.out("jd", "0");
    return net;
}

void BM_CompileFull(benchmark::State& state) {
    const dk::Net net = synthetic(std::vector<double>(kStages, 0.5));
    dk::Compiler c;
    c.simd = state.range(0) != 0 ? 0 : -1;
    for (auto _ : state) {
        c.valid = false;
        const dk::Sys& s = c.compileInPlace(net, kFs);
        benchmark::DoNotOptimize(s.Vi.a.data());
    }
    state.counters["nodes"] = net.nNodes;
    state.counters["caps"] = static_cast<double>(net.cs.size());
    state.counters["ports"] = static_cast<double>(net.ports.size());
}
BENCHMARK(BM_CompileFull)->ArgName("plain")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Alternates between two netlists that differ in range(0) resistor values
// (both legs of range(0)/2 pots); every compile is incremental.
void BM_CompileIncremental(benchmark::State& state) {
    const int changed = static_cast<int>(state.range(0));
    std::vector<double> pot(kStages, 0.5);
    const dk::Net a = synthetic(pot);
    for (int s = 0; s < changed / 2; ++s) pot[s] = 0.3;
    const dk::Net b = synthetic(pot);
    dk::Compiler c;
    c.simd = state.range(1) != 0 ? 0 : -1;
    c.compileInPlace(a, kFs);
    bool flip = false;
    for (auto _ : state) {
        c.updates = 0;  // keep the cache from scheduling a full inversion
        flip = !flip;
        const dk::Sys& s = c.compileInPlace(flip ? b : a, kFs);
        benchmark::DoNotOptimize(s.Vi.a.data());
        if (c.updates != 1) {
            state.SkipWithError("compile was not incremental");
            break;
        }
    }
}
BENCHMARK(BM_CompileIncremental)
    ->ArgNames({"changed", "plain"})
    ->ArgsProduct({{2, 12}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
