#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <vector>

#include "amp.h"

namespace {

constexpr double kPi = std::numbers::pi;

// Settled amplifiers at 48 kHz in the default setting, built once per factor.
const zv::Amp& settled(int os) {
    static std::map<int, zv::Amp> amps;
    auto it = amps.find(os);
    if (it == amps.end()) {
        it = amps.try_emplace(os).first;
        it->second.init(48000.0, os, zv::Parts{}, zv::Setting{}, nullptr);
    }
    return it->second;
}

// A plucked low E: 41.2 Hz, peak in volts, decaying with a 0.5 s time constant.
std::vector<float> bassTone(double volts, double seconds, double rate) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double t = n / rate;
        x[n] = static_cast<float>(volts * std::exp(-t / 0.5) * std::sin(2.0 * kPi * 41.2 * t));
    }
    return x;
}

// Magnitude of the speaker model at w (rad/s): driver at 34.2 Hz (Qts 0.34) in
// a box tuned to 50 Hz (Ql 7, alpha 56/13), voice coil 0.33 mH / 6.15 ohm,
// and a 4 kHz second-order low-pass with Q 0.7.
double speakerGain(double w) {
    const double ts = 1.0 / (2.0 * kPi * 34.2), tb = 1.0 / (2.0 * kPi * 50.0);
    const double Qts = 0.34, Ql = 7.0, alpha = 56.0 / 13.0;
    const std::complex<double> s(0.0, w);
    const std::complex<double> box = (ts * ts * s * s + ts / Qts * s + 1.0) * (tb * tb * s * s + tb / Ql * s + 1.0) + alpha * tb * tb * s * s;
    const double w0 = 2.0 * kPi * 4000.0;
    const std::complex<double> hp = ts * ts * tb * tb * s * s * s * s / box;
    const std::complex<double> coil = 1.0 / (1.0 + s * (0.00033 / 6.15));
    const std::complex<double> lp = w0 * w0 / (w0 * w0 - w * w + s * (w0 / 0.7));
    return std::abs(hp * coil * lp);
}

TEST(Amp, InitDesignsFiltersAndOversampler) {
    struct Case {
        int os;
        int N;
        double centre;
    } cases[] = {{1, 0, 0.0}, {2, 63, 0.457995}, {4, 127, 0.228999}};
    for (const Case& c : cases) {
        const zv::Amp& a = settled(c.os);
        EXPECT_TRUE(a.ready);
        EXPECT_EQ(a.os, c.os);
        EXPECT_EQ(a.core.rate, 48000.0 * c.os);
        EXPECT_EQ(a.firTaps, c.N);
        EXPECT_EQ(static_cast<int>(a.fir.size()), c.N);
        EXPECT_EQ(a.poly.size(), c.os > 1 ? 32u * c.os : 0u);
        EXPECT_EQ(a.upHist, std::vector<double>(c.os > 1 ? 64 : 0, 0.0));
        EXPECT_EQ(a.downRing, std::vector<double>(2 * c.N, 0.0));
        if (c.os > 1) {
            EXPECT_EQ(a.poly.back(), 0.0);
            EXPECT_NEAR(a.fir[(c.N - 1) / 2], c.centre, 1e-6);
        }
        // Gain filters: bilinear image of (Z + t1 s)/(1 + t2 s) at K = 2 fs.
        const double K = 2.0 * 48000.0 * c.os;
        const double Z = 68000.0 / 12000.0, t1 = 0.61666666666666667, t2 = 0.01;
        for (const zv::IIR* f : {&a.paFilt300, &a.paFilt100}) {
            EXPECT_EQ(f->order, 1);
            EXPECT_NEAR(f->b[0], (Z + t1 * K) / (1 + t2 * K), 1e-10);
            EXPECT_NEAR(f->b[1], (Z - t1 * K) / (1 + t2 * K), 1e-10);
            EXPECT_NEAR(f->a[1], (1 - t2 * K) / (1 + t2 * K), 1e-13);
        }
        if (c.os == 2) {
            EXPECT_NEAR(a.paFilt300.b[0], 61.63752, 1e-5);
            EXPECT_NEAR(a.paFilt300.b[1], -61.63162, 1e-5);
            EXPECT_NEAR(a.paFilt300.a[1], -0.9989589, 1e-7);
        }
        EXPECT_EQ(a.spkHP4.order, 4);
        EXPECT_EQ(a.spkLP1.order, 1);
        EXPECT_EQ(a.spkLP2.order, 2);
        // Speaker chain against the vented-box model written from its physical
        // constants, at the warped frequency of the bilinear map.
        for (double hz : {200.0, 1000.0, 4000.0, 12000.0}) {
            const double w = 2.0 * kPi * hz / (48000.0 * c.os);
            const double wa = K * std::tan(w / 2);
            std::complex<double> h = 1;
            for (const zv::IIR* f : {&a.spkHP4, &a.spkLP1, &a.spkLP2}) {
                std::complex<double> num = 0, den = 0, zk = 1;
                for (int i = 0; i <= f->order; ++i) {
                    num += f->b[i] * zk;
                    den += (i == 0 ? 1.0 : f->a[i]) * zk;
                    zk *= std::polar(1.0, -w);
                }
                h *= num / den;
            }
            EXPECT_NEAR(std::abs(h) / speakerGain(wa), 1.0, 1e-6) << "os " << c.os << " f " << hz;
        }
        EXPECT_NEAR(speakerGain(2.0 * kPi * 1000.0), 0.9479718915774841, 1e-12);
        EXPECT_EQ(a.clip300, 49.0);
        EXPECT_EQ(a.knee300, 44.0);
        EXPECT_EQ(a.clip100, 40.0);
        EXPECT_EQ(a.knee100, 36.0);
        EXPECT_EQ(a.spkMix, 0.0);
        EXPECT_EQ(a.directMix, 0.0);
        EXPECT_EQ(a.snapshot.runner.x, a.core.runner.x);
        // jdRef is the drain voltage the settled circuit holds, not the seed.
        EXPECT_NE(a.core.jdRef, 7.305);
        zv::Core more = a.snapshot;
        const double in[3] = {0.0, 15.0, -15.0};
        double out[9];
        more.runner.step(in, out);
        EXPECT_NEAR(out[8], a.core.jdRef, 1e-3);  // Newton tolerance is 1e-5 V per port
    }
}

