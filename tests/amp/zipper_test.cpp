// Knob and level changes while a loud 55 Hz note plays. Held still, the note
// puts nothing above 8 kHz; a knob ramp may add nothing there above -80 dBFS
// and a knob or level jump nothing above -60 dBFS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "above8k.h"
#include "amp.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kRate = 48000.0;

// Settled amplifiers at 48 kHz in the default setting, built once per factor.
const zv::Amp& settled(int os) {
    static std::map<int, zv::Amp> amps;
    auto it = amps.find(os);
    if (it == amps.end()) {
        it = amps.try_emplace(os).first;
        it->second.init(kRate, os, zv::Parts{}, zv::Setting{}, nullptr);
    }
    return it->second;
}

// A 55 Hz sine of the given peak, whole 64-sample blocks, at its crest at
// sample `crest` (at a zero crossing at sample 0 when crest is -1).
std::vector<float> note(double peak, double seconds, double crest = -1.0) {
    std::vector<float> x((static_cast<std::size_t>(seconds * kRate) + 63) / 64 * 64);
    const double phase = crest < 0.0 ? 0.0 : kPi / 2.0 - 2.0 * kPi * 55.0 * crest / kRate;
    for (std::size_t n = 0; n < x.size(); ++n)
        x[n] = static_cast<float>(peak * std::sin(2.0 * kPi * 55.0 * static_cast<double>(n) / kRate + phase));
    return x;
}

// 0.05 V peak at the circuit input: loud (up to +3 dBFS out at Volume 10),
// and still below -90 dBFS above 8 kHz with any one knob at either end.
constexpr double kNote = 0.05;

// Processes x in place in blocks of 64, calling at(first sample) before each.
template <class At>
void run(zv::Amp& a, std::vector<float>& x, At&& at) {
    for (std::size_t n = 0; n < x.size(); n += 64) {
        at(n);
        a.process(x.data() + n, 64);
    }
}

struct Knob {
    const char* name;
    double zv::Setting::*k;
};
const Knob kKnobs[] = {
    {"volume", &zv::Setting::volume},     {"treble", &zv::Setting::treble},   {"hiMid", &zv::Setting::hiMid},
    {"loMid", &zv::Setting::loMid},       {"bass", &zv::Setting::bass},       {"boost", &zv::Setting::boost},
    {"biAmpFreq", &zv::Setting::biAmpFreq}, {"hiMaster", &zv::Setting::hiMaster}, {"loMaster", &zv::Setting::loMaster},
};

// A settled amplifier of the factor with one knob set to `pos` at once, the
// note at the circuit input as it is (inGain 1).
zv::Amp holding(int os, const Knob& kn, double pos) {
    zv::Amp a = settled(os);
    a.inGain = 1.0;
    a.target.*kn.k = pos;
    a.core.apply(a.target);
    return a;
}

// Knob 0 -> 10 over 2 s, the target moved every 64 samples, after 0.2 s at
// 0 and followed by 0.1 s at 10. Returns {static before, ramp} above 8 kHz.
std::pair<double, double> ramp(int os, const Knob& kn) {
    zv::Amp a = holding(os, kn, 0.0);
    const std::size_t hold = 9600, len = 96000;
    std::vector<float> x = note(kNote, 2.3);
    run(a, x, [&](std::size_t n) {
        if (n >= hold) a.target.*kn.k = std::min(1.0, static_cast<double>(n - hold) / len);
    });
    const std::vector<float> before(x.begin(), x.begin() + hold);
    return {above8kHz(before, hold / 2), above8kHz(x, hold - 480)};
}

TEST(Zipper, KnobRampsStayBelowMinus80dBFSAbove8kHz) {
    double worst = -400.0;
    for (const Knob& kn : kKnobs) {
        const auto [still, moving] = ramp(1, kn);
        EXPECT_LT(still, -100.0) << kn.name << ": the held note itself";
        EXPECT_LT(moving, -80.0) << kn.name;
        worst = std::max(worst, moving);
    }
    RecordProperty("worst_dBFS", std::to_string(worst));
}

