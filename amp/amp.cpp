#include "amp.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace zv {

namespace {

// Knobs the glide moves; switches and taper change only through an apply.
constexpr double Setting::*kKnobs[9] = {
    &Setting::volume, &Setting::treble, &Setting::hiMid,    &Setting::loMid,    &Setting::bass,
    &Setting::boost,  &Setting::biAmpFreq, &Setting::hiMaster, &Setting::loMaster,
};

// Moves a crossfade position toward goal by at most r.
double fadeToward(double mix, double goal, double r) {
    if (mix < goal) return std::min(mix + r, goal);
    if (mix > goal) return std::max(mix - r, goal);
    return mix;
}

}  // namespace

void Amp::init(double r, int factor, const Parts& p, const Setting& s, const std::atomic<bool>* cancel) {
    os = std::max(factor, 1);
    rate = r;
    parts = p;
    target = s;
    core.init(rate * os, parts, s);

    // Settle for half a second of simulated time with the supplies on.
    const double V = core.parts[106];
    const double in[3] = {0.0, V, -V};
    double out[9] = {};
    const int64_t count = static_cast<int64_t>(0.5 * core.rate);
    bool cancelled = false;
    for (int64_t j = 0; j < count; ++j) {
        if (j % 2048 == 0 && cancel != nullptr && cancel->load()) {
            cancelled = true;
            break;
        }
        core.runner.step(in, out);
    }
    if (!cancelled) {
        core.runner.step(in, out);
        core.jdRef = out[8];
    }
    snapshot = core;
    fade = core;
    fadeSteps = 0;

    // Bilinear designs at the oversampled rate.
    const double K = 2.0 * rate * os;
    {
        const double Rf = parts[92], Rg = parts[93], Rs = parts[94], C = parts[95];
        const double Z = (Rg + Rf) / Rg;
        const double t1 = ((Rg + Rs) * Rf + Rg * Rs) * C / Rg;
        const double t2 = Rs * C;
        const double num[2] = {Z, t1};
        const double den[2] = {1.0, t2};
        bilinear(paFilt300, 1, num, den, K);  // keeps its state
        bilinear(paFilt100, 1, num, den, K);
    }
    {
        // DC blocker: s^2 / (s^2 + sqrt2 w s + w^2), designed at the rate it
        // runs (the oversampled one), so its response is the same at every factor.
        const double w = 2.0 * std::numbers::pi * kDcBlockHz;
        const double num[3] = {0.0, 0.0, 1.0};
        const double den[3] = {w * w, std::numbers::sqrt2 * w, 1.0};
        dcBlock = IIR{};
        bilinear(dcBlock, 2, num, den, K);
    }
    {
        // Vented box (Thiele-Small): driver 34.2 Hz, Qts 0.34; box 50 Hz, Ql 7; alpha 56/13.
        const double c4 = 2.1942611091199713e-10;
        const double num[5] = {0.0, 0.0, 0.0, 0.0, c4};
        const double den[5] = {1.0, 0.01414194401701212, 8.165862157705583e-05, 1.485283094480904e-07, c4};
        spkHP4 = IIR{};
        bilinear(spkHP4, 4, num, den, K);
    }
    {
        // Voice coil: 0.33 mH over 6.15 ohm.
        const double num[2] = {1.0, 0.0};
        const double den[2] = {1.0, 5.365853658536585e-05};
        spkLP1 = IIR{};
        bilinear(spkLP1, 1, num, den, K);
    }
    {
        // 4 kHz, Q 0.7.
        const double w2 = 631654681.6697189;
        const double num[3] = {w2, 0.0, 0.0};
        const double den[3] = {w2, 35903.916041026205, 1.0};
        spkLP2 = IIR{};
        bilinear(spkLP2, 2, num, den, K);
    }
    clip300 = parts[96];
    knee300 = parts[97];
    clip100 = parts[98];
    knee100 = parts[99];

    spkMix = speaker ? 1.0 : 0.0;
    directMix = directOut ? 1.0 : 0.0;

    if (os > 1) {
        firTaps = 32 * os - 1;
        designOversampler(os, fir, poly);
        polyLanes.assign(static_cast<std::size_t>(32 * ((os + 3) / 4) * 4), 0.0);
        for (int p = 0; p < os; ++p)
            for (int k = 0; k < 32; ++k)
                polyLanes[static_cast<std::size_t>(128 * (p / 4) + 4 * k + p % 4)] =
                    poly[static_cast<std::size_t>(32 * p + k)];
        upHist.assign(64, 0.0);
        downRing.assign(2 * static_cast<std::size_t>(firTaps), 0.0);
        upPos = 0;
        downPos = 0;
    } else {
        firTaps = 0;
    }
    ready = true;
}