// Settling is 0.5 rate os runner steps with the supplies on, then one final
// step whose drain voltage becomes jdRef; the snapshot is the settled core.
// Below one step (0.5 rate os < 1) only the final step runs.
TEST(Amp, InitSettlesHalfASecondThenOneFinalStep) {
    struct Case {
        double rate;
        int os;
    } cases[] = {{8000.0, 1}, {3000.0, 2}, {1.5, 1}};
    const double in[3] = {0.0, 15.0, -15.0};
    for (const Case& c : cases) {
        zv::Amp a;
        a.init(c.rate, c.os, zv::Parts{}, zv::Setting{}, nullptr);
        zv::Core ref;
        ref.init(c.rate * c.os, zv::Parts{}, zv::Setting{});
        const long count = static_cast<long>(0.5 * c.rate * c.os);
        double out[9];
        for (long j = 0; j < count; ++j) ref.runner.step(in, out);
        const std::vector<double> beforeFinal = ref.runner.x;
        ref.runner.step(in, out);
        // Every step still moves the state, so a wrong step count shows.
        ASSERT_NE(beforeFinal, ref.runner.x) << "rate " << c.rate;
        EXPECT_EQ(a.core.runner.x, ref.runner.x) << "rate " << c.rate << " os " << c.os;
        EXPECT_EQ(a.core.runner.v, ref.runner.v) << "rate " << c.rate << " os " << c.os;
        EXPECT_EQ(a.core.jdRef, out[8]) << "rate " << c.rate << " os " << c.os;
        EXPECT_EQ(a.snapshot.runner.x, ref.runner.x) << "rate " << c.rate << " os " << c.os;
        EXPECT_EQ(a.snapshot.jdRef, out[8]) << "rate " << c.rate << " os " << c.os;
    }
}

TEST(Amp, FactorBelowOneMeansNoOversampling) {
    for (int os : {0, -3}) {
        zv::Amp a;
        a.init(8000.0, os, zv::Parts{}, zv::Setting{}, nullptr);
        EXPECT_EQ(a.os, 1);
        EXPECT_EQ(a.firTaps, 0);
        EXPECT_TRUE(a.fir.empty());
        EXPECT_EQ(a.core.rate, 8000.0);
    }
}

TEST(Amp, RaisedCancelFlagSkipsSettling) {
    std::atomic<bool> cancel{true};
    zv::Amp a;
    a.init(48000.0, 2, zv::Parts{}, zv::Setting{}, &cancel);
    EXPECT_TRUE(a.ready);
    EXPECT_EQ(a.core.jdRef, 7.305);  // the seed
    zv::Core seeded;
    seeded.init(96000.0, zv::Parts{}, zv::Setting{});
    EXPECT_EQ(a.core.runner.x, seeded.runner.x);
    EXPECT_EQ(a.snapshot.runner.x, seeded.runner.x);
    EXPECT_EQ(a.firTaps, 63);
}

// The up-sampling and decimating filters together delay by exactly 31 host
// samples at every factor: measured with the circuit replaced by a wire.
TEST(Amp, OversamplingFiltersDelayBy31Samples) {
    for (int os : {2, 4}) {
        zv::Amp a = settled(os);
        std::vector<double> y(80);
        for (int n = 0; n < 80; ++n) y[n] = a.overSample(n == 0 ? 1.0 : 0.0, [](double u) { return u; });
        const int peak = static_cast<int>(std::max_element(y.begin(), y.end()) - y.begin());
        EXPECT_EQ(peak, 31) << "os " << os;
        double sum = 0;
        for (double v : y) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-3) << "unit DC gain through both filters";
        for (int k = 1; k <= 31; ++k) EXPECT_NEAR(y[31 - k], y[31 + k], 1e-12) << "linear phase about 31";
        // A step settles to 1 after the delay.
        zv::Amp b = settled(os);
        double last = 0;
        for (int n = 0; n < 80; ++n) last = b.overSample(1.0, [](double u) { return u; });
        EXPECT_NEAR(last, 1.0, 1e-3);
    }
}

