// The whole plug-in through its process callback: the built .clap loaded by
// the project's host, 48 kHz, 256-frame blocks, the synthetic bass phrase.
//
// Counters: rtf = CPU seconds per second of audio (all channels together);
// BM_AmpPhrase runs zv::Amp::process alone on the same input, so the
// difference to the mono plug-in is the chain around the amplifier.
// BM_PluginWorstBlock renders 60 s with knob glides and switch changes and
// reports the longest single process call (and the 99.9th percentile)
// against the block's 5.33 ms.
//
// On a machine whose cores are shared with other work, pin A/B runs to one
// core (taskset -c N): the same binary can run far slower on a busy one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>
#include <xmmintrin.h>

#include "amp.h"
#include "cache.h"
#include "clap_host.h"
#include "devices.h"
#include "phrase.h"

namespace {

constexpr double kRate = 48000.0;
constexpr uint32_t kBlock = 256;

// An activated plug-in with the given layout and factor (parameter 18).
struct Rig {
    zvh::Host h;
    uint32_t channels;
    bool ok = false;

    Rig(uint32_t ch, double osParam) : channels(ch) {
        if (!zvh::open(h, ZV_CLAP_PATH) || !zvh::create(h)) return;
        const char* type = ch == 1 ? "mono" : "stereo";
        const clap_audio_port_configuration_request req[2] = {{true, 0, ch, type, nullptr},
                                                              {false, 0, ch, type, nullptr}};
        if (!h.cap || !h.cap->apply_configuration(h.plugin, req, 2)) return;
        zvh::EventList ev;
        zvh::pushValue(ev, 18, osParam);
        if (!zvh::flush(h, ev) || !zvh::activate(h, kRate, 1, kBlock)) return;
        h.plugin->start_processing(h.plugin);
        ok = true;
    }
    ~Rig() {
        if (ok) h.plugin->stop_processing(h.plugin);
        zvh::close(h);
    }
};

// Left: the phrase; right (stereo): the phrase a quarter second later at 0.8.
std::vector<std::vector<float>> input(uint32_t channels, double seconds) {
    const std::vector<float> p = zvtools::bassPhrase(static_cast<int>(kRate), seconds + 0.25);
    const size_t n = static_cast<size_t>(seconds * kRate), lag = static_cast<size_t>(0.25 * kRate);
    std::vector<std::vector<float>> in(channels);
    in[0].assign(p.begin(), p.begin() + static_cast<long>(n));
    if (channels == 2) {
        in[1].resize(n);
        for (size_t i = 0; i < n; ++i) in[1][i] = 0.8f * p[i + lag];
    }
    return in;
}

// Renders `in` block by block; returns the longest call in nanoseconds
// (every call's time in `times` when given). Events are taken from `at(block)`.
template <class EventsAt>
int64_t render(Rig& r, const std::vector<std::vector<float>>& in, EventsAt&& at,
               std::vector<int64_t>* times = nullptr) {
    const size_t n = in[0].size();
    std::vector<std::vector<float>> out(r.channels, std::vector<float>(kBlock));
    std::vector<const float*> ip(r.channels);
    std::vector<float*> op(r.channels);
    int64_t worst = 0;
    for (size_t pos = 0, b = 0; pos + kBlock <= n; pos += kBlock, ++b) {
        for (uint32_t c = 0; c < r.channels; ++c) {
            ip[c] = in[c].data() + pos;
            op[c] = out[c].data();
        }
        const zvh::EventList ev = at(b);
        const auto t0 = std::chrono::steady_clock::now();
        zvh::process(r.h, ip.data(), r.channels, op.data(), r.channels, kBlock, ev, static_cast<int64_t>(pos));
        const int64_t dt =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        worst = std::max(worst, dt);
        if (times) times->push_back(dt);
    }
    benchmark::DoNotOptimize(out[0].data());
    return worst;
}

// Default parameters over the 4 s phrase; os: parameter 18 (0 1x, 1 2x, 2 4x).
void BM_PluginProcess(benchmark::State& state) {
    const auto ch = static_cast<uint32_t>(state.range(0));
    Rig r(ch, static_cast<double>(state.range(1)));
    if (!r.ok) {
        state.SkipWithError(r.h.error.c_str());
        return;
    }
    const auto in = input(ch, 4.0);
    const zvh::EventList none;
    for (auto _ : state) render(r, in, [&](size_t) { return none; });
    const double seconds = static_cast<double>(state.iterations()) * static_cast<double>(in[0].size()) / kRate;
    state.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PluginProcess)
    ->ArgsProduct({{1, 2}, {0, 1, 2}})
    ->ArgNames({"ch", "os"})
    ->Unit(benchmark::kMillisecond);

// zv::Amp::process alone, as the plug-in's left channel runs it: the phrase
// scaled to full scale at its peak (as the automatic input reference does
// once it has seen the peak), 256 at a time, with flush-to-zero. plain = 1:
// the reference paths (up-sampler phase by phase, the runner's reference
// elimination), for A/B runs with random interleaving; plain = 2: the fast
// paths with both clamp exponentials at every voltage (zv::devFnFullExp),
// the same outputs as before far-off diodes counted as open.
void BM_AmpPhrase(benchmark::State& state) {
    const int os = static_cast<int>(state.range(0));
    std::unique_ptr<zv::Amp> proto(zv::newAmp(kRate, os, nullptr));
    zv::Amp a = *proto;
    const bool plain = state.range(1) == 1;
    a.plainUp = plain;
    a.core.runner.plainElim = a.snapshot.runner.plainElim = plain;
    a.core.apply(a.target);
    // Core::apply installs zv::devFn again; the phrase moves no knob, so
    // nothing applies while this runs.
    if (state.range(1) == 2) a.core.runner.devFn = zv::devFnFullExp;
    std::vector<float> x = input(1, 4.0)[0];
    float peak = 0.0f;
    for (float s : x) peak = std::max(peak, std::fabs(s));
    for (float& s : x) s /= peak;
    std::vector<float> buf(x.size());
    const unsigned csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040u);  // flush-to-zero, as on the plug-in's audio thread
    for (auto _ : state) {
        buf = x;
        for (size_t n = 0; n + kBlock <= buf.size(); n += kBlock) a.process(buf.data() + n, static_cast<int>(kBlock));
        benchmark::DoNotOptimize(buf.data());
    }
    _mm_setcsr(csr);
    const double seconds = static_cast<double>(state.iterations()) * static_cast<double>(x.size()) / kRate;
    state.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AmpPhrase)->ArgsProduct({{1, 2, 4}, {0, 1, 2}})->ArgNames({"os", "plain"})->Unit(benchmark::kMillisecond);

