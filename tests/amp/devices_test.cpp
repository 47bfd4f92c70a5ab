#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>
#include <xmmintrin.h>

#include "amp.h"
#include "cache.h"
#include "devices.h"
#include "parts.h"

namespace {

const zv::Parts kParts;
const double kRail[1] = {kParts[102]};
const double kJfet[3] = {kParts[103], kParts[104], kParts[105]};

dk::Dev dev(int kind) {
    dk::Dev d{};
    d.kind = kind;
    d.n = kind == 0 || kind == 1 ? 1 : 2;
    d.prm = kind == 0 ? nullptr : kind == 1 ? kRail : kJfet;
    return d;
}

int ports(int kind) { return kind == 0 || kind == 1 ? 1 : 2; }

void eval(int kind, const double* v, double* i, double* jac) {
    for (int k = 0; k < 16; ++k) jac[k] = NAN;  // every written entry must be overwritten
    i[0] = i[1] = NAN;
    zv::devFn(dev(kind), v, i, jac);
}

// Expected value with a relative tolerance (0 = exact).
struct Val {
    double x;
    double rel;
};

void expectVal(double got, Val want, const char* what) {
    if (want.rel == 0.0)
        EXPECT_EQ(got, want.x) << what;
    else
        EXPECT_NEAR(got, want.x, want.rel * std::fabs(want.x)) << what;
}

TEST(DevFn, OnePortWorkedValues) {
    struct Case {
        int kind;
        double v;
        Val i, g;
    };
    const double e15Slope = 3269017.3724721107 * 1e-6 / 0.05;
    const Case cases[] = {
        // clamp
        // far below conduction both diodes are open (no current, no slope)
        {0, 0.0, {0.0, 0}, {0.0, 0}},
        {0, -9.69, {0.0, 0}, {0.0, 0}},
        {0, 9.695, {0.0, 0}, {0.0, 0}},  // u = -60.1: open by the exponent, not the voltage test
        // just above the open limit (u = -59.8): the exponential again
        {0, 9.71, {std::exp((9.71 - 12.7) / 0.05) * 1e-6, 1e-12}, {std::exp((9.71 - 12.7) / 0.05) * 1e-6 / 0.05, 1e-12}},
        {0, 12.7, {1e-6, 1e-12}, {2e-5, 1e-12}},
        {0, -12.7, {-1e-6, 1e-12}, {2e-5, 1e-12}},
        {0, 14.0, {39.228208469665, 1e-12}, {65.38034744944, 1e-12}},
        {0, -14.0, {-39.228208469665, 1e-12}, {e15Slope, 1e-15}},
        // just below the start of the linear continuation (u = 14.5)
        {0, 13.425, {std::exp((13.425 - 12.7) / 0.05) * 1e-6, 1e-12},
         {std::exp((13.425 - 12.7) / 0.05) * 1e-6 / 0.05, 1e-12}},
        // rail limiter at 13.5 V
        {1, 13.4, {0.0, 0}, {0.0, 0}},
        // just inside the lower cut-off (u = -35)
        {1, 13.43, {20.0 * std::log1p(std::exp((13.43 - 13.5) / 0.002)), 1e-12},
         {std::exp((13.43 - 13.5) / 0.002) / 1e-4, 1e-12}},
        {1, -13.4, {0.0, 0}, {0.0, 0}},
        {1, 0.0, {0.0, 0}, {0.0, 0}},
        {1, 13.5, {13.862943611198906, 1e-15}, {5000.0, 1e-15}},
        {1, -13.5, {-13.862943611198906, 1e-15}, {5000.0, 1e-15}},
        {1, 13.6, {1000.0, 1e-10}, {10000.0, 1e-15}},
        {1, -13.6, {-1000.0, 1e-10}, {10000.0, 1e-15}},
    };
    for (const Case& c : cases) {
        double i[2], jac[16];
        eval(c.kind, &c.v, i, jac);
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " v " << c.v);
        expectVal(i[0], c.i, "current");
        expectVal(jac[0], c.g, "slope");
    }
}

TEST(DevFn, ClampIsOddSymmetric) {
    for (double v = 0.0; v < 30.0; v += 0.37) {
        double ip[2], in[2], jp[16], jn[16];
        const double nv = -v;
        eval(0, &v, ip, jp);
        eval(0, &nv, in, jn);
        EXPECT_EQ(ip[0], -in[0]) << v;
        EXPECT_EQ(jp[0], jn[0]) << v;
    }
}