// The up-sampler's four-phase lanes and the unrolled decimating loop give the
// reference loops' sums bit for bit, also at factors that leave lanes unused
// and with NaN, infinite, signed zero and subnormal inputs in the histories.
TEST(Amp, OversamplerLanesMatchPhaseByPhase) {
    const double inf = std::numeric_limits<double>::infinity();
    const double odd[] = {0.3, -0.0, 0.0, 5e-324, -4e-310, 2.5, -1e300, 0.7, 1e-200, 0.1, -3e-320, 0.2, -0.4};
    for (int os : {2, 3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << "os " << os);
        zv::Amp lanes;
        if (os == 2 || os == 4)
            lanes = settled(os);
        else
            lanes.init(48000.0, os, zv::Parts{}, zv::Setting{}, nullptr);
        zv::Amp plain = lanes;
        plain.plainUp = true;
        // A nonlinear stand-in for the circuit, so that every phase's sum shows.
        auto circuit = [](double u) { return u * u * 0.25 - u; };
        // Odd values, then an infinity and a NaN, then a tone until both have
        // left the filters' histories.
        for (int n = 0; n < 200; ++n) {
            const double v = n < 60 || n > 102 ? std::sin(0.37 * n) : n == 100 ? inf : n == 102 ? std::nan("") : odd[n % 13];
            const double a = lanes.overSample(v, circuit), b = plain.overSample(v, circuit);
            ASSERT_EQ(std::isnan(a), std::isnan(b)) << n;
            if (!std::isnan(a)) {
                ASSERT_EQ(std::bit_cast<uint64_t>(a), std::bit_cast<uint64_t>(b)) << n;
            }
        }
        ASSERT_EQ(lanes.downRing.size(), plain.downRing.size());
        for (std::size_t k = 0; k < lanes.downRing.size(); ++k) {
            const double a = lanes.downRing[k], b = plain.downRing[k];
            ASSERT_TRUE(std::isnan(a) ? std::isnan(b) : std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b)) << k;
        }
    }
}

// Processing a block equals processing it one sample at a time; at 1x process
// is run1 per sample with no delay of its own.
TEST(Amp, BlockEqualsSampleBySample) {
    const std::vector<float> x = bassTone(0.1, 0.05, 48000.0);
    for (int os : {1, 2, 4}) {
        zv::Amp block = settled(os), single = settled(os), direct = settled(os);
        block.inGain = single.inGain = direct.inGain = 1.0;
        std::vector<float> a = x, b = x;
        block.process(a.data(), static_cast<int>(a.size()));
        for (float& s : b) single.process(&s, 1);
        for (std::size_t n = 0; n < x.size(); ++n) {
            ASSERT_EQ(a[n], b[n]) << "os " << os << " sample " << n;
            if (os == 1) {
                ASSERT_EQ(a[n], static_cast<float>(direct.run1(x[n]))) << "sample " << n;
            }
        }
        EXPECT_EQ(block.core.runner.x, single.core.runner.x);
    }
}

TEST(Amp, UninitialisedAmpIsSilent) {
    zv::Amp a;
    float buf[5] = {1, 2, 3, 4, 5};
    a.process(buf, 0);
    a.process(buf, -2);
    EXPECT_EQ(buf[0], 1.0f);
    a.process(buf, 4);
    EXPECT_EQ(std::vector<float>(buf, buf + 5), (std::vector<float>{0, 0, 0, 0, 5}));
}

// Non-finite samples enter as 0 V; the input is clamped to +-20 V after inGain.
TEST(Amp, InputGuardAndClamp) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x;
        double gain;
        float same;  // processed at gain 1, must give the identical result
    } cases[] = {{nan, 0.1, 0.0f}, {inf, 1.0, 0.0f}, {-inf, 100.0, 0.0f}, {1.0f, 100.0, 20.0f}, {-1.0f, 100.0, -20.0f},
                 {500.0f, 1.0, 20.0f}, {0.5f, 10.0, 5.0f}};
    for (const Case& c : cases) {
        zv::Amp a = settled(1), b = settled(1);
        a.inGain = c.gain;
        b.inGain = 1.0;
        for (int n = 0; n < 100; ++n) {
            float ya = n < 10 ? c.x : 0.0f, yb = n < 10 ? c.same : 0.0f;
            a.process(&ya, 1);
            b.process(&yb, 1);
            ASSERT_EQ(ya, yb) << "x " << c.x << " gain " << c.gain << " sample " << n;
        }
        EXPECT_EQ(a.core.runner.x, b.core.runner.x);
        if (c.same != 0.0f) {
            EXPECT_GT(a.peakInput, 0.1) << "the input reached the circuit";
        }
    }
}