// 60 s at 4x: every 2 s a knob jumps (glide, a rebuild every 64 samples while
// it moves), every 3 s a switch toggles (fade, rebuild at the split), every
// 5 s the taper or bi-amp switch changes. Reports the longest call.
void BM_PluginWorstBlock(benchmark::State& state) {
    const auto ch = static_cast<uint32_t>(state.range(0));
    Rig r(ch, 2);
    if (!r.ok) {
        state.SkipWithError(r.h.error.c_str());
        return;
    }
    const auto in = input(ch, 60.0);
    const size_t perSecond = static_cast<size_t>(kRate) / kBlock;
    int64_t worst = 0;
    std::vector<int64_t> times;
    for (auto _ : state) {
        times.clear();
        worst = render(r, in, [&](size_t b) {
            zvh::EventList ev;
            const size_t k = b / perSecond;
            if (b % perSecond != 0) return ev;
            if (k % 2 == 0) {
                zvh::pushValue(ev, 8, k % 4 == 0 ? 9.0 : 2.0);  // bass
                zvh::pushValue(ev, 1, k % 4 == 0 ? 7.5 : 4.0);  // volume
            }
            if (k % 3 == 0) zvh::pushValue(ev, 2, (k / 3) % 2 ? 1.0 : 0.0);  // lo cut
            if (k % 5 == 0) {
                zvh::pushValue(ev, 21, static_cast<double>((k / 5) % 3));   // taper
                zvh::pushValue(ev, 11, (k / 5) % 2 ? 1.0 : 0.0);             // bi-amp
            }
            return ev;
        }, &times);
    }
    std::sort(times.begin(), times.end());
    const double seconds = static_cast<double>(state.iterations()) * static_cast<double>(in[0].size()) / kRate;
    state.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["worst_ms"] = static_cast<double>(worst) * 1e-6;
    // The 99.9th percentile: less exposed to the scheduler of a shared machine.
    state.counters["p999_ms"] = times.empty() ? 0.0 : static_cast<double>(times[times.size() * 999 / 1000]) * 1e-6;
    state.counters["budget_ms"] = kBlock / kRate * 1e3;
}
BENCHMARK(BM_PluginWorstBlock)->Arg(1)->Arg(2)->ArgName("ch")->Iterations(1)->Unit(benchmark::kMillisecond);

