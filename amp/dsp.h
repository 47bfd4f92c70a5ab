// Signal blocks of the amplifier outside the circuit: the IIR section of the
// power-amp and speaker models, their bilinear design, the power-amp soft
// clip and the windowed-sinc filter of the oversampler.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace zv {

// One filter section of order 0..4, transposed direct form II.
struct IIR {
    int32_t order = 0;  // poles and zeros in use; 0 passes the input through
    double b[5] = {};   // numerator b[0..order]
    double a[5] = {1.0, 0.0, 0.0, 0.0, 0.0};  // denominator; a[0] is 1 and never read
    double s[5] = {};   // state s[0..order-1]

    double step(double x) {
        switch (order) {
            case 1: {
                const double y = b[0] * x + s[0];
                s[0] = b[1] * x - a[1] * y;
                return y;
            }
            case 2: {
                const double y = b[0] * x + s[0];
                s[0] = b[1] * x + s[1] - a[1] * y;
                s[1] = b[2] * x - a[2] * y;
                return y;
            }
            case 4: {
                const double y = b[0] * x + s[0];
                s[0] = b[1] * x + s[1] - a[1] * y;
                s[1] = b[2] * x + s[2] - a[2] * y;
                s[2] = b[3] * x + s[3] - a[3] * y;
                s[3] = b[4] * x - a[4] * y;
                return y;
            }
            default:
                return stepAny(x);
        }
    }

    // Reference form of step for any order (the cases above unroll it).
    double stepAny(double x) {
        if (order <= 0) return x;
        const double y = b[0] * x + s[0];
        for (int i = 1; i < order; ++i) s[i - 1] = b[i] * x + s[i] - a[i] * y;
        s[order - 1] = b[order] * x - a[order] * y;
        return y;
    }
};

// Bilinear transform s -> K (1 - z^-1) / (1 + z^-1), no prewarping, of the
// analog section num(s) / den(s) of order M (coefficients in ascending powers
// of s, M + 1 each). Writes order, b and a (normalised to a[0] = 1) into f and
// leaves its state alone.
void bilinear(IIR& f, int M, const double* num, const double* den, double K);

// Power-amp soft clip: magnitudes up to the knee pass unchanged, above it the
// curve bends by tanh toward the clip voltage, which it never exceeds.
inline double softClip(double a, double knee, double clip) {
    const double m = std::fabs(a);
    if (!(m > knee)) return a;
    const double r = clip - knee;
    const double c = knee + r * std::tanh((m - knee) / r);
    return a < 0.0 ? -c : c;
}

// Low-pass of the oversampler for factor os > 1: N = 32 os - 1 Blackman-
// windowed sinc taps with cutoff 0.458 / os cycles per oversampled sample,
// normalised to unit DC gain; and its polyphase table of 32 taps per phase
// (poly[32 p + k] = fir[p + k os], 0 past the end).
void designOversampler(int os, std::vector<double>& fir, std::vector<double>& poly);

}  // namespace zv