// Knobs move toward their targets by e = exp(-64 / (0.015 rate)) every 64
// samples, recompiling only while a knob moves, and snap within 1e-4.
TEST(Amp, KnobGlideIsExponentialWith15msTimeConstant) {
    zv::Amp a = settled(1);
    a.target.bass = 0.9;
    a.target.volume = 0.5 + 5e-5;  // within 1e-4: one glide step lands on it
    // Switches and taper come only with an explicit apply, never with the glide.
    a.target.loCut = true;
    a.target.taper = 1;
    const double e = std::exp(-64.0 / 720.0);
    std::vector<float> buf(64, 0.0f);
    int steps = 0, recompiles = 0;
    bool snapped = false;
    for (int k = 1; k <= 140; ++k) {
        const zv::Setting before = a.core.setting;
        const int u0 = a.core.compiler.updates;
        const bool valid0 = a.core.compiler.valid;
        a.process(buf.data(), 64);
        const bool moved = !(a.core.setting == before);
        const bool compiled = a.core.compiler.updates != u0 || a.core.compiler.valid != valid0;
        ASSERT_EQ(moved, compiled) << "glide step " << k;
        ASSERT_FALSE(a.core.setting.loCut) << "glide step " << k;
        ASSERT_EQ(a.core.setting.taper, 0) << "glide step " << k;
        recompiles += compiled;
        if (k == 1) {
            EXPECT_EQ(a.core.setting.volume, a.target.volume);
        }
        const double d = a.target.bass - before.bass;
        if (d == 0.0) {
            EXPECT_FALSE(moved);
            continue;
        }
        ++steps;
        if (std::fabs(d) > 1e-4) {
            // Closed form of the remaining distance after `steps` glide steps.
            EXPECT_NEAR(a.target.bass - a.core.setting.bass, 0.4 * std::pow(e, steps), 1e-12);
        } else {
            EXPECT_EQ(a.core.setting.bass, 0.9);
            snapped = true;
        }
    }
    EXPECT_TRUE(snapped);
    // ln(0.4 / 1e-4) / (64 / 720) = 93.3: 94 exponential steps, then the snap.
    EXPECT_EQ(steps, 95);
    EXPECT_EQ(recompiles, 95);
    zv::Setting knobsOnly = a.target;
    knobsOnly.loCut = false;
    knobsOnly.taper = 0;
    EXPECT_EQ(a.core.setting, knobsOnly);
}

// A runaway is muted and the settled circuit restored, at most once per 0.1 s
// (4800 samples at 48 kHz); in between, runaway samples are only muted. With
// the power amps clipping, the output is bounded by (49 + 40) / 60 and only a
// NaN trips the guard.
TEST(Amp, DivergenceGuardRestoresSnapshotWithHold) {
    struct Case {
        int os;
        double force;  // value forced into every capacitor state
        bool paClip;
        int hold;  // samples of the hold walked through (a diverging circuit is slow)
    } cases[] = {{1, 1e9, false, 4800}, {4, 1e9, false, 100}, {1, std::numeric_limits<double>::quiet_NaN(), true, 4800}};
    for (const Case& c : cases) {
        zv::Amp a = settled(c.os);
        a.inGain = 1.0;
        a.paClip = c.paClip;
        std::vector<float> warm = bassTone(0.1, 0.02, 48000.0);
        a.process(warm.data(), static_cast<int>(warm.size()));
        a.target.bass = 0.7;  // a glide in progress: the setting in force is what comes back
        a.process(warm.data(), 64);
        const zv::Setting inForce = a.core.setting;
        ASSERT_NE(inForce.bass, 0.5);
        auto force = [&] { std::fill(a.core.runner.x.begin(), a.core.runner.x.end(), c.force); };
        auto restored = [&] { return a.core.runner.x == a.snapshot.runner.x; };
        a.glideCount = -1000000;  // hold the glide so that the setting stays put

        // Above 1x the runaway may reach the output through the decimator a
        // sample or more late (its end taps are about 0).
        float s = 0.5f;
        int late = 0;
        for (; late < 40; ++late) {
            force();
            s = 0.5f;
            a.process(&s, 1);
            if (s == 0.0f) break;
        }
        EXPECT_LT(late, 40) << "os " << c.os;
        ASSERT_EQ(s, 0.0f);
        EXPECT_TRUE(restored());
        EXPECT_EQ(a.core.setting, inForce);
        EXPECT_EQ(a.resetHold, 4799);
        EXPECT_EQ(a.upHist, std::vector<double>(a.upHist.size(), 0.0));
        EXPECT_EQ(a.downRing, std::vector<double>(a.downRing.size(), 0.0));
        for (const zv::IIR* f : {&a.paFilt300, &a.paFilt100, &a.dcBlock, &a.spkHP4, &a.spkLP1, &a.spkLP2})
            for (double st : f->s) EXPECT_EQ(st, 0.0);

        for (int k = 1; k < c.hold; ++k) {
            force();
            s = 0.5f;
            a.process(&s, 1);
            if (k >= 40) {
                ASSERT_EQ(s, 0.0f) << "os " << c.os << " sample " << k;
            }
            ASSERT_FALSE(restored()) << "os " << c.os << " restored again after " << k << " samples";
        }
        if (c.hold == 4800) {
            EXPECT_EQ(a.resetHold, 0);
            force();
            s = 0.5f;
            a.process(&s, 1);
            EXPECT_EQ(s, 0.0f);
            EXPECT_TRUE(restored()) << "os " << c.os;
            // The restored circuit plays on.
            std::vector<float> tone = bassTone(0.1, 0.05, 48000.0);
            a.process(tone.data(), static_cast<int>(tone.size()));
            for (float y : tone) ASSERT_LT(std::fabs(y), 10.0f);
            EXPECT_GT(*std::max_element(tone.begin(), tone.end()), 1e-3f);
        } else {
            EXPECT_EQ(a.resetHold, 4800 - c.hold);
        }
    }
}

// Settings that drive the power amps, linear, far past full scale: the one
// with every level knob up, and the loudest ones that a random search over
// settings and inputs found for the power amps, the speaker model and the
// bi-amp crossover.
struct LoudCase {
    const char* name;
    zv::Setting s;
    bool speaker;
    bool square;  // a square wave instead of a sine
    double hz;
};

