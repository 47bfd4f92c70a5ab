// One amplifier channel: the preamp circuit run at os times the host rate,
// behavioural power amps (gain filter, soft clip) with a DC blocker after
// them, a vented-box speaker model, crossfades to the speaker model and to
// the direct out, knob glide (each step crossfaded from the circuit before
// it), a divergence guard that restores a settled copy of the circuit, and
// peak meters. Polyphase up-sampling and decimation at os > 1 delay the
// signal by exactly 31 host samples.
//
// A value type: copies continue exactly where their source stood. Built and
// settled on the thread that calls newAmp, processed only on the audio thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core.h"
#include "dsp.h"
#include "parts.h"

namespace zv {

// Corner of the DC blocker after the power amps (Hz): a second-order
// Butterworth high-pass, |H|^2 = f^4 / (f^4 + fc^4). At 5 Hz it takes
// 0.017 dB off 20 Hz and 0.003 dB off the low B (30.9 Hz); 0.1 dB at 20 Hz
// allows up to 7.8 Hz (a first-order section: 3 Hz). Its double zero at DC
// also brings the running sum of its output back to 0 after a step of DC,
// where a first-order section's stays at the step times its time constant:
// the mean over a note vanishes instead of falling only as 1 / length.
inline constexpr double kDcBlockHz = 5.0;

// Output level (digital full scale) at and above which the divergence guard
// mutes and restores. No legitimate output comes near it:
// - The power-amp inputs pin300 and pin100 follow the JFET drain, which
//   stays between the +-V supplies (V = parts[106] = 15 V), through coupling
//   capacitors: each swings at most the span between the supplies,
//   |pin| <= 2 V = 30 V (the loudest settings reach about 17 V).
// - Per volt of bounded input, a linear filter's largest output is the L1
//   norm of its impulse response. For the power amps' gain filter
//   (Z + t1 s) / (1 + t2 s) that is t1/t2 + (t1/t2 - Z) = 117.7 (61.7 at
//   high frequencies plus the tail toward 5.7 at DC); with the decimator of
//   2x and 4x after it, whose taps ring, 168; with the speaker model, at any
//   factor, 182. Clipping only lowers it; the crossfades are convex mixes.
// - Both amps at 30 V give 2 * 30 V * 182 / 60 V = 182 FS. The direct out is
//   half of a node clamped near 13 V: 6.5 FS, 12 FS with the decimator.
// So every sample of 200 FS (+46 dBFS) or more, and every NaN, is a runaway.
inline constexpr double kGuardLimit = 200.0;

struct Amp {
    double rate = 0.0;       // host sample rate (Hz)
    int32_t os = 1;          // oversampling factor, at least 1
    Core core;               // the running circuit at rate * os
    Parts parts;             // own copy of the component values
    Setting target;          // knob targets and switch states
    bool ready = false;      // init done; until then process writes silence
    int32_t glideCount = 0;  // host samples since the last glide step
    double inGain = 0.1;     // circuit input volts per unit of digital full scale
    double inGainCur = -1.0; // input gain reached by its glide toward inGain; negative: start at inGain
    bool speaker = false;    // speaker model selected
    bool paClip = true;      // power amps clip
    bool directOut = false;  // output is the direct out
    double spkMix = 0.0;     // crossfade toward the speaker model, 0..1
    double directMix = 0.0;  // crossfade toward the direct out, 0..1
    IIR paFilt300;           // gain filter of the 300 W power amp
    double clip300 = 0.0;    // clip voltage of the 300 W amp (V)
    double knee300 = 0.0;    // knee voltage of the 300 W amp (V)
    IIR paFilt100;           // gain filter of the 100 W power amp
    double clip100 = 0.0;
    double knee100 = 0.0;
    IIR dcBlock;             // DC blocker on the sum of both power amps (kDcBlockHz)
    IIR spkHP4;              // vented-box high-pass
    IIR spkLP1;              // voice-coil low-pass
    IIR spkLP2;              // 4 kHz low-pass
    double peakInput = 0.0;  // largest |input-stage output| since last cleared (V)
    double peakEq = 0.0;     // largest |EQ-stage output| over the four stages (V)
    double peakBoost = 0.0;  // largest deviation of the JFET drain from core.jdRef (V)
    double peak300 = 0.0;    // largest |300 W amp output| after clipping (V)
    double peak100 = 0.0;    // largest |100 W amp output| after clipping (V)
    int32_t firTaps = 0;     // N = 32 os - 1 when os > 1, else 0
    std::vector<double> fir;       // the N taps of the oversampling low-pass
    std::vector<double> poly;      // 32 taps per phase: phase p at 32 p .. 32 p + 31
    // The same taps for four phases side by side: phases 4 c .. 4 c + 3 at
    // tap k in polyLanes[128 c + 4 k ..], 0 for phases past os.
    std::vector<double> polyLanes;
    bool plainUp = false;          // filters' reference loops: phase by phase, not unrolled (for comparisons)
    std::vector<double> upHist;    // last 32 inputs, each stored twice (64 values)
    std::vector<double> downRing;  // last N oversampled outputs, each stored twice (2 N values)
    int32_t upPos = 0;       // newest entry of upHist, 0..31
    int32_t downPos = 0;     // newest entry of downRing, 0..N-1
    Core snapshot;           // the core right after settling; restored by the guard
    int32_t resetHold = 0;   // host samples until the guard may restore again
    // The circuit as it stood before the latest glide step, run beside core
    // from the same state while the circuit outputs crossfade from it to
    // core's over the glide step's 64 host samples.
    Core fade;
    int32_t fadeSteps = 0;   // oversampled steps left in that crossfade; 0: none runs

