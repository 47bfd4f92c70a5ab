/*
 * Turns analog filter sections into digital IIR coefficients and designs the oversampler's
 * low-pass FIR with its polyphase split. Both functions write only into the output they are given.
 */
#include "dsp.h"

#include <numbers>

namespace zv {

void bilinear(IIR& f, int M, const double* num, const double* den, double K) {
    // Sum over j of c_j K^j (1 - z^-1)^j (1 + z^-1)^(M - j), coefficient of z^-i.
    double bz[5] = {};
    double az[5] = {};
    double Kj = 1.0;
    // Multiplying num and den by (1 + z^-1)^M clears the bilinear fractions; the arrays of 5 allow
    // M up to 4.
    for (int j = 0; j <= M; ++j) {
        // Integer coefficients of (1 - z^-1)^j (1 + z^-1)^(M - j), exact in doubles.
        double p[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
        for (int t = 0; t < M; ++t) {
            const double sgn = t < j ? -1.0 : 1.0;
            // Multiplies in one factor per t, with the first j factors being (1 - z^-1). For M =
            // 2, j = 1 this gives {1, -1, 0}, then {1, 0, -1}. Running i downward keeps p[i - 1]
            // unupdated.
            for (int i = t + 1; i >= 1; --i) p[i] = p[i] + sgn * p[i - 1];
        }
        const double nj = num[j] * Kj;
        const double dj = den[j] * Kj;
        for (int i = 0; i <= M; ++i) {
            bz[i] = bz[i] + nj * p[i];
            az[i] = az[i] + dj * p[i];
        }
        Kj = Kj * K;
    }
    const double a0 = az[0];
    f.order = M;
    for (int i = 0; i < 5; ++i) {
        f.b[i] = i <= M ? bz[i] / a0 : 0.0;
        f.a[i] = i <= M ? az[i] / a0 : 0.0;
    }
    // Sets a[0] exactly rather than relying on az[0] / a0.
    f.a[0] = 1.0;
}

void designOversampler(int os, std::vector<double>& fir, std::vector<double>& poly) {
    constexpr double pi = std::numbers::pi;
    // N is odd, so the centre tap c is an integer: os = 2 gives N = 63, c = 31.
    const int N = 32 * os - 1;
    const int c = (N - 1) / 2;
    const double fc = 0.458 / os;
    fir.assign(static_cast<std::size_t>(N), 0.0);
    for (int n = 0; n < N; ++n) {
        const double w = 0.42 - 0.5 * std::cos(2.0 * pi * n / (N - 1)) + 0.08 * std::cos(4.0 * pi * n / (N - 1));
        const double d = static_cast<double>(n - c);
        const double h = n == c ? 2.0 * fc : std::sin(2.0 * pi * fc * d) / (pi * d);
        fir[static_cast<std::size_t>(n)] = h * w;
    }
    double sum = 0.0;
    for (int n = 0; n < N; ++n) sum += fir[static_cast<std::size_t>(n)];
    for (int n = 0; n < N; ++n) fir[static_cast<std::size_t>(n)] /= sum;

    poly.assign(static_cast<std::size_t>(32 * os), 0.0);
    for (int p = 0; p < os; ++p)
        for (int k = 0; k < 32; ++k) {
            const int j = p + k * os;
            // For os = 2, phase 1 at k = 31 gives j = 63 = N, so that entry is 0.
            poly[static_cast<std::size_t>(32 * p + k)] = j < N ? fir[static_cast<std::size_t>(j)] : 0.0;
        }
}

}  // namespace zv