std::vector<LoudCase> loudCases() {
    zv::Setting up;
    up.volume = up.boost = up.hiMaster = up.loMaster = 1.0;
    zv::Setting pa = up;
    pa.treble = pa.bass = 1.0;
    pa.hiMid = 0.53;
    pa.loMid = 0.0;
    pa.boost = 0.24;
    pa.biAmpFreq = 0.0;
    pa.midContour = true;
    zv::Setting spk = up;
    spk.treble = spk.loMid = spk.biAmpFreq = 1.0;
    spk.hiMid = 0.8;
    spk.bass = 0.0;
    spk.boost = 0.78;
    spk.hiBoost = true;
    spk.taper = 2;
    zv::Setting bi = up;
    bi.treble = bi.hiMid = bi.bass = 1.0;
    bi.loMid = bi.biAmpFreq = 0.0;
    bi.loCut = bi.hiBoost = bi.biAmp = true;
    bi.taper = 2;
    return {{"levels up", up, false, false, 55.0},
            {"power amps", pa, false, true, 55.0},
            {"speaker", spk, true, false, 104.0},
            {"bi-amp", bi, false, true, 45.0}};
}

// Loud playing is not a runaway: at the +-20 V input clamp, with the power
// amps linear, the output goes well past 10 FS at every factor and the guard
// neither mutes a sample nor restores the circuit.
TEST(Amp, LoudLinearPowerAmpsPlayThroughTheGuard) {
    for (const LoudCase& c : loudCases()) {
        for (int os : {1, 2, 4}) {
            SCOPED_TRACE(testing::Message() << c.name << ", os " << os);
            zv::Amp a = settled(os);
            a.core.apply(c.s);
            a.target = c.s;
            a.paClip = false;
            a.speaker = c.speaker;
            a.spkMix = c.speaker ? 1.0 : 0.0;
            a.inGain = 40.0;  // 0.5 FS is the clamp
            std::vector<float> x(static_cast<std::size_t>(0.4 * 48000.0));
            for (std::size_t n = 0; n < x.size(); ++n) {
                const double v = std::sin(2.0 * kPi * c.hz * n / 48000.0);
                x[n] = static_cast<float>(c.square ? (v < 0.0 ? -1.0 : 1.0) : v);
            }
            float peak = 0.0f;
            int zeros = 0;
            for (std::size_t n = 0; n < x.size(); n += 256) {
                a.process(x.data() + n, static_cast<int>(std::min<std::size_t>(256, x.size() - n)));
                ASSERT_EQ(a.resetHold, 0) << "guard restore before sample " << n + 256;
            }
            for (std::size_t n = 100; n < x.size(); ++n) {
                ASSERT_TRUE(std::isfinite(x[n]));
                zeros += x[n] == 0.0f;
                peak = std::max(peak, std::fabs(x[n]));
            }
            EXPECT_EQ(zeros, 0);
            EXPECT_GT(peak, 10.0f);
        }
    }
}

// No sample of the circuit's chain can come near the limit: per volt at a
// power-amp input, the largest output of the power amp, the speaker model
// and the decimator is the L1 norm of their impulse response; both inputs at
// the full span of the supplies (2 V, V the supply voltage) stay below it at
// every factor.
TEST(Amp, GuardLimitIsAboveTheLargestLegitimateOutput) {
    for (int os : {1, 2, 4}) {
        const zv::Amp& a = settled(os);
        zv::IIR pa = a.paFilt300, hp4 = a.spkHP4, lp1 = a.spkLP1, lp2 = a.spkLP2;
        for (zv::IIR* f : {&pa, &hp4, &lp1, &lp2}) std::fill(std::begin(f->s), std::end(f->s), 0.0);
        const std::size_t n = static_cast<std::size_t>(48000.0 * os);  // 1 s: 100 time constants of the power amp
        std::vector<double> amp(n), spk(n);
        for (std::size_t k = 0; k < n; ++k) {
            amp[k] = pa.step(k == 0 ? 1.0 : 0.0);
            spk[k] = lp2.step(lp1.step(hp4.step(amp[k])));
        }
        auto decimatedL1 = [&](const std::vector<double>& h) {
            double sum = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                double y = h[k];
                if (os > 1) {
                    y = 0.0;
                    for (std::size_t j = 0; j < a.fir.size() && j <= k; ++j) y += a.fir[j] * h[k - j];
                }
                sum += std::fabs(y);
            }
            return sum;
        };
        const double L1 = std::max(decimatedL1(amp), decimatedL1(spk));
        const double V = a.parts[106];
        std::printf("os %d: L1 of the chain %.2f: bound %.1f FS\n", os, L1, 2.0 * 2.0 * V * L1 / 60.0);
        EXPECT_GT(L1, 117.0) << "at least the power amp's own";
        EXPECT_LT(2.0 * 2.0 * V * L1 / 60.0, zv::kGuardLimit) << "os " << os;
    }
}

