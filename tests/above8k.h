// Peak level above 8 kHz of a 48 kHz signal, for tests of zipper and clicks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

// Peak magnitude in dBFS of y from sample `from` on, after an eighth-order
// Butterworth high-pass at 8 kHz (four biquads) at 48 kHz: 55 Hz is
// attenuated by more than 170 dB, 4 kHz by 48 dB.
inline double above8kHz(const std::vector<float>& y, std::size_t from) {
    struct Biquad {
        double b0, b1, b2, a1, a2, z1 = 0.0, z2 = 0.0;
        double step(double x) {
            const double out = b0 * x + z1;
            z1 = b1 * x - a1 * out + z2;
            z2 = b2 * x - a2 * out;
            return out;
        }
    };
    constexpr double pi = std::numbers::pi;
    std::vector<Biquad> f;
    const double w0 = 2.0 * pi * 8000.0 / 48000.0, c = std::cos(w0), s = std::sin(w0);
    for (int k = 0; k < 4; ++k) {
        const double q = 1.0 / (2.0 * std::cos(pi * (2 * k + 1) / 16.0));
        const double al = s / (2.0 * q), a0 = 1.0 + al;
        f.push_back({(1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0, (1.0 - al) / a0});
    }
    double peak = 0.0;
    for (std::size_t n = 0; n < y.size(); ++n) {
        double v = y[n];
        for (Biquad& b : f) v = b.step(v);
        if (n >= from) peak = std::max(peak, std::fabs(v));
    }
    return 20.0 * std::log10(peak + 1e-300);
}
