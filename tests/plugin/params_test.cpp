// The parameter table and the two mappings derived from it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "params.h"

namespace {

// Every parameter held in an array of atomics, starting from its table default; desiredOs and
// toSetting read this array.
struct Params {
    std::atomic<double> v[N_PARAMS];
    Params() {
        for (int i = 0; i < N_PARAMS; ++i) v[i].store(PD[i].def);
    }
};

TEST(ParamTable, RowsAreConsistent) {
    ASSERT_EQ(sizeof PD / sizeof PD[0], 23u);
    for (int i = 0; i < N_PARAMS; ++i) {
        SCOPED_TRACE(PD[i].name);
        EXPECT_LE(PD[i].min, PD[i].def);
        EXPECT_LE(PD[i].def, PD[i].max);
        // Value names are present exactly when count is nonzero.
        EXPECT_EQ(PD[i].valueNames == nullptr, PD[i].count == 0);
        if (PD[i].valueNames) {
            EXPECT_EQ(PD[i].min, 0);
            // A parameter with value names spans 0 to count - 1, so each value is an index into
            // its names.
            EXPECT_EQ(PD[i].max, PD[i].count - 1);
            for (int k = 0; k < PD[i].count; ++k) EXPECT_NE(PD[i].valueNames[k], nullptr);
        }
    }
    // These three ids are pinned so the table's first, oversampling and last rows stay where the
    // tests address them.
    EXPECT_EQ(P_PAD, 0);
    EXPECT_EQ(P_OS, 18);
    EXPECT_EQ(P_REF, 22);
}

TEST(ParamTable, DesiredOsRoundsHalvesAway) {
    const struct {
        double os;
        int factor;
    } cases[] = {{0, 1}, {0.49, 1}, {0.5, 2}, {1.49, 2}, {1.5, 4}, {2, 4}, {-0.7, 1}, {-3, 1}, {7, 4}};
    for (const auto& c : cases) {
        Params p;
        p.v[P_OS].store(c.os);
        EXPECT_EQ(desiredOs(p.v), c.factor) << c.os;
    }
}

TEST(ParamTable, DefaultsMapToTheDefaultSetting) {
    Params p;
    // The defaults must equal a default-constructed Setting field by field.
    EXPECT_EQ(toSetting(p.v), zv::Setting{});
}

TEST(ParamTable, ToSettingMapsEveryControl) {
    // Each knob gets its own value so that a swapped pair shows.
    const struct {
        ParamIndex i;
        double zv::Setting::*knob;
    } knobs[] = {{P_VOLUME, &zv::Setting::volume},     {P_TREBLE, &zv::Setting::treble},
                 {P_HIMID, &zv::Setting::hiMid},       {P_LOMID, &zv::Setting::loMid},
                 {P_BASS, &zv::Setting::bass},         {P_BOOST, &zv::Setting::boost},
                 {P_BIAMPFREQ, &zv::Setting::biAmpFreq}, {P_HIMASTER, &zv::Setting::hiMaster},
                 {P_LOMASTER, &zv::Setting::loMaster}};
    Params p;
    // The knobs get 0.5, 1.75 and so on up to 10.5 for k = 8. That last value, outside 0 to 10,
    // expects 1.05, so toSetting scales by a tenth without clamping.
    for (int k = 0; k < 9; ++k) p.v[knobs[k].i].store(1.25 * k + 0.5);
    const zv::Setting s = toSetting(p.v);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(s.*knobs[k].knob, (1.25 * k + 0.5) / 10) << k;

    const struct {
        ParamIndex i;
        bool zv::Setting::*sw;
    } switches[] = {{P_PAD, &zv::Setting::pad},         {P_LOCUT, &zv::Setting::loCut},
                    {P_CONTOUR, &zv::Setting::midContour}, {P_HIBOOST, &zv::Setting::hiBoost},
                    {P_BSW, &zv::Setting::boostOn},     {P_BIAMP, &zv::Setting::biAmp}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double v;
        bool on;
    } levels[] = {{0.5, false}, {0.5000001, true}, {1, true}, {0, false}, {nan, false}};
    for (const auto& sw : switches)
        for (const auto& l : levels) {
            Params q;
            // Every other switch is held at 0, so a value leaking into the wrong field shows as an
            // extra true.
            for (const auto& other : switches) q.v[other.i].store(other.i == sw.i ? l.v : 0.0);
            const zv::Setting t = toSetting(q.v);
            for (const auto& other : switches)
                EXPECT_EQ(t.*other.sw, other.i == sw.i && l.on) << sw.i << " at " << l.v;
        }
}

TEST(ParamTable, TaperRounds) {
    const struct {
        double v;
        int taper;
    } cases[] = {{0, 0}, {0.49, 0}, {0.5, 1}, {1, 1}, {1.49, 1}, {1.5, 2}, {2, 2}, {9, 2}, {-1, 0}};
    for (const auto& c : cases) {
        Params p;
        p.v[P_TAP].store(c.v);
        EXPECT_EQ(toSetting(p.v).taper, c.taper) << c.v;
    }
}

}  // namespace
