/*
 * Checks zv's filter and shaping primitives against independent arithmetic. The bilinear transform
 * is checked against direct evaluation of its analog prototype, and the IIR step against the
 * difference equation. The soft clipper is checked against its tanh closed form, and the
 * oversampler's FIR and polyphase table by symmetry, sums and frequency response. The helpers
 * analog and digital evaluate a prototype and a designed filter at any complex point, so the two
 * can be compared without running samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "dsp.h"

namespace {

using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;

// Analog sections of the power amp and speaker, coefficients in ascending powers of s.
struct Proto {
    const char* name;
    // Order of the section; num and den use M + 1 coefficients, and the remaining slots of the
    // five stay zero.
    int M;
    double num[5];
    double den[5];
};

// Built once on first call. Here Z = 68000/12000 ≈ 5.667, t1 = (13000·56000 +
// 12000·1000)·1e-5/12000 ≈ 0.6167 and t2 = 0.01, so the gain rises from 5.667 at DC to t1/t2 ≈
// 61.67 at high frequency.
const Proto& paProto() {
    // Non-inverting stage: Rf 56k, Rg 12k, Rs 1k in series with 10 uF.
    static const Proto p = [] {
        const double Rf = 56000, Rg = 12000, Rs = 1000, C = 1e-5;
        const double Z = (Rg + Rf) / Rg;
        const double t1 = ((Rg + Rs) * Rf + Rg * Rs) * C / Rg;
        const double t2 = Rs * C;
        return Proto{"pa", 1, {Z, t1}, {1.0, t2}};
    }();
    return p;
}

// Each entry lists M + 1 numerator and denominator coefficients in ascending powers of s; entries
// with M below 4 leave the later slots zero.
const Proto kSpeaker[] = {
    {"hp4", 4, {0, 0, 0, 0, 2.1942611091199713e-10},
     {1, 0.01414194401701212, 8.165862157705583e-05, 1.485283094480904e-07, 2.1942611091199713e-10}},
    {"lp1", 1, {1, 0}, {1, 5.365853658536585e-05}},
    {"lp2", 2, {631654681.6697189, 0, 0}, {631654681.6697189, 35903.916041026205, 1}},
};

cd analog(const Proto& p, cd s) {
    cd n = 0, d = 0, sk = 1;
    for (int j = 0; j <= p.M; ++j) {
        n += p.num[j] * sk;
        d += p.den[j] * sk;
        sk *= s;
    }
    return n / d;
}

// Evaluates b and a in ascending powers of 1/z; a[0] is taken as 1 whatever it holds, so the
// comparison does not depend on how bilinear fills it.
cd digital(const zv::IIR& f, cd z) {
    const cd zi = 1.0 / z;
    cd n = 0, d = 0, zk = 1;
    for (int i = 0; i <= f.order; ++i) {
        n += f.b[i] * zk;
        d += (i == 0 ? 1.0 : f.a[i]) * zk;
        zk *= zi;
    }
    return n / d;
}

TEST(Bilinear, PowerAmpCoefficientsAt96k) {
    zv::IIR f;
    const Proto& p = paProto();
    // With K = 192000: b0 = (5.667 + 0.6167·K)/(1 + 0.01·K) = 118405.7/1921 ≈ 61.6375, b1 = (5.667
    // − 0.6167·K)/1921 ≈ −61.6316, a1 = (1 − 1920)/1921 ≈ −0.99896.
    zv::bilinear(f, 1, p.num, p.den, 2.0 * 96000.0);
    EXPECT_EQ(f.order, 1);
    EXPECT_NEAR(f.b[0], 61.63752, 1e-5);
    EXPECT_NEAR(f.b[1], -61.63162, 1e-5);
    EXPECT_NEAR(f.a[1], -0.9989589, 1e-7);
    EXPECT_EQ(f.a[0], 1.0);
}

// H_d(z) = H_a(K (1 - 1/z) / (1 + 1/z)) for every z: on the unit circle this is
// the warped frequency s = j K tan(w / 2). Points very close to z = 1 are left
// out, where evaluating the fourth-order high-pass from its coefficients cancels.
TEST(Bilinear, MatchesAnalogPrototypeOnWarpedAxis) {
    std::vector<Proto> protos(std::begin(kSpeaker), std::end(kSpeaker));
    protos.push_back(paProto());
    for (double fs : {48000.0, 96000.0, 192000.0}) {
        const double K = 2.0 * fs;
        for (const Proto& p : protos) {
            zv::IIR f;
            zv::bilinear(f, p.M, p.num, p.den, K);
            EXPECT_EQ(f.order, p.M);
            for (double hz : {300.0, 1000.0, 4000.0, 15000.0}) {
                const double w = 2.0 * kPi * hz / fs;
                const cd ha = analog(p, cd(0, K * std::tan(w / 2)));
                const cd hd = digital(f, std::polar(1.0, w));
                // Relative error, so sections with very different gains share one bound.
                EXPECT_LT(std::abs(hd - ha) / std::abs(ha), 1e-6) << p.name << " fs " << fs << " f " << hz;
            }
            // Points off the unit circle, inside and outside it and on the negative real axis,
            // check the substitution as an identity of rational functions, not only as a frequency
            // response.
            for (cd z : {cd(-1.5, 0), cd(0.3, 0.8), cd(2.0, -1.0)}) {
                const cd ha = analog(p, K * (1.0 - 1.0 / z) / (1.0 + 1.0 / z));
                EXPECT_LT(std::abs(digital(f, z) - ha) / std::abs(ha), 1e-9) << p.name << " fs " << fs << " z " << z;
            }
        }
    }
}

TEST(Bilinear, KeepsState) {
    zv::IIR f;
    f.s[0] = 0.25;
    const Proto& p = paProto();
    // Only the state is checked, so any K serves; designing new coefficients must leave s[0] as it
    // was.
    zv::bilinear(f, 1, p.num, p.den, 96000.0);
    EXPECT_EQ(f.s[0], 0.25);
}

// Transposed direct form II must equal the direct-form difference equation
// y[n] = sum b_i x[n-i] - sum a_i y[n-i]; the unrolled cases must equal the loop.
TEST(IIR, StepIsTheDifferenceEquation) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Orders 0 to 4; step is compared bit for bit with stepAny and with the reference below.
    for (int order = 0; order <= 4; ++order) {
        zv::IIR f;
        f.order = order;
        for (int i = 0; i <= order; ++i) f.b[i] = u(rng);
        // Stable denominator: product of (1 - r z^-1) with |r| < 0.9.
        double a[5] = {1, 0, 0, 0, 0};
        for (int t = 0; t < order; ++t) {
            const double r = 0.9 * u(rng);
            // Multiplies a by (1 − r z^-1) in place; walking i downward reads a[i − 1] before it
            // is overwritten. For example, {1, 0} with r = 0.5 becomes {1, −0.5}.
            for (int i = t + 1; i >= 1; --i) a[i] -= r * a[i - 1];
        }
        for (int i = 1; i <= order; ++i) f.a[i] = a[i];
        // g starts with the same coefficients and state as f, so both see identical histories.
        zv::IIR g = f;
        std::vector<double> x(200), y(200);
        for (double& v : x) v = u(rng);
        for (int n = 0; n < 200; ++n) {
            const double got = f.step(x[n]);
            ASSERT_EQ(got, g.stepAny(x[n])) << "order " << order << " n " << n;
            // Order 0 is a plain pass-through whatever b[0] holds, so the reference is x[n] and
            // the sum below is skipped.
            double ref = order == 0 ? x[n] : 0.0;
            for (int i = 0; i <= order && order > 0; ++i)
                if (n - i >= 0) ref += f.b[i] * x[n - i];
            for (int i = 1; i <= order; ++i)
                if (n - i >= 0) ref -= f.a[i] * y[n - i];
            y[n] = ref;
            ASSERT_NEAR(got, ref, 1e-12) << "order " << order << " n " << n;
        }
    }
}

TEST(IIR, OrderZeroPassesThroughAndStoresNothing) {
    zv::IIR f;
    f.b[0] = 3.0;
    EXPECT_EQ(f.step(0.7), 0.7);
    EXPECT_EQ(f.s[0], 0.0);
}

TEST(SoftClip, KneeClipAndSymmetry) {
    struct Case {
        double knee, clip;
    } cases[] = {{44, 49}, {36, 40}};
    for (const Case& c : cases) {
        double last = 0;
        for (double a = 0; a < 400; a += 0.125) {
            const double y = zv::softClip(a, c.knee, c.clip);
            if (a <= c.knee) {
                EXPECT_EQ(y, a);
            } else {
                EXPECT_LT(y, a);
                // The closed form of the bend.
                const double r = c.clip - c.knee;
                // For knee 44, clip 49 and a = 49: r = 5, so y = 44 + 5·tanh(1) ≈ 47.81, below
                // both a and clip.
                EXPECT_DOUBLE_EQ(y, c.knee + r * std::tanh((a - c.knee) / r));
            }
            EXPECT_LE(y, c.clip);
            EXPECT_GE(y, last);  // monotone
            EXPECT_EQ(zv::softClip(-a, c.knee, c.clip), -y);
            last = y;
        }
        // Far past the knee the output must equal clip exactly, and a NaN input must come out NaN
        // rather than clamped.
        EXPECT_EQ(zv::softClip(1e300, c.knee, c.clip), c.clip);
        EXPECT_TRUE(std::isnan(zv::softClip(NAN, c.knee, c.clip)));
    }
}

TEST(Oversampler, TapsAndPolyphaseTable) {
    struct Case {
        int os;
        // Expected tap count, 32·os − 1: 63, 127 and 95 for factors 2, 4 and 3.
        int N;
        // Expected middle tap, 0.916/os (0.458 at 2×, 0.229 at 4×); a negative value skips the
        // check, as for factor 3.
        double centre;
    } cases[] = {{2, 63, 0.457995}, {4, 127, 0.228999}, {3, 95, -1}};
    for (const Case& c : cases) {
        std::vector<double> fir, poly;
        zv::designOversampler(c.os, fir, poly);
        ASSERT_EQ(static_cast<int>(fir.size()), c.N);
        ASSERT_EQ(static_cast<int>(poly.size()), 32 * c.os);
        const int mid = (c.N - 1) / 2;
        if (c.centre > 0) {
            EXPECT_NEAR(fir[mid], c.centre, 1e-6);
        }
        EXPECT_NEAR(fir.front(), 0.0, 1e-18);
        EXPECT_NEAR(fir.back(), 0.0, 1e-18);
        double sum = 0;
        for (int n = 0; n < c.N; ++n) {
            sum += fir[n];
            EXPECT_NEAR(fir[n], fir[c.N - 1 - n], 1e-15) << "linear phase";
        }
        EXPECT_NEAR(sum, 1.0, 1e-14);
        // The last slot is phase os − 1, tap 31, which is index 32·os − 1 = N, one past the FIR,
        // so it holds zero.
        EXPECT_EQ(poly.back(), 0.0);
        for (int p = 0; p < c.os; ++p) {
            double ps = 0;
            for (int k = 0; k < 32; ++k) {
                const int j = p + k * c.os;
                // Phase p holds every os-th tap starting at p; taps past the end read as zero.
                EXPECT_EQ(poly[32 * p + k], j < c.N ? fir[j] : 0.0);
                ps += poly[32 * p + k];
            }
            // Each phase alone carries about 1/os of the unit DC gain, within 2e-4, so every phase
            // passes a constant at nearly the same level.
            EXPECT_NEAR(ps, 1.0 / c.os, 2e-4) << "os " << c.os << " phase " << p;
        }
        // Passband flat, stopband down: the low-pass at 0.458 of the host rate.
        auto gain = [&](double f) {
            cd h = 0;
            // Frequency response at f cycles per oversampled sample.
            for (int n = 0; n < c.N; ++n) h += fir[n] * std::polar(1.0, -2.0 * kPi * f * n);
            return std::abs(h);
        };
        EXPECT_NEAR(gain(0.1 / c.os), 1.0, 1e-3);
        // At 0.458/os the response is near half amplitude, about −6 dB.
        EXPECT_NEAR(gain(0.458 / c.os), 0.5, 0.05);
        EXPECT_LT(gain(0.7 / c.os), 1e-3);
    }
}

}  // namespace