    // Builds, settles (0.5 s simulated; cancel, which may be null, is read
    // every 2048 steps), snapshots and designs the filters. Slow; called once
    // on a default-constructed amplifier.
    void init(double rate, int os, const Parts& parts, const Setting& setting, const std::atomic<bool>* cancel);
    // n host samples of one channel in place. Allocates nothing, also when a
    // knob glide or a guard restore recompiles the circuit.
    void process(float* buf, int n);
    // One oversampled step with circuit input v (V); returns digital full scale.
    double run1(double v);

    // Step 4 of process at os > 1: v into the up-sampler, os calls of step,
    // the decimating filter after phase os - 2; returns the host-rate sample.
    template <class StepFn>
    double overSample(double v, StepFn&& step);
};

template <class StepFn>
double Amp::overSample(double v, StepFn&& step) {
    upPos = upPos == 0 ? 31 : upPos - 1;
    upHist[static_cast<std::size_t>(upPos)] = v;
    upHist[static_cast<std::size_t>(upPos) + 32] = v;
    const double* h = upHist.data() + upPos;  // h[k]: the input k samples ago
    const int N = firTaps;
    double y = 0.0;
    // Four phases' sums at once, one lane each, in the same order as the
    // phase-by-phase loop: they depend on the inputs only, so their chains
    // run side by side instead of ahead of every circuit step.
    typedef double V2 __attribute__((vector_size(16)));
    double lanes[4];
    for (int p = 0; p < os; ++p) {
        double acc = 0.0;
        if (plainUp) {
            const double* c = poly.data() + 32 * p;
            for (int k = 0; k < 32; ++k) acc += c[k] * h[k];
        } else {
            if ((p & 3) == 0) {
                const double* c = polyLanes.data() + 32 * p;
                V2 a0 = {0.0, 0.0}, a1 = {0.0, 0.0};
#pragma GCC unroll 8
                for (int k = 0; k < 32; ++k) {
                    V2 c0, c1;
                    __builtin_memcpy(&c0, c + 4 * k, sizeof c0);
                    __builtin_memcpy(&c1, c + 4 * k + 2, sizeof c1);
                    const V2 hk = {h[k], h[k]};
                    a0 += c0 * hk;
                    a1 += c1 * hk;
                }
                __builtin_memcpy(lanes, &a0, sizeof a0);
                __builtin_memcpy(lanes + 2, &a1, sizeof a1);
            }
            acc = lanes[p & 3];
        }
        const double w = step(os * acc);
        downPos = downPos == 0 ? N - 1 : downPos - 1;
        downRing[static_cast<std::size_t>(downPos)] = w;
        downRing[static_cast<std::size_t>(downPos + N)] = w;
        if (p == os - 2) {
            const double* d = downRing.data() + downPos;
            const double* f = fir.data();
            double s = 0.0;
            if (plainUp) {
                for (int k = 0; k < N; ++k) s += f[k] * d[k];
            } else {
                // Unrolled, so that the whole chain of adds fits in the core's
                // reorder window and the next circuit step runs beside it.
#pragma GCC unroll 8
                for (int k = 0; k < N; ++k) s += f[k] * d[k];
            }
            y = s;
        }
    }
    return y;
}

}  // namespace zv
