#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "amp.h"
#include "core.h"
#include "parts.h"
#include "response.h"

namespace {

using C = std::complex<double>;
constexpr double kTwoPi = 6.283185307179586;

double pointHz(int p) { return 20.0 * std::pow(1000.0, p / 119.0); }

TEST(SpeakerGain, MatchesTheFilterPrototypes) {
    // The same model as polynomials in s = jw: the vented-box high-pass
    // c4 s^4 / (1 + c1 s + c2 s^2 + c3 s^3 + c4 s^4), the voice-coil
    // low-pass 1 / (1 + tau s) and w0^2 / (s^2 + (w0/Q) s + w0^2).
    const double c1 = 0.01414194401701212, c2 = 8.165862157705583e-05, c3 = 1.485283094480904e-07,
                 c4 = 2.1942611091199713e-10;
    const double tau = 5.365853658536585e-05, w0sq = 631654681.6697189, w0q = 35903.916041026205;
    for (double f : {10.0, 34.2, 50.0, 200.0, 1000.0, 4000.0, 20000.0}) {
        const C s(0.0, kTwoPi * f);
        const C hp = c4 * s * s * s * s / (1.0 + s * (c1 + s * (c2 + s * (c3 + s * c4))));
        const C lp1 = 1.0 / (1.0 + tau * s);
        const C lp2 = w0sq / (s * s + w0q * s + w0sq);
        const double want = std::abs(hp * lp1 * lp2);
        EXPECT_NEAR(zv::speakerGain(kTwoPi * f), want, 1e-9 * want) << f;
    }
    EXPECT_NEAR(zv::speakerGain(kTwoPi * 1000.0), zv::kSpeaker1k, 1e-14);
}

TEST(PaGain, IsTheNonInvertingStage) {
    // 1 + Rf / Zg with Zg = Rg || (Rs + 1/(jwC)).
    const zv::Parts parts;
    const double Rf = parts[92], Rg = parts[93], Rs = parts[94], Cp = parts[95];
    for (double f : {0.1, 16.0, 100.0, 1000.0, 20000.0}) {
        const C zs = Rs + 1.0 / C(0.0, kTwoPi * f * Cp);
        const C zg = Rg * zs / (Rg + zs);
        const C want = 1.0 + Rf / zg;
        const C got = zv::paGain(parts, kTwoPi * f);
        EXPECT_LT(std::abs(got - want), 1e-12 * std::abs(want)) << f;
    }
    // 5.667 at DC rising to 61.67 well above 16 Hz.
    EXPECT_NEAR(std::abs(zv::paGain(parts, 0.0)), 68.0 / 12.0, 1e-12);
    EXPECT_NEAR(std::abs(zv::paGain(parts, kTwoPi * 1e6)), 61.67, 0.01);
}

// The editor's plot core: the circuit of a settled 1x amplifier in the
// default setting. Each test works on its own copy.
class ResponseCurve : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        zv::Amp amp;
        amp.init(48000.0, 1, zv::Parts{}, zv::Setting{}, nullptr);
        plot_ = new zv::Core(amp.core);
    }
    static void TearDownTestSuite() {
        delete plot_;
        plot_ = nullptr;
    }

    static std::vector<double> curve(bool directOut, bool speaker, const zv::Setting& s = {}) {
        zv::Core core(*plot_);
        std::vector<double> out;
        zv::responseCurve(core, directOut, speaker, s, out);
        return out;
    }

    static zv::Core* plot_;
};

zv::Core* ResponseCurve::plot_ = nullptr;

TEST_F(ResponseCurve, DefaultIsFiniteAndNearZeroAround1kHz) {
    const struct {
        bool directOut, speaker;
    } modes[] = {{false, false}, {false, true}, {true, false}};
    for (const auto& m : modes) {
        const std::vector<double> out = curve(m.directOut, m.speaker);
        ASSERT_EQ(out.size(), 120u);
        for (double v : out) EXPECT_TRUE(std::isfinite(v)) << m.directOut << m.speaker;
        // Points 67 and 68 lie at 975 Hz and 1035 Hz, on either side of the reference.
        EXPECT_LT(std::abs(out[67]), 0.5) << m.directOut << m.speaker;
        EXPECT_LT(std::abs(out[68]), 0.5) << m.directOut << m.speaker;
    }
}

TEST_F(ResponseCurve, ToneControlsMoveTheirBands) {
    // Point 16 lies at 50.6 Hz, point 103 at 7.9 kHz.
    const std::vector<double> flat = curve(false, false);
    zv::Setting bass;
    bass.bass = 1.0;
    zv::Setting dark;
    dark.treble = 0.0;
    const std::vector<double> boosted = curve(false, false, bass);
    const std::vector<double> cut = curve(false, false, dark);
    EXPECT_GT(boosted[16], flat[16] + 3.0);
    EXPECT_LT(cut[103], flat[103] - 3.0);
    // The direct out carries the EQ as well.
    EXPECT_GT(curve(true, false, bass)[16], curve(true, false)[16] + 3.0);
}

