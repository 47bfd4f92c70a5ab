// The instrument level through the built plug-in: a jump glides instead of
// clicking, and reaches the amplifier's input gain exactly.

#include <cmath>

#include "above8k.h"
#include "process_rig.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// 1 -> 5000 mV and back at the crest of a 55 Hz note of 0.01 full scale
// (fixed input reference: 50 mV at the high level), in 64-frame blocks at
// the default factor.
TEST_F(ProcessTest, InstrumentLevelJumpGlidesWithoutAClick) {
    for (const auto& [from, to] : {std::pair{1.0, 5000.0}, std::pair{5000.0, 1.0}}) {
        SCOPED_TRACE(from);
        start(48000, 64, {{P_REF, 1}, {P_LEVEL, from}});
        const size_t at = 4800, n = 28800;
        std::vector<float> x(n), y;
        for (size_t i = 0; i < n; ++i)
            x[i] = static_cast<float>(0.01 * std::cos(2.0 * kPi * 55.0 * (static_cast<double>(i) - at) / 48000.0));
        for (size_t b = 0; b < n; b += 64) {
            const std::vector<float> out =
                runMono(std::vector<float>(x.begin() + static_cast<long>(b), x.begin() + static_cast<long>(b + 64)),
                        b == at ? events({{P_LEVEL, to}}) : zvh::EventList{});
            y.insert(y.end(), out.begin(), out.end());
        }
        EXPECT_LT(above8kHz(y, at - 480), -60.0);
        const zv::Amp& a = *inst()->amp[0];
        EXPECT_NEAR(a.inGain, to / 1000.0, 1e-4 * to / 1000.0);
        EXPECT_EQ(a.inGainCur, a.inGain);
        zvh::deactivate(h);
    }
}

}  // namespace