// The guard takes the output for a runaway from kGuardLimit on, not below.
TEST(Amp, GuardMutesFromItsLimitOn) {
    for (double f : {0.99, 1.01}) {
        zv::Amp a = settled(1);
        a.paClip = false;
        a.process(std::vector<float>(64, 0.0f).data(), 64);
        a.paFilt300.s[0] = f * zv::kGuardLimit * 60.0;  // the 300 W amp's next output, in volts
        float y = 0.0f;
        a.process(&y, 1);
        if (f < 1.0) {
            EXPECT_NEAR(y, f * zv::kGuardLimit * a.dcBlock.b[0], 1e-3);  // a step through the DC blocker
            EXPECT_EQ(a.resetHold, 0);
        } else {
            EXPECT_EQ(y, 0.0f);
            EXPECT_EQ(a.resetHold, 4799);
            EXPECT_EQ(a.core.runner.x, a.snapshot.runner.x);
        }
    }
}

// The power-amp chain of run1 against the same chain written out on a copy
// that continues exactly like the amplifier: linear with paClip off, soft
// clipped with it on, the peaks taken after clipping.
TEST(Amp, PowerAmpsClipOnlyWithPaClip) {
    for (bool clip : {false, true}) {
        zv::Amp a = settled(1);
        zv::Setting loud;
        loud.volume = loud.loMaster = loud.hiMaster = 1.0;
        a.core.apply(loud);
        a.paClip = clip;
        zv::Amp ref = a;
        double raw300 = 0, raw100 = 0, want300 = 0, want100 = 0;
        const std::vector<float> x = bassTone(2.0, 0.3, 48000.0);
        for (float v : x) {
            const double in[3] = {v, 15.0, -15.0};
            double out[9];
            ref.core.runner.step(in, out);
            const double pa = ref.paFilt300.step(out[0]), pb = ref.paFilt100.step(out[1]);
            raw300 = std::max(raw300, std::fabs(pa));
            raw100 = std::max(raw100, std::fabs(pb));
            want300 = std::max(want300, std::fabs(clip ? zv::softClip(pa, 44.0, 49.0) : pa));
            want100 = std::max(want100, std::fabs(clip ? zv::softClip(pb, 36.0, 40.0) : pb));
            a.run1(v);
        }
        std::printf("paClip %d: raw peaks %.2f V / %.2f V, after the amps %.2f V / %.2f V\n", clip, raw300, raw100,
                    a.peak300, a.peak100);
        ASSERT_GT(raw300, 49.0) << "drive the 300 W amp past its clip voltage";
        ASSERT_GT(raw100, 40.0) << "drive the 100 W amp past its clip voltage";
        EXPECT_EQ(a.peak300, want300);
        EXPECT_EQ(a.peak100, want100);
        if (clip) {
            EXPECT_LE(a.peak300, 49.0);
            EXPECT_LE(a.peak100, 40.0);
        } else {
            EXPECT_EQ(a.peak300, raw300);
            EXPECT_EQ(a.peak100, raw100);
        }
    }
}

// run1 against its chain written out beside a copy of the circuit that
// continues exactly like the amplifier's: meters (the boost meter relative to
// jdRef), clipping power amps, the DC blocker and the speaker sections
// (running while their output is off, so that it fades in from a warm state),
// both crossfades in both directions, 60 V digital full scale and half the
// direct-out node.
TEST(Amp, Run1IsItsChainWrittenOut) {
    auto toward = [](double m, double goal, double r) {
        return m < goal ? std::min(m + r, goal) : m > goal ? std::max(m - r, goal) : m;
    };
    // Loud enough for the soft clip; the EQ meter's peak comes from y3 in the
    // first case and from x in the second.
    struct Case {
        int os;
        double volume, bass, treble;
    } cases[] = {{1, 0.5, 1.0, 1.0}, {2, 1.0, 0.5, 0.5}};
    for (const Case& c : cases) {
        const int os = c.os;
        zv::Amp a = settled(os);
        zv::Setting loud;
        loud.loMaster = loud.hiMaster = 1.0;
        loud.volume = c.volume;
        loud.bass = c.bass;
        loud.treble = c.treble;
        a.core.apply(loud);
        a.peakInput = a.peakEq = a.peakBoost = a.peak300 = a.peak100 = 0.0;
        a.directOut = false;
        a.directMix = 0.6;  // mid-fade
        zv::Core ref = a.core;
        zv::IIR pa300 = a.paFilt300, pa100 = a.paFilt100, dc = a.dcBlock, hp4 = a.spkHP4, lp1 = a.spkLP1,
                lp2 = a.spkLP2;
        double spkMix = a.spkMix, directMix = a.directMix;
        double pkIn = 0, pkEq = 0, pkBoost = 0, pk300 = 0, pk100 = 0;
        const double fs = 48000.0 * os, r = 1.0 / (0.02 * fs);
        const std::vector<float> x = bassTone(2.0, 0.15, fs);
        const std::size_t n = x.size();
        for (std::size_t k = 0; k < n; ++k) {
            if (k == n / 3) a.speaker = true;
            if (k == 2 * n / 3) a.directOut = true;
            const double got = a.run1(x[k]);

            const double in[3] = {x[k], 15.0, -15.0};
            double out[9];
            ref.runner.step(in, out);
            pkIn = std::max(pkIn, std::fabs(out[3]));
            for (int t = 4; t <= 7; ++t) pkEq = std::max(pkEq, std::fabs(out[t]));
            pkBoost = std::max(pkBoost, std::fabs(out[8] - a.core.jdRef));
            const double pa = zv::softClip(pa300.step(out[0]), 44.0, 49.0);
            const double pb = zv::softClip(pa100.step(out[1]), 36.0, 40.0);
            pk300 = std::max(pk300, std::fabs(pa));
            pk100 = std::max(pk100, std::fabs(pb));
            const double s = pa + pb;
            const double spk = lp2.step(lp1.step(hp4.step(s)));
            const double d = dc.step(s);
            spkMix = toward(spkMix, a.speaker ? 1.0 : 0.0, r);
            directMix = toward(directMix, a.directOut ? 1.0 : 0.0, r);
            const double p = spkMix < 1.0 && directMix < 1.0 ? d : s;
            const double G = ((spk - p) * spkMix + p) / 60.0;
            ASSERT_EQ(got, (0.5 * out[2] - G) * directMix + G) << "os " << os << " sample " << k;
        }
        EXPECT_GT(pk300, 44.0) << "the 300 W amp reached its soft clip";
        EXPECT_EQ(a.spkMix, 1.0);
        EXPECT_EQ(a.directMix, 1.0);  // down from 0.6 to 0, then up to 1
        EXPECT_EQ(a.peakInput, pkIn);
        EXPECT_EQ(a.peakEq, pkEq);
        EXPECT_EQ(a.peakBoost, pkBoost);
        EXPECT_EQ(a.peak300, pk300);
        EXPECT_EQ(a.peak100, pk100);
    }
}