TEST_F(ResponseCurve, SpeakerFlagAddsTheSpeakerModelOnly) {
    zv::Setting s;
    s.bass = 0.8;
    s.hiBoost = true;
    const std::vector<double> pa = curve(false, false, s);
    const std::vector<double> spk = curve(false, true, s);
    for (int p = 0; p < 120; ++p) {
        const double w = kTwoPi * pointHz(p);
        const double want = 20.0 * std::log10(zv::speakerGain(w) / zv::kSpeaker1k);
        EXPECT_NEAR(spk[static_cast<std::size_t>(p)] - pa[static_cast<std::size_t>(p)], want, 1e-9) << p;
    }
    // In direct-out mode the flag changes nothing.
    EXPECT_EQ(curve(true, true, s), curve(true, false, s));
}

TEST_F(ResponseCurve, RepeatsAndAlwaysLeaves120Values) {
    zv::Setting s;
    s.treble = 0.3;
    s.biAmp = true;
    zv::Core core(*plot_);
    std::vector<double> first;
    zv::responseCurve(core, false, true, s, first);
    for (std::size_t len : {std::size_t{0}, std::size_t{119}, std::size_t{200}}) {
        std::vector<double> out(len, 123.0);
        zv::responseCurve(core, false, true, s, out);
        EXPECT_EQ(out, first) << len;
    }
    // The core keeps the setting it was last given.
    EXPECT_EQ(core.setting, s);
}

TEST_F(ResponseCurve, ZeroAndNaNMagnitudesLandOnTheFloor) {
    // An infinite source resistance drives nothing (magnitude and reference
    // 0); a NaN one makes every magnitude NaN.
    for (double r : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        zv::Core core(*plot_);
        core.parts[0] = r;
        for (bool directOut : {false, true}) {
            std::vector<double> out;
            zv::responseCurve(core, directOut, false, zv::Setting{}, out);
            ASSERT_EQ(out.size(), 120u);
            for (double v : out) EXPECT_EQ(v, -240.0) << r;
        }
    }
}

// Runs a copy of the plot core with a small sine at f Hz and returns the
// complex amplitudes of the power-amp input sum and of the direct out.
struct Measured {
    C pins;
    C direct;
};

Measured measure(const zv::Core& plot, const zv::Setting& s, double f) {
    zv::Core core(plot);
    core.apply(s);
    const double fs = core.rate;
    const double V = core.parts[106];
    const double amp = 0.01;  // 10 mV: small signal
    const int settle = static_cast<int>(fs);                                  // 1 s
    const int window = static_cast<int>(std::lround(std::round(40.0 * f / 50.0) * fs / f));  // whole periods
    double out[9];
    Measured m{};
    for (int k = 0; k < settle + window; ++k) {
        const double ph = kTwoPi * f * k / fs;
        const double in[3] = {amp * std::sin(ph), V, -V};
        core.runner.step(in, out);
        if (k < settle) continue;
        const C w(std::sin(ph), std::cos(ph));
        m.pins += (out[0] + out[1]) * w;
        m.direct += out[2] * w;
    }
    m.pins *= 2.0 / (window * amp);
    m.direct *= 2.0 / (window * amp);
    return m;
}

TEST_F(ResponseCurve, MatchesSmallSineThroughTheRunningCircuit) {
    // The curve linearises the devices at the operating point; a 10 mV sine
    // through the same circuit must show the same shape. Frequencies stay
    // low enough that the 48 kHz trapezoidal rule is close to analog.
    zv::Setting s;
    s.bass = 0.9;
    s.treble = 0.2;
    s.loMid = 0.7;
    s.biAmp = true;  // the two power-amp inputs then carry different bands
    s.hiMaster = 0.7;
    const std::vector<double> pa = curve(false, false, s);
    const std::vector<double> direct = curve(true, false, s);
    const zv::Parts parts;
    const Measured ref = measure(*plot_, s, 1000.0);
    const double paRef = std::abs(zv::paGain(parts, kTwoPi * 1000.0));
    for (int p : {16, 40, 60, 80}) {  // 50.6 Hz .. 2 kHz
        const double f = pointHz(p);
        const Measured m = measure(*plot_, s, f);
        const double wantPa =
            20.0 * std::log10(std::abs(m.pins) * std::abs(zv::paGain(parts, kTwoPi * f)) / (std::abs(ref.pins) * paRef));
        const double wantDirect = 20.0 * std::log10(std::abs(m.direct) / std::abs(ref.direct));
        EXPECT_NEAR(pa[static_cast<std::size_t>(p)], wantPa, 0.02) << f << " Hz";
        EXPECT_NEAR(direct[static_cast<std::size_t>(p)], wantDirect, 0.02) << f << " Hz";
    }
}

// The curve from one solve per frequency equals the reference curve of one
// solve per tap, bit for bit, in every output mode and for several settings.
TEST(ResponseCurvePaths, EqualsThePlainCurveBitForBit) {
    zv::Amp amp;
    amp.init(48000.0, 1, zv::Parts{}, zv::Setting{}, nullptr);
    zv::Core fast = amp.core, plain = amp.core;
    zv::Setting s;
    for (int k = 0; k < 4; ++k) {
        s.bass = 0.3 * k;
        s.treble = 1.0 - 0.25 * k;
        s.biAmp = k & 1;
        s.hiBoost = k & 2;
        s.taper = k % 3;
        for (int mode = 0; mode < 3; ++mode) {
            std::vector<double> a, b;
            zv::responseCurve(fast, mode == 0, mode == 1, s, a);
            zv::responseCurvePlain(plain, mode == 0, mode == 1, s, b);
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t p = 0; p < a.size(); ++p) EXPECT_EQ(a[p], b[p]) << k << " " << mode << " " << p;
        }
    }
}

}  // namespace
