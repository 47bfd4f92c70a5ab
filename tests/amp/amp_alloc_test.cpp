#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "amp.h"

#include "alloc_count.h"

namespace {

long allocationsDuring(zv::Amp& a, std::vector<float>& buf) {
    gNewCount.store(0);
    gCountNew.store(true);
    a.process(buf.data(), static_cast<int>(buf.size()));
    gCountNew.store(false);
    return gNewCount.load();
}

// With every knob at its target: no allocation, also while the guard only
// mutes a runaway during its hold.
TEST(AmpAlloc, ProcessAllocatesNothingWhileKnobsRest) {
    for (int os : {1, 2, 4}) {
        zv::Amp a;
        a.init(8000.0, os, zv::Parts{}, zv::Setting{}, nullptr);
        a.inGain = 1.0;
        a.speaker = true;
        std::vector<float> tone(700);
        for (std::size_t n = 0; n < tone.size(); ++n)
            tone[n] = static_cast<float>(0.5 * std::sin(0.2 * static_cast<double>(n)));
        std::vector<float> buf = tone;
        EXPECT_EQ(allocationsDuring(a, buf), 0) << "os " << os;
        EXPECT_EQ(a.resetHold, 0) << "os " << os;

        // A restore just happened; a runaway forced into every sample is only muted.
        a.resetHold = 1000;
        a.paClip = false;  // clipping power amps would keep the output in range
        float last = 1.0f;
        gNewCount.store(0);
        gCountNew.store(true);
        for (int k = 0; k < 100; ++k) {
            std::fill(a.core.runner.x.begin(), a.core.runner.x.end(), 1e9);
            last = 0.5f;
            a.process(&last, 1);
        }
        gCountNew.store(false);
        EXPECT_EQ(gNewCount.load(), 0) << "os " << os;
        EXPECT_EQ(a.resetHold, 900) << "os " << os;
        EXPECT_EQ(last, 0.0f) << "os " << os;
    }
}

}  // namespace
