// The output stage through the built plug-in, with the bass phrase at its
// default factor (2x): loud linear power amps are not muted, and a driven
// amp leaves no DC at the output.

#include <cmath>

#include "phrase.h"
#include "process_rig.h"

namespace {

// The phrase in blocks of 256, then `tail` seconds of silence; the output.
std::vector<float> playPhrase(ProcessTest& t, double seconds, double tail, std::vector<float>* input = nullptr) {
    std::vector<float> x = zvtools::bassPhrase(48000, seconds);
    x.resize(x.size() + static_cast<size_t>(tail * 48000.0), 0.0f);
    std::vector<float> y;
    for (size_t n = 0; n + 256 <= x.size(); n += 256) {
        const auto from = x.begin() + static_cast<long>(n);
        const std::vector<float> b = t.runMono(std::vector<float>(from, from + 256));
        y.insert(y.end(), b.begin(), b.end());
    }
    x.resize(y.size());
    if (input != nullptr) *input = x;
    return y;
}

// Power amps linear, Volume, Boost and both masters at 10: no sample inside
// a note comes out as an exact zero, though the output goes far past full scale.
TEST_F(ProcessTest, LoudLinearPowerAmpsAreNotMuted) {
    start(48000, 256, {{P_PWR, 0}, {P_VOLUME, 10}, {P_BOOST, 10}, {P_HIMASTER, 10}, {P_LOMASTER, 10}});
    std::vector<float> x;
    const std::vector<float> y = playPhrase(*this, 3.0, 0.0, &x);
    size_t inside = 0, zeros = 0;
    float peak = 0.0f;
    for (size_t i = 31; i < y.size(); ++i) {
        if (std::fabs(x[i - 31]) < 1e-3f) continue;  // output i plays input i - 31
        ++inside;
        zeros += y[i] == 0.0f;
        peak = std::max(peak, std::fabs(y[i]));
    }
    EXPECT_GT(inside, y.size() / 2);
    EXPECT_EQ(zeros, 0u);
    EXPECT_GT(peak, 10.0f);
}

// Defaults with Volume and Boost at 10 clip the power amps; over the phrase
// and half a second after it the output's mean stays below -80 dBFS.
TEST_F(ProcessTest, DrivenPowerAmpsLeaveNoMean) {
    start(48000, 256, {{P_VOLUME, 10}, {P_BOOST, 10}});
    const std::vector<float> y = playPhrase(*this, 3.0, 0.5);
    double sum = 0.0;
    for (float v : y) sum += v;
    const double mean = sum / static_cast<double>(y.size());
    std::printf("mean %.3g FS (%.1f dBFS)\n", mean, 20.0 * std::log10(std::fabs(mean)));
    EXPECT_LT(std::fabs(mean), 1e-4);
}

}  // namespace
