// Cost of one redraw of the response plot as the editor computes it on the
// main thread: the curve of the current setting and the flat reference
// curve, both on the plot core (each call re-applies its setting, then solves
// the 72-node complex system once per frequency: 121 times). The Plain runs
// are the reference path (one solve per tap: 242 per curve with the speaker
// outputs), for interleaved A/B runs:
//   zvbench --benchmark_filter=ResponseCurve --benchmark_repetitions=5
//           --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "amp.h"
#include "plot_core.h"
#include "response.h"

namespace {

void curvePair(benchmark::State& state, bool directOut, bool speaker, bool plain = false) {
    zv::Core core(plotCore());
    zv::Setting now;
    now.bass = 0.8;
    now.treble = 0.35;
    now.hiBoost = true;
    const zv::Setting ref;  // flat reference, taper 0
    std::vector<double> a, b;
    for (auto _ : state) {
        if (plain) {
            zv::responseCurvePlain(core, directOut, speaker, now, a);
            zv::responseCurvePlain(core, directOut, speaker, ref, b);
        } else {
            zv::responseCurve(core, directOut, speaker, now, a);
            zv::responseCurve(core, directOut, speaker, ref, b);
        }
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetLabel(directOut || !plain ? "242 solves" : "484 solves");
}

void BM_ResponseCurvePairSpeaker(benchmark::State& s) { curvePair(s, false, true); }
void BM_ResponseCurvePairDirect(benchmark::State& s) { curvePair(s, true, false); }
void BM_ResponseCurvePairSpeakerPlain(benchmark::State& s) { curvePair(s, false, true, true); }
void BM_ResponseCurvePairDirectPlain(benchmark::State& s) { curvePair(s, true, false, true); }

BENCHMARK(BM_ResponseCurvePairSpeaker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponseCurvePairDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponseCurvePairSpeakerPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponseCurvePairDirectPlain)->Unit(benchmark::kMillisecond);

}  // namespace