// Speaker and direct-out crossfades take 20 ms at any factor; fully faded to
// the direct out the result is half the direct-out node voltage.
TEST(Amp, CrossfadesTake20ms) {
    struct Fade {
        bool zv::Amp::*flag;
        double zv::Amp::*mix;
    } fades[] = {{&zv::Amp::speaker, &zv::Amp::spkMix}, {&zv::Amp::directOut, &zv::Amp::directMix}};
    for (int os : {1, 2}) {
        for (const Fade& f : fades) {
            zv::Amp a = settled(os);
            a.*f.flag = true;
            int steps = 0;
            while (a.*f.mix < 1.0 && steps < 10000) {
                a.run1(0.05);
                ++steps;
            }
            // 0.02 rate os steps; the sum of the increments may round one step either way.
            EXPECT_NEAR(steps, 960 * os, 1) << "os " << os;
            EXPECT_EQ(a.*f.mix, 1.0);
            if (f.flag == &zv::Amp::directOut) {
                zv::Amp ref = a;
                const double in[3] = {0.05, 15.0, -15.0};
                double out[9];
                ref.core.runner.step(in, out);
                EXPECT_EQ(a.run1(0.05), 0.5 * out[2]);
            }
            a.*f.flag = false;
            steps = 0;
            while (a.*f.mix > 0.0 && steps < 10000) {
                a.run1(0.05);
                ++steps;
            }
            EXPECT_NEAR(steps, 960 * os, 1) << "os " << os;
            EXPECT_EQ(a.*f.mix, 0.0);
        }
    }
}

// The same amplifier without its DC blocker (an order-0 section passes its
// input through): the output stage as it is without one.
zv::Amp withoutDcBlock(zv::Amp a) {
    a.dcBlock = zv::IIR{};
    return a;
}

// Defaults with Volume and Boost at 10, as the plug-in plays 100 mV: clipping.
zv::Amp drivenAsymmetric(int os) {
    zv::Amp a = settled(os);
    zv::Setting s;
    s.volume = s.boost = 1.0;
    a.core.apply(s);
    a.target = s;
    a.inGain = 0.1;
    return a;
}

// Sine from sample `from` on, at 48 kHz.
std::vector<float> sineAt(double hz, double amp, std::size_t from, std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t k = 0; k < n; ++k)
        x[k] = static_cast<float>(amp * std::sin(2.0 * kPi * hz * static_cast<double>(from + k) / 48000.0));
    return x;
}

// Clipping an asymmetric wave puts DC into the power amps' output; the
// blocker takes the mean of the output below -80 dBFS (over whole periods
// of a sustained note, after 0.5 s) at every factor.
TEST(Amp, DcBlockerLeavesNoMeanUnderDrive) {
    for (int os : {1, 2, 4}) {
        zv::Amp a = drivenAsymmetric(os), raw = withoutDcBlock(a);
        const std::size_t settle = 24000, whole = 19200;  // 0.5 s, then 22 periods
        std::vector<float> x = sineAt(55.0, 1.0, 0, settle + whole), y = x;
        a.process(x.data(), static_cast<int>(x.size()));
        raw.process(y.data(), static_cast<int>(y.size()));
        double mean = 0.0, rawMean = 0.0;
        for (std::size_t k = settle; k < x.size(); ++k) {
            mean += x[k];
            rawMean += y[k];
        }
        mean /= static_cast<double>(whole);
        rawMean /= static_cast<double>(whole);
        std::printf("os %d: mean %.3g FS with the blocker, %.3g FS without\n", os, mean, rawMean);
        EXPECT_GT(a.peak300, a.knee300) << "the power amps clip";
        EXPECT_GT(std::fabs(rawMean), 1e-2) << "the drive leaves DC";
        EXPECT_LT(std::fabs(mean), 1e-4) << "os " << os;
    }
}