// The same at 4x for the knob that zippered most.
TEST(Zipper, TrebleRampAt4xStaysBelowMinus80dBFSAbove8kHz) {
    const auto [still, moving] = ramp(4, kKnobs[1]);
    EXPECT_LT(still, -100.0);
    EXPECT_LT(moving, -80.0);
    RecordProperty("worst_dBFS", std::to_string(moving));
}

// A knob jumps from `from` to `to` after 0.1 s; 0.2 s follow, long enough
// for the glide to land. Returns {static before, after the jump} above 8 kHz.
std::pair<double, double> jump(int os, const Knob& kn, double from, double to) {
    zv::Amp a = holding(os, kn, from);
    const std::size_t at = 4800;
    std::vector<float> x = note(kNote, 0.3);
    run(a, x, [&](std::size_t n) {
        if (n == at) a.target.*kn.k = to;
    });
    const std::vector<float> before(x.begin(), x.begin() + at);
    return {above8kHz(before, at / 2), above8kHz(x, at - 480)};
}

// Every knob 5 -> 0, 0 -> 10 and 10 -> 0. At 1x what a step of the circuit
// rings with lies in the band measured (at 2x and 4x the decimator removes it).
TEST(Zipper, KnobJumpsStayBelowMinus60dBFSAbove8kHz) {
    const double ends[][2] = {{0.5, 0.0}, {0.0, 1.0}, {1.0, 0.0}};
    double worst = -400.0;
    for (const Knob& kn : kKnobs) {
        for (const auto& e : ends) {
            const auto [still, moved] = jump(1, kn, e[0], e[1]);
            EXPECT_LT(still, -80.0) << kn.name << " " << e[0] << ": the held note itself";
            EXPECT_LT(moved, -60.0) << kn.name << " " << e[0] << " -> " << e[1];
            worst = std::max(worst, moved);
        }
    }
    RecordProperty("worst_dBFS", std::to_string(worst));
}

TEST(Zipper, VolumeJumpsAt4xStayBelowMinus60dBFSAbove8kHz) {
    double worst = -400.0;
    for (const auto& e : {std::pair{1.0, 0.0}, std::pair{0.0, 1.0}}) {
        const auto [still, moved] = jump(4, kKnobs[0], e.first, e.second);
        EXPECT_LT(still, -80.0) << e.first;
        EXPECT_LT(moved, -60.0) << e.first << " -> " << e.second;
        worst = std::max(worst, moved);
    }
    RecordProperty("worst_dBFS", std::to_string(worst));
}

// The instrument level jumps 1 -> 5000 mV and back (inGain 0.001 <-> 5 V per
// full scale) at the crest of a 0.01 full-scale note: 50 mV at the high
// level. The gain glides to its new value and lands on it exactly.
TEST(Zipper, LevelJumpsStayBelowMinus60dBFSAbove8kHzAndLand) {
    double worst = -400.0;
    for (const auto& [from, to] : {std::pair{0.001, 5.0}, std::pair{5.0, 0.001}}) {
        for (int os : {1, 2}) {
            zv::Amp a = settled(os);
            a.inGain = from;
            const std::size_t at = 4800;
            std::vector<float> x = note(kNote / 5.0, 0.6, static_cast<double>(at));
            run(a, x, [&](std::size_t n) {
                if (n == at) a.inGain = to;
            });
            const double click = above8kHz(x, at - 480);
            EXPECT_LT(click, -60.0) << from << " -> " << to << " os " << os;
            worst = std::max(worst, click);
            EXPECT_EQ(a.inGainCur, to) << from << " -> " << to << " os " << os;
        }
    }
    RecordProperty("worst_dBFS", std::to_string(worst));
}

}  // namespace
