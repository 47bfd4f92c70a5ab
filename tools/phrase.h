// A deterministic synthetic bass phrase, used by the render tool, the
// integration tests and the benchmarks.
#pragma once

#include <cmath>
#include <vector>

namespace zvtools {

// Plucked notes E1 G1 A1 E1 D2 A1 (one every half second, repeating), each a
// sum of eight harmonics with per-harmonic exponential decay and a short pick
// attack. Peak about 0.35 full scale: a passive bass into a line input.
inline std::vector<float> bassPhrase(int rate, double seconds) {
    static const double notes[] = {41.20, 49.00, 55.00, 41.20, 73.42, 55.00};
    const int count = static_cast<int>(sizeof notes / sizeof notes[0]);
    const double noteLen = 0.5;
    const long n = static_cast<long>(std::lround(seconds * rate));
    std::vector<float> out(static_cast<size_t>(n > 0 ? n : 0), 0.0f);
    const double twoPi = 6.283185307179586;
    for (long k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / rate;
        const long idx = static_cast<long>(t / noteLen);
        const double tn = t - idx * noteLen;
        const double f0 = notes[idx % count];
        double s = 0.0;
        for (int h = 1; h <= 8; ++h) {
            const double amp = 1.0 / (h * (1.0 + 0.3 * h));
            const double decay = std::exp(-tn * (2.5 + 1.5 * h));
            s += amp * decay * std::sin(twoPi * f0 * h * tn);
        }
        const double attack = tn < 0.004 ? tn / 0.004 : 1.0;
        const double release = tn > noteLen - 0.01 ? (noteLen - tn) / 0.01 : 1.0;
        out[static_cast<size_t>(k)] = static_cast<float>(0.41 * s * attack * release);
    }
    return out;
}

}  // namespace zvtools
