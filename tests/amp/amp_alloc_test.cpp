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

// Counts allocations and frees while armed.
struct Counted {
    Counted() {
        gNewCount.store(0);
        gDeleteCount.store(0);
        gCountNew.store(true);
    }
    ~Counted() { gCountNew.store(false); }
};

// Every knob toward a new target (in odd rounds only the bass, whose glide
// compiles incrementally), switches and taper changed as the plug-in hands
// them over (now, with the knobs where the circuit has them), the output
// switches toggled; k selects the values.
void moveEverything(zv::Amp& a, int k) {
    zv::Setting t = a.target;
    double* knobs[] = {&t.volume, &t.treble, &t.hiMid, &t.loMid, &t.bass,
                       &t.boost,  &t.biAmpFreq, &t.hiMaster, &t.loMaster};
    for (int j = 0; j < 9; ++j)
        if (k % 2 == 0 || j == 4) *knobs[j] = ((k + j) % 4) / 3.0;  // 0, 1/3, 2/3, 1: the pot ends included
    if (k % 2 == 1) {
        a.target = t;
        return;
    }
    t.pad = k & 4;
    t.loCut = k & 2;
    t.midContour = k & 4;
    t.hiBoost = !(k & 1);
    t.boostOn = !(k & 2);
    t.biAmp = k & 8;
    t.taper = k % 3;
    a.target = t;
    a.core.apply(zv::withSwitches(a.core.setting, t));
    a.speaker = k & 1;
    a.directOut = k & 2;
    a.paClip = !(k & 4);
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

// Knob glides over the pot ends, switch and taper changes (their nonzero
// matrix entries, and with them the lane layouts, change in number), output
// switches, a guard restore, the plug-in's restart (a copy of the prototype,
// then the setting at once) and the copy of one channel into the other:
// nothing is allocated or freed once the amplifiers exist.
TEST(AmpAlloc, NothingAllocatedOrFreedWhileEverythingMoves) {
    for (int os : {1, 2, 4}) {
        SCOPED_TRACE(os);
        zv::Amp proto;
        proto.init(16000.0, os, zv::Parts{}, zv::Setting{}, nullptr);
        zv::Amp a = proto, b = proto;  // the plug-in's channels: copies of the prototype
        std::vector<float> buf(2000);
        int incremental = 0;
        for (int k = 0; k < 24; ++k) {
            for (std::size_t n = 0; n < buf.size(); ++n)
                buf[n] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(n + 1000 * k)));
            const Counted c;
            moveEverything(a, k);
            for (std::size_t n = 0; n < buf.size(); n += 250) {
                a.process(buf.data() + n, 250);
                incremental = std::max(incremental, a.core.compiler.updates);
            }
            if (k % 6 == 5) {
                // A runaway: the guard restores the snapshot and recompiles.
                std::fill(a.core.runner.x.begin(), a.core.runner.x.end(), 1e9);
                a.resetHold = 0;
                a.process(buf.data(), 10);
            }
            if (k % 4 == 3) {
                a = proto;  // restart
                a.core.apply(a.target);
            }
            if (k % 5 == 2) b = a;  // the right channel starts to diverge
            moveEverything(b, k + 1);
            b.process(buf.data(), static_cast<int>(buf.size()));
            EXPECT_EQ(gNewCount.load(), 0) << "block " << k;
            EXPECT_EQ(gDeleteCount.load(), 0) << "block " << k;
        }
        EXPECT_GT(incremental, 0);  // incremental compiles ran
    }
}

}  // namespace