// Sines through the linear amplifier with and without the blocker: above
// 20 Hz the blocker changes the level by at most 0.1 dB.
TEST(Amp, DcBlockerKeepsTheResponseAbove20Hz) {
    struct Case {
        int os;
        double hz;
    } cases[] = {{1, 20.0}, {1, 30.9}, {1, 1000.0}, {2, 20.0}, {4, 20.0}, {2, 15000.0}};
    for (const Case& c : cases) {
        zv::Amp a = settled(c.os);
        a.paClip = false;
        a.inGain = 0.1;
        zv::Amp raw = withoutDcBlock(a);
        // 0.4 s to settle, then a whole number of periods.
        const std::size_t settle = 19200;
        const std::size_t n = static_cast<std::size_t>(std::lround(std::ceil(0.25 * c.hz) * 48000.0 / c.hz));
        std::vector<float> x = sineAt(c.hz, 1.0, 0, settle + n), y = x;
        a.process(x.data(), static_cast<int>(x.size()));
        raw.process(y.data(), static_cast<int>(y.size()));
        auto level = [&](const std::vector<float>& v) {
            double si = 0.0, co = 0.0;
            for (std::size_t k = settle; k < v.size(); ++k) {
                si += v[k] * std::sin(2.0 * kPi * c.hz * k / 48000.0);
                co += v[k] * std::cos(2.0 * kPi * c.hz * k / 48000.0);
            }
            return std::hypot(si, co);
        };
        const double db = 20.0 * std::log10(level(x) / level(y));
        std::printf("os %d, %g Hz: %+.4f dB\n", c.os, c.hz, db);
        EXPECT_LE(std::fabs(db), 0.1) << "os " << c.os << ", " << c.hz << " Hz";
    }
}

// The speaker model and the direct out come out bit for bit as without the
// blocker, in a case where the blocker changes the power amps' output.
TEST(Amp, DcBlockerLeavesSpeakerAndDirectOutUntouched) {
    struct Case {
        bool speaker, directOut, same;
    } cases[] = {{true, false, true}, {false, true, true}, {true, true, true}, {false, false, false}};
    for (const Case& c : cases) {
        zv::Amp a = drivenAsymmetric(2);
        a.speaker = c.speaker;
        a.directOut = c.directOut;
        a.spkMix = c.speaker ? 1.0 : 0.0;
        a.directMix = c.directOut ? 1.0 : 0.0;
        zv::Amp raw = withoutDcBlock(a);
        std::vector<float> x = bassTone(1.0, 0.3, 48000.0), y = x;
        a.process(x.data(), static_cast<int>(x.size()));
        raw.process(y.data(), static_cast<int>(y.size()));
        EXPECT_GT(a.peak300, a.knee300) << "the power amps clip";
        std::size_t differ = 0;
        for (std::size_t k = 0; k < x.size(); ++k)
            differ += std::bit_cast<uint32_t>(x[k]) != std::bit_cast<uint32_t>(y[k]);
        if (c.same) {
            EXPECT_EQ(differ, 0u) << "speaker " << c.speaker << ", direct out " << c.directOut;
        } else {
            EXPECT_GT(differ, x.size() / 2);
        }
    }
}

// A 41.2 Hz bass note at 100 mV through the default amplifier: finite, not
// silent, no guard restore, no unconverged samples; 2x and 4x agree below 1 kHz.
TEST(Amp, BassNoteThroughTheDefaultAmp) {
    std::map<int, std::vector<float>> outs;
    for (int os : {1, 2, 4}) {
        zv::Amp a = settled(os);
        a.inGain = 1.0;
        std::vector<float> y = bassTone(0.1, 1.0, 48000.0);
        const int fails0 = a.core.runner.fails;
        for (std::size_t n = 0; n < y.size(); n += 256) {
            a.process(y.data() + n, static_cast<int>(std::min<std::size_t>(256, y.size() - n)));
            ASSERT_EQ(a.resetHold, 0) << "guard restore at os " << os;
        }
        double ss = 0;
        for (float v : y) {
            ASSERT_TRUE(std::isfinite(v));
            ss += double(v) * v;
        }
        const double rms = std::sqrt(ss / y.size());
        std::printf("os %d: rms %.6f FS, fails %d (settled %d)\n", os, rms, a.core.runner.fails, fails0);
        EXPECT_GT(rms, 1e-3);
        EXPECT_EQ(a.core.runner.fails, fails0);
        outs[os] = y;
    }
    // Fourth-order Butterworth low-pass at 1 kHz, as two biquads.
    auto below1k = [](const std::vector<float>& x) {
        const double wc = 2.0 * kPi * 1000.0, K = 2.0 * 48000.0;
        zv::IIR f[2];
        const double q[2] = {0.7653668647301796, 1.8477590650225735};  // 2 sin((2k+1) pi / 8)
        for (int k = 0; k < 2; ++k) {
            const double num[3] = {1.0, 0.0, 0.0};
            const double den[3] = {1.0, q[k] / wc, 1.0 / (wc * wc)};
            zv::bilinear(f[k], 2, num, den, K);
        }
        double ss = 0;
        for (float v : x) {
            const double y = f[1].step(f[0].step(v));
            ss += y * y;
        }
        return std::sqrt(ss / x.size());
    };
    const double l2 = below1k(outs[2]), l4 = below1k(outs[4]), l1 = below1k(outs[1]);
    const double db = 20.0 * std::log10(l2 / l4);
    std::printf("below 1 kHz: 1x %.6f, 2x %.6f, 4x %.6f FS rms; 2x/4x %.4f dB\n", l1, l2, l4, db);
    EXPECT_LT(std::fabs(db), 0.5);
}

}  // namespace