// The heaviest block a user can cause at once: at 4x stereo (different left
// and right), one event list that toggles a switch (fade-out, rebuild of both
// circuits at the split, fade-in), moves every knob (a full rebuild of both
// circuits every 64 samples while they glide, each step crossfaded from the
// circuit before it, which runs beside the new one for those 64 samples) and
// changes the output level.
// Every 0.5 s of the phrase such a list arrives; the counter is the longest
// call among the blocks of the next 20 ms, as the minimum and the median over
// the 40 events (the minimum is the reproducible figure on a shared machine),
// beside the block's duration. range(0): block size in frames.
void BM_PluginChangeBlock(benchmark::State& state) {
    const auto block = static_cast<uint32_t>(state.range(0));
    Rig r(2, 2);
    if (!r.ok) {
        state.SkipWithError(r.h.error.c_str());
        return;
    }
    const auto in = input(2, 21.0);
    const size_t every = static_cast<size_t>(0.5 * kRate) / block;
    const size_t after = static_cast<size_t>(0.02 * kRate) / block + 1;
    const clap_id knobs[] = {1, 5, 6, 7, 8, 9, 12, 13, 14};
    std::vector<std::vector<float>> out(2, std::vector<float>(block));
    std::vector<double> worst;
    for (auto _ : state) {
        worst.clear();
        double w = 0.0;
        for (size_t pos = 0, b = 0; pos + block <= in[0].size(); pos += block, ++b) {
            zvh::EventList ev;
            const size_t k = b / every;
            if (b % every == 0 && k > 0) {
                if (k > 1) worst.push_back(w);
                w = 0.0;
                zvh::pushValue(ev, 2, k % 2 ? 1.0 : 0.0);  // lo cut
                for (clap_id id : knobs) zvh::pushValue(ev, id, k % 2 ? 8.5 : 1.5);
                zvh::pushValue(ev, 19, k % 2 ? -6.0 : 0.0);  // output level
            }
            const float* ip[2] = {in[0].data() + pos, in[1].data() + pos};
            float* op[2] = {out[0].data(), out[1].data()};
            const auto t0 = std::chrono::steady_clock::now();
            zvh::process(r.h, ip, 2, op, 2, block, ev, static_cast<int64_t>(pos));
            const double dt =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (k > 0 && b % every < after) w = std::max(w, dt);
        }
    }
    std::sort(worst.begin(), worst.end());
    state.counters["min_ms"] = worst.empty() ? 0.0 : worst.front();
    state.counters["median_ms"] = worst.empty() ? 0.0 : worst[worst.size() / 2];
    state.counters["budget_ms"] = block / kRate * 1e3;
    state.counters["min_share"] = worst.empty() ? 0.0 : worst.front() / (block / kRate * 1e3);
}
BENCHMARK(BM_PluginChangeBlock)->Arg(256)->Arg(64)->ArgName("frames")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