TEST(DevFn, JfetWorkedValues) {
    struct Case {
        const char* what;
        double vgs, vds;
        Val i0, i1, j0, j1, j2, j3;
    };
    const Val zero{0.0, 0};
    const double kBeta = 0.022 / (1.75 * 1.75);  // Idss / Vto^2
    const Case cases[] = {
        {"saturation", 0.0, 5.0, zero, {0.0242, 1e-12}, {1e-12 / 0.03, 1e-15}, zero,
         {0.027657142857, 1e-11}, {0.00044, 1e-12}},
        {"cut-off", -2.0, 5.0, {-1e-12, 1e-12}, zero, {std::exp(-2.0 / 0.03) * 1e-12 / 0.03, 1e-12},
         zero, zero, zero},
        {"reversed triode", 0.0, -1.0, zero, {-0.03297306122449, 1e-12}, {1e-12 / 0.03, 1e-15}, zero,
         {-0.014654693877551, 1e-12}, {0.040946938775510, 1e-12}},
        {"triode near saturation", 0.0, 1.7, zero, {kBeta * 1.034 * (2.0 * 1.75 * 1.7 - 1.7 * 1.7), 1e-12},
         {1e-12 / 0.03, 1e-15}, zero, {2.0 * kBeta * 1.7 * 1.034, 1e-12},
         {kBeta * (2.0 * 1.75 - 2.0 * 1.7) * 1.034 + 0.02 * kBeta * (2.0 * 1.75 * 1.7 - 1.7 * 1.7), 1e-12}},
        {"gate diode continued", 0.7, 5.0, {((0.7 / 0.03 + 1.0 - 22.0) * 3584912846.131592 - 1.0) * 1e-12, 1e-12},
         {0.022 / (1.75 * 1.75) * 1.1 * 2.45 * 2.45, 1e-12}, {0.11949709487105306, 0}, zero,
         {2.0 * 0.022 / (1.75 * 1.75) * 2.45 * 1.1, 1e-12}, {0.02 * 0.022 / (1.75 * 1.75) * 2.45 * 2.45, 1e-12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double v[2] = {c.vgs, c.vds};
        double i[2], jac[16];
        eval(2, v, i, jac);
        expectVal(i[0], c.i0, "i0");
        expectVal(i[1], c.i1, "i1");
        expectVal(jac[0], c.j0, "jac0");
        expectVal(jac[1], c.j1, "jac1");
        expectVal(jac[2], c.j2, "jac2");
        expectVal(jac[3], c.j3, "jac3");
    }
}

TEST(DevFn, UnknownKindsActAsJfet) {
    const double v[2] = {-0.4, 2.0};
    double iRef[2], jRef[16];
    eval(2, v, iRef, jRef);
    for (int kind : {3, 7, -1}) {
        double i[2], jac[16];
        eval(kind, v, i, jac);
        EXPECT_EQ(i[0], iRef[0]) << kind;
        EXPECT_EQ(i[1], iRef[1]) << kind;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(jac[k], jRef[k]) << kind << " jac " << k;
    }
}

// Every Jacobian entry against a central difference of the currents, over a
// sweep of each kind's regions (clamp: exponential and linear continuation;
// rail limiter: below, in and beyond the knee; JFET: cut-off, triode,
// saturation, reversed, forward gate diode and its continuation).
TEST(DevFn, JacobianMatchesCentralDifferences) {
    struct Sweep {
        int kind;
        std::vector<double> a;  // port 0 voltages
        std::vector<double> b;  // port 1 voltages (JFET only)
        double h;
    };
    const Sweep sweeps[] = {
        {0, {-20, -13.6, -13.2, -12.9, -12.7, -12.5, -5, 0, 3, 12.5, 12.7, 12.9, 13.2, 13.6, 20}, {0}, 1e-6},
        {1, {-14, -13.6, -13.55, -13.51, -13.5, -13.49, -13.45, 0, 13.45, 13.49, 13.5, 13.51, 13.55, 13.6, 14},
         {0},
         1e-7},
        {2, {-3, -1.9, -1.6, -1, -0.5, 0, 0.3, 0.6, 0.65, 0.67, 0.7, 0.9},
         {-6, -2, -1, -0.4, -0.05, 0.05, 0.4, 1, 1.5, 2, 6},
         1e-6},
    };
    for (const Sweep& s : sweeps) {
        const int n = ports(s.kind);
        for (double a : s.a) {
            for (double b : s.b) {
                const double v[2] = {a, b};
                double i[2], jac[16];
                eval(s.kind, v, i, jac);
                for (int c = 0; c < n; ++c) {
                    double vp[2] = {a, b}, vm[2] = {a, b};
                    vp[c] += s.h;
                    vm[c] -= s.h;
                    double ip[2], im[2], jtmp[16];
                    eval(s.kind, vp, ip, jtmp);
                    eval(s.kind, vm, im, jtmp);
                    for (int r = 0; r < n; ++r) {
                        const double num = (ip[r] - im[r]) / (2.0 * s.h);
                        const double an = jac[r * n + c];
                        // truncation, plus rounding of the difference of two currents
                        const double tol = 1e-6 * std::fabs(an) + 1e-14 * std::fabs(i[r]) / s.h + 1e-14;
                        EXPECT_NEAR(an, num, tol) << "kind " << s.kind << " v " << a << ", " << b
                                                  << " d i" << r << " / d v" << c;
                    }
                }
            }
        }
    }
}

TEST(DevFn, StaysFiniteAtExtremeVoltages) {
    for (int kind : {0, 1, 2}) {
        for (double a : {-1e6, -100.0, 100.0, 1e6}) {
            for (double b : {-1e6, 0.0, 1e6}) {
                const double v[2] = {a, b};
                double i[2], jac[16];
                eval(kind, v, i, jac);
                const int n = ports(kind);
                for (int r = 0; r < n; ++r) EXPECT_TRUE(std::isfinite(i[r])) << kind << " " << a << " " << b;
                for (int k = 0; k < n * n; ++k) EXPECT_TRUE(std::isfinite(jac[k])) << kind << " " << a << " " << b;
            }
        }
    }
}

}  // namespace

namespace {

// The reference equations, recording the largest clamp voltage and how
// often a clamp sits just inside the open limit (|v| from 9 V to 9.69 V,
// currents from about 1e-32 A to 1e-26 A).
double gClampPeak = 0.0;
int gNearOpenLimit = 0;

void exactDevices(const dk::Dev& d, const double* v, double* i, double* jac) {
    zv::devFnFullExp(d, v, i, jac);
    if (d.kind == 0) {
        const double a = std::fabs(v[0]);
        gClampPeak = std::max(gClampPeak, a);
        if (a > 9.0 && a < 9.69) ++gNearOpenLimit;
    }
}

}  // namespace

// Taking a clamp diode as open far below conduction changes no bit of the
// circuit's outputs: a drive that takes the clamps into conduction, a bass
// line, a quiet one and silence, at 1x and 4x, with flush-to-zero as on the
// audio thread and without.
TEST(DevFn, ClampOpenLimitChangesNoOutput) {
    const unsigned csr = _mm_getcsr();
    for (int os : {1, 4}) {
        std::unique_ptr<zv::Amp> a(zv::newAmp(48000, os, nullptr));
        for (bool ftz : {true, false}) {
            for (double volts : {15.0, 0.5, 1e-3, 0.0}) {
                SCOPED_TRACE(testing::Message() << os << "x, " << volts << " V, ftz " << ftz);
                _mm_setcsr(ftz ? csr | 0x8040u : csr);
                zv::Core fast = a->core, exact = a->core;
                exact.runner.devFn = exactDevices;
                gClampPeak = 0.0;
                gNearOpenLimit = 0;
                const double V = a->core.parts[106];
                const int n = 24000 * os;
                int differ = 0;
                for (int k = 0; k < n; ++k) {
                    // 55 Hz with its octave, dying away over the second half
                    const double t = static_cast<double>(k) / (48000.0 * os);
                    const double env = k < n / 2 ? 1.0 : std::exp(-(k - n / 2) / (2400.0 * os));
                    const double x = volts * env * (std::sin(2 * M_PI * 55 * t) + 0.5 * std::sin(2 * M_PI * 110 * t));
                    const double in[3] = {x, V, -V};
                    double yf[9], ye[9];
                    fast.runner.step(in, yf);
                    exact.runner.step(in, ye);
                    if (std::memcmp(yf, ye, sizeof yf) != 0) ++differ;
                }
                _mm_setcsr(csr);
                EXPECT_EQ(differ, 0);
                if (volts > 1.0) {
                    // The drive swept the clamps through the limit into conduction.
                    EXPECT_GT(gClampPeak, 12.7);
                    EXPECT_GT(gNearOpenLimit, 0);
                }
                EXPECT_EQ(std::memcmp(fast.runner.x.data(), exact.runner.x.data(),
                                      sizeof(double) * fast.runner.x.size()),
                          0);
            }
        }
    }
}
