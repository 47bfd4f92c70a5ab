// Costs of the amplifier: rebuilding the circuit core for a knob or a switch
// change, one circuit step, the whole channel per second of audio at each
// oversampling factor, and the prototype cache's miss and hit.
//
// Counters: rtf = CPU seconds per second of audio (one channel);
// ns_step = nanoseconds per oversampled step (oversampling filters included).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "amp.h"
#include "cache.h"
#include "core.h"

namespace {

constexpr double kPi = std::numbers::pi;

const zv::Core& initedCore(double rate) {
    static zv::Core c48, c192;
    zv::Core& c = rate == 48000.0 ? c48 : c192;
    if (c.runner.devs.empty()) c.init(rate, zv::Parts{}, zv::Setting{});
    return c;
}

// Knob change: two pot legs change, the compiler updates its inverse by rank
// one. The update counter is reset so that no 17th compile inverts anew.
void BM_CoreApplyKnob(benchmark::State& state) {
    zv::Core c = initedCore(48000.0);
    zv::Setting s;
    c.apply(s);
    int k = 0;
    for (auto _ : state) {
        s.bass = (k++ & 1) ? 0.5 : 0.52;
        c.compiler.updates = 0;
        c.apply(s);
        benchmark::DoNotOptimize(c.runner.sys.Vi.a.data());
    }
}
BENCHMARK(BM_CoreApplyKnob)->Unit(benchmark::kMicrosecond);

// Switch change: a 1 milliohm switch resistor forces a full inversion.
void BM_CoreApplySwitch(benchmark::State& state) {
    zv::Core c = initedCore(48000.0);
    zv::Setting s;
    int k = 0;
    for (auto _ : state) {
        s.loCut = (k++ & 1) != 0;
        c.apply(s);
        benchmark::DoNotOptimize(c.runner.sys.Vi.a.data());
    }
}
BENCHMARK(BM_CoreApplySwitch)->Unit(benchmark::kMicrosecond);

// One runner step of the default core with a 1 V, 41.2 Hz sine at the input.
void BM_CoreStep(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    zv::Core c = initedCore(rate);
    double in[3] = {0.0, 15.0, -15.0}, out[9];
    for (int n = 0; n < static_cast<int>(0.5 * rate); ++n) c.runner.step(in, out);  // settle
    const double dph = 2.0 * kPi * 41.2 / rate;
    double ph = 0.0;
    for (auto _ : state) {
        in[0] = std::sin(ph);
        ph += dph;
        if (ph > 2.0 * kPi) ph -= 2.0 * kPi;
        c.runner.step(in, out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["fails"] = c.runner.fails;
}
BENCHMARK(BM_CoreStep)->Arg(48000)->Arg(192000)->Unit(benchmark::kNanosecond);

// A plucked low E repeating every second: 41.2 Hz at peak volts, 0.5 s decay.
std::vector<float> bassNotes(double volts, double rate) {
    std::vector<float> x(static_cast<std::size_t>(rate));
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double t = n / rate;
        x[n] = static_cast<float>(volts * std::exp(-t / 0.5) * std::sin(2.0 * kPi * 41.2 * t));
    }
    return x;
}

// Amp::process over one second of audio per iteration, 48 kHz, default setting.
void BM_AmpProcess(benchmark::State& state) {
    const int os = static_cast<int>(state.range(0));
    const double volts = state.range(1) / 1000.0;
    std::unique_ptr<zv::Amp> a(zv::newAmp(48000.0, os, nullptr));
    a->inGain = 1.0;
    const std::vector<float> notes = bassNotes(volts, 48000.0);
    std::vector<float> buf(notes.size());
    const int block = 256;
    for (auto _ : state) {
        buf = notes;
        for (std::size_t n = 0; n < buf.size(); n += block)
            a->process(buf.data() + n, static_cast<int>(std::min<std::size_t>(block, buf.size() - n)));
        benchmark::DoNotOptimize(buf.data());
    }
    const double iters = static_cast<double>(state.iterations());
    const double seconds = iters * static_cast<double>(notes.size()) / 48000.0;
    const double steps = iters * static_cast<double>(notes.size()) * os;
    state.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns_step"] = benchmark::Counter(steps * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["fails"] = a->core.runner.fails;
}
BENCHMARK(BM_AmpProcess)
    ->ArgsProduct({{1, 2, 4}, {100, 2000}})
    ->ArgNames({"os", "mV"})
    ->Unit(benchmark::kMillisecond);

// The circuit core's Newton tolerance: the same channel with the runner's
// tolerance set to 10^-k V on both cores (k = 5: the kernel's default; 8: the
// amp's; 10: tighter), for the CPU figure of each.
void BM_AmpTolerance(benchmark::State& state) {
    const int os = static_cast<int>(state.range(0));
    const double tol = std::pow(10.0, -static_cast<double>(state.range(1)));
    std::unique_ptr<zv::Amp> a(zv::newAmp(48000.0, os, nullptr));
    a->inGain = 1.0;
    // Core::apply sets the amp's tolerance again; these notes move no knob.
    a->core.runner.tol = a->snapshot.runner.tol = tol;
    const std::vector<float> notes = bassNotes(0.5, 48000.0);
    std::vector<float> buf(notes.size());
    for (auto _ : state) {
        buf = notes;
        for (std::size_t n = 0; n < buf.size(); n += 256)
            a->process(buf.data() + n, static_cast<int>(std::min<std::size_t>(256, buf.size() - n)));
        benchmark::DoNotOptimize(buf.data());
    }
    const double seconds = static_cast<double>(state.iterations()) * static_cast<double>(notes.size()) / 48000.0;
    state.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AmpTolerance)
    ->ArgsProduct({{1, 4}, {5, 8, 10}})
    ->ArgNames({"os", "tolExp"})
    ->Unit(benchmark::kMillisecond);

// The oversampling filters alone (the circuit replaced by a wire): polyphase
// up-sampling and decimation per host sample.
void BM_OverSampleFilters(benchmark::State& state) {
    const int os = static_cast<int>(state.range(0));
    std::unique_ptr<zv::Amp> a(zv::newAmp(48000.0, os, nullptr));
    double v = 0.0;
    for (auto _ : state) {
        v = v < 1.0 ? v + 1e-3 : -1.0;
        benchmark::DoNotOptimize(a->overSample(v, [](double u) { return u; }));
    }
}
BENCHMARK(BM_OverSampleFilters)->Arg(2)->Arg(4)->Unit(benchmark::kNanosecond);

// Cache miss at 48 kHz 4x: build, compile, settle 96001 steps, copy. Each
// iteration takes a key of its own (rates a microhertz apart, also across runs).
void BM_NewAmpMiss(benchmark::State& state) {
    static double rate = 48000.0 + 1e-3;
    for (auto _ : state) {
        std::unique_ptr<zv::Amp> a(zv::newAmp(rate, 4, nullptr));
        benchmark::DoNotOptimize(a.get());
        rate += 1e-6;
    }
}
BENCHMARK(BM_NewAmpMiss)->Iterations(3)->Unit(benchmark::kMillisecond);

// Cache hit: one copy of the prototype under the lock (and its release).
void BM_NewAmpHit(benchmark::State& state) {
    delete zv::newAmp(48000.0, 4, nullptr);
    for (auto _ : state) {
        std::unique_ptr<zv::Amp> a(zv::newAmp(48000.0, 4, nullptr));
        benchmark::DoNotOptimize(a.get());
    }
}
BENCHMARK(BM_NewAmpHit)->Unit(benchmark::kMicrosecond);

}  // namespace
