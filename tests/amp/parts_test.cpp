/*
 * Checks that a default zv::Parts holds the 107-entry component table exactly and that copies of
 * Parts own their values. It also checks that a default Setting has every knob at 0.5, every
 * switch off except boostOn, and taper 0.
 */
#include <gtest/gtest.h>

#include "parts.h"

namespace {

// The component table, value for value.
constexpr double kTable[zv::Parts::count] = {
    1000, 12000, 1e-7, 1e-10, 1000000, 33000, 5.6e-10, 4700, 1e-5, 2.2e-7,          // 0..9
    3300, 50000, 1e-8, 470000, 5600, 3.3e-6, 12000, 4.7e-9, 120000, 4.7e-9,         // 10..19
    33000, 5.6e-10, 220000, 2.2e-7, 220000, 33000, 4700, 22000, 1e-10, 12000,       // 20..29
    47000, 50000, 12000, 2.2e-9, 2.2e-9, 470000, 470000, 1e-7, 12000, 47000,        // 30..39
    50000, 12000, 1e-8, 1e-8, 470000, 470000, 4.7e-11, 5600, 22000, 50000,          // 40..49
    5600, 1e-7, 47000, 5600, 50000, 5600, 2.2e-9, 2.2e-7, 4700, 1e-7,               // 50..59
    12000, 50000, 5600, 220000, 1000, 1e-5, 4700, 12000, 1e-5, 100,                 // 60..69
    2.2e-7, 22000, 22000, 22000, 22000, 50000, 4700, 4700, 33000, 33000,            // 70..79
    4.7e-9, 4.7e-9, 3.3e-6, 3.3e-6, 100000, 100000, 50000, 2.2e-7, 2.2e-7, 100000,  // 80..89
    5600, 1000000, 56000, 12000, 1000, 1e-5, 49, 44, 40, 36,                        // 90..99
    10000, 100, 13.5, 0.022, -1.75, 0.02, 15,                                       // 100..106
};

// Entries 92 to 95 (56000, 12000, 1000, 1e-5) are the same Rf, Rg, Rs and C that paProto in
// dsp_test uses.
TEST(Parts, DefaultsReproduceTheTable) {
    const zv::Parts p;
    // Ties the table to the storage size, so a change in the number of parts fails at compile time
    // rather than shifting indices.
    static_assert(sizeof(p.v) / sizeof(double) == 107);
    for (int i = 0; i < zv::Parts::count; ++i) EXPECT_EQ(p[i], kTable[i]) << "parts[" << i << "]";
    // Entry 91 is one of the two largest values and 104 the only negative one.
    EXPECT_EQ(p[91], 1000000.0);
    EXPECT_EQ(p[104], -1.75);
}

// Writing b[5] must leave a[5] at its table value of 33000, so a copy does not share storage with
// its source.
TEST(Parts, CopiesAreIndependent) {
    zv::Parts a;
    zv::Parts b = a;
    b[5] = 1.0;
    EXPECT_EQ(a[5], 33000.0);
    EXPECT_EQ(b[5], 1.0);
}

TEST(Setting, Defaults) {
    const zv::Setting s;
    const double knobs[] = {s.volume, s.treble, s.hiMid, s.loMid, s.bass,
                            s.boost, s.biAmpFreq, s.hiMaster, s.loMaster};
    for (double k : knobs) EXPECT_EQ(k, 0.5);
    EXPECT_FALSE(s.pad);
    EXPECT_FALSE(s.loCut);
    EXPECT_FALSE(s.midContour);
    EXPECT_FALSE(s.hiBoost);
    EXPECT_TRUE(s.boostOn);
    EXPECT_FALSE(s.biAmp);
    EXPECT_EQ(s.taper, 0);
}

}  // namespace