double Amp::run1(double v) {
    const double V = core.parts[106];
    const double in[3] = {v, V, -V};
    double out[9];
    core.runner.step(in, out);
    if (fadeSteps > 0) {
        // A glide step is being crossfaded: the circuit before it runs on from
        // the same state, and the outputs move from its to core's, reaching
        // core's at the last step. The weight is the smoothstep of degree 7
        // (flat to the third derivative at both ends): it rises as t^4, so
        // the new circuit's own ringing right after the step (at 1x near
        // half the sample rate) is still weighted out when it dies down.
        double old[9];
        fade.runner.step(in, old);
        const int len = 64 * os;
        const double t = static_cast<double>(len - fadeSteps + 1) / len;
        const double w = t * t * t * t * (35.0 + t * (-84.0 + t * (70.0 - 20.0 * t)));
        for (int k = 0; k < 9; ++k) out[k] = old[k] + (out[k] - old[k]) * w;
        --fadeSteps;
    }

    // Meters only grow (strict tests: a NaN never enters).
    auto grow = [](double& peak, double m) {
        if (m > peak) peak = m;
    };
    grow(peakInput, std::fabs(out[3]));
    grow(peakEq, std::fabs(out[4]));
    grow(peakEq, std::fabs(out[5]));
    grow(peakEq, std::fabs(out[6]));
    grow(peakEq, std::fabs(out[7]));
    grow(peakBoost, std::fabs(out[8] - core.jdRef));

    double a = paFilt300.step(out[0]);
    double b = paFilt100.step(out[1]);
    if (paClip) {
        a = softClip(a, knee300, clip300);
        b = softClip(b, knee100, clip100);
    }
    grow(peak300, std::fabs(a));
    grow(peak100, std::fabs(b));

    // The speaker sections and the DC blocker run in every step, so a fade
    // starts from a warm state. Clipping an asymmetric wave leaves DC in s;
    // the speaker model's high-pass removes it there, so it takes s as it is.
    const double s = a + b;
    const double spk = spkLP2.step(spkLP1.step(spkHP4.step(s)));
    const double d = dcBlock.step(s);
    const double r = 1.0 / (0.02 * core.rate);  // 20 ms fades at any factor
    spkMix = fadeToward(spkMix, speaker ? 1.0 : 0.0, r);
    directMix = fadeToward(directMix, directOut ? 1.0 : 0.0, r);
    // While the speaker model or the direct out carries the whole output,
    // the power amps' own share is 0 and s itself keeps those outputs exactly
    // what they are without the blocker.
    const double pa = spkMix < 1.0 && directMix < 1.0 ? d : s;
    const double G = ((spk - pa) * spkMix + pa) / 60.0;  // 60 V is digital full scale
    return (0.5 * out[2] - G) * directMix + G;
}

void Amp::process(float* buf, int n) {
    if (n <= 0) return;
    if (!ready) {
        std::fill(buf, buf + n, 0.0f);
        return;
    }
    const double e = std::exp(-64.0 / (0.015 * rate));  // 15 ms glide per 64 samples
    // The input gain glides too, with the knobs' time constant but sample by
    // sample; within 1e-6 of inGain (a step 120 dB down) it lands on it.
    const double kg = 1.0 - std::exp(-1.0 / (0.015 * rate));
    double g = inGainCur >= 0.0 ? inGainCur : inGain;
    for (int i = 0; i < n; ++i) {
        if (g != inGain) {
            g += (inGain - g) * kg;
            if (std::fabs(inGain - g) <= 1e-6 * std::fabs(inGain)) g = inGain;
        }
        const double x = buf[i];
        const double v = std::isfinite(x) ? std::clamp(x * g, -20.0, 20.0) : 0.0;

        if (++glideCount > 63) {
            glideCount = 0;
            Setting S = core.setting;
            bool moved = false;
            for (double Setting::*k : kKnobs) {
                const double d = target.*k - S.*k;
                if (d == 0.0) continue;
                S.*k = std::fabs(d) > 1e-4 ? d * (1.0 - e) + S.*k : target.*k;
                moved = true;
            }
            if (moved) {
                // A step of the circuit's resistors makes its outputs jump;
                // the old circuit carries the output across the step.
                fade.takeRunner(core);
                core.apply(S);
                fadeSteps = 64 * os;
            }
        }

        const double y = os == 1 ? run1(v) : overSample(v, [this](double u) { return run1(u); });

        float o;
        if (std::fabs(y) < kGuardLimit) {
            o = static_cast<float>(y);
        } else {
            // Runaway or NaN: mute, and put the settled circuit back at most every 0.1 s.
            o = 0.0f;
            if (resetHold <= 0) {
                const Setting S = core.setting;
                core = snapshot;
                core.apply(S);
                fadeSteps = 0;
                std::fill(upHist.begin(), upHist.end(), 0.0);
                std::fill(downRing.begin(), downRing.end(), 0.0);
                for (IIR* f : {&paFilt300, &paFilt100, &dcBlock, &spkHP4, &spkLP1, &spkLP2})
                    std::fill(std::begin(f->s), std::end(f->s), 0.0);
                resetHold = static_cast<int32_t>(0.1 * rate);
            }
        }
        if (resetHold > 0) --resetHold;
        buf[i] = o;
    }
    inGainCur = g;
}

}  // namespace zv
