// Cost of one redraw of the response plot as the editor computes it on the
// main thread: the curve of the current setting and the flat reference
// curve, both on the plot core (each call re-applies its setting, then solves
// the 72-node complex system 242 times, or 121 in direct-out mode).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "amp.h"
#include "response.h"

namespace {

const zv::Core& plotCore() {
    static const std::unique_ptr<zv::Core> core = [] {
        zv::Amp amp;
        amp.init(48000.0, 1, zv::Parts{}, zv::Setting{}, nullptr);
        return std::make_unique<zv::Core>(amp.core);
    }();
    return *core;
}

void curvePair(benchmark::State& state, bool directOut, bool speaker) {
    zv::Core core(plotCore());
    zv::Setting now;
    now.bass = 0.8;
    now.treble = 0.35;
    now.hiBoost = true;
    const zv::Setting ref;  // flat reference, taper 0
    std::vector<double> a, b;
    for (auto _ : state) {
        zv::responseCurve(core, directOut, speaker, now, a);
        zv::responseCurve(core, directOut, speaker, ref, b);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetLabel(directOut ? "direct out, 242 solves" : "speaker out, 484 solves");
}

void BM_ResponseCurvePairSpeaker(benchmark::State& s) { curvePair(s, false, true); }
void BM_ResponseCurvePairDirect(benchmark::State& s) { curvePair(s, true, false); }

BENCHMARK(BM_ResponseCurvePairSpeaker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponseCurvePairDirect)->Unit(benchmark::kMillisecond);

}  // namespace
