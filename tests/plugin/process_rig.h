// Block-by-block driving of the built plug-in on the calling thread (which
// acts as the host's audio thread, and as its main thread between blocks),
// beside reference channels: zv::Amp run directly, set up as the plug-in's
// restart sets up its left amplifier.
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "amp.h"
#include "cache.h"
#include "clap_fixture.h"

using Chans = std::vector<std::vector<float>>;

// Output switches of a reference channel (parameters 16, 15, 20).
struct Outputs {
    bool speaker = false, paClip = true, directOut = false;
};

// One amplifier channel as the plug-in runs it after a restart with the
// given parameters, and an optional 31-sample delay line.
struct RefChan {
    zv::Amp amp;
    bool delayed = false;
    std::deque<float> line;

    // In place, under the audio thread's floating-point mode.
    void run(float* x, size_t n) {
        const FtzScope ftz;
        amp.process(x, static_cast<int>(n));
        if (!delayed) return;
        for (size_t i = 0; i < n; ++i) {
            line.push_back(x[i]);
            x[i] = line.front();
            line.pop_front();
        }
    }
    std::vector<float> run(std::vector<float> x) {
        run(x.data(), x.size());
        return x;
    }
    // A switch change as the plug-in hands it over: new switches, the knobs
    // where the circuit has them.
    void setSwitches(const zv::Setting& s) {
        amp.target = s;
        amp.core.apply(zv::withSwitches(amp.core.setting, s));
    }

    // As the plug-in's restart leaves its left amplifier: a copy of the
    // prototype, parameter 17 (levelMv) as input gain, the output switches,
    // new switches first (knobs as the prototype has them), then the whole
    // setting and the crossfades at once. withDelay adds the plug-in's
    // 31-sample ring at 1x. Built in place: a copy would leave the circuit's
    // compile cache behind.
    void init(double rate, int os, bool withDelay, double levelMv = 100.0, const zv::Setting& s = zv::Setting{},
              Outputs o = Outputs{}) {
        std::unique_ptr<zv::Amp> proto(zv::newAmp(rate, os, nullptr));
        amp = *proto;
        amp.inGain = levelMv / 1000.0;
        amp.speaker = o.speaker;
        amp.paClip = o.paClip;
        amp.directOut = o.directOut;
        if (!(zv::withSwitches(s, zv::Setting{}) == s)) setSwitches(s);  // switches away from the prototype's
        amp.target = s;
        amp.core.apply(s);
        amp.spkMix = o.speaker ? 1.0 : 0.0;
        amp.directMix = o.directOut ? 1.0 : 0.0;
        amp.glideCount = 0;
        delayed = withDelay && os == 1;
        line.assign(delayed ? 31 : 0, 0.0f);
    }
};

// The automatic input reference of a mono channel, sample by sample: divide
// by the loudest finite magnitude so far (at most 1000); below 0.01 the gain
// is 100.
struct AutoRef {
    double peak = 0.0;
    void apply(std::vector<float>& x) {
        for (float& s : x) {
            const double m = std::fabs(s);
            if (std::isfinite(m) && m > peak) peak = std::min(m, 1000.0);
            s = static_cast<float>(s * (peak < 0.01 ? 100.0 : 1.0 / peak));
        }
    }
};

// A sine of the given amplitude and frequency (Hz) at 48 kHz, from sample `from`.
inline std::vector<float> sine(size_t n, double amp, double hz, size_t from = 0) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(6.283185307179586 * hz * (from + i) / 48000.0));
    return v;
}

struct ProcessTest : ClapTest {
    int64_t steady = 0;          // the host's steady time of the next block
    bool withSteadyTime = true;  // false: blocks carry steady time -1, as from hosts without one

    void SetUp() override {
        ClapTest::SetUp();
        if (!HasFatalFailure()) useTestClock();
    }

    // A pause between two blocks as the host would make it: on the clock and,
    // for a 48 kHz host whose steady time counts real time, in samples.
    // steadyAdvances false: the steady time counts processed frames only.
    void pause(double seconds, bool steadyAdvances = true) {
        advanceClock(seconds);
        if (steadyAdvances) steady += static_cast<int64_t>(seconds * 48000.0);
    }

    // Every parameter at its default and no learned peak (a state holding
    // only the automatic reference), the given values, then activation.
    void start(double rate, uint32_t maxFrames, std::initializer_list<std::pair<clap_id, double>> values = {}) {
        ASSERT_TRUE(zvh::loadState(h, "22=0\n"));
        set(values);
        ASSERT_TRUE(zvh::activate(h, rate, 1, maxFrames)) << h.error;
    }

    // One 32-bit block: in.size() input channels, outChannels output channels.
    Chans run(const Chans& in, uint32_t outChannels, const zvh::EventList& ev = zvh::EventList{}) {
        const size_t n = in.empty() ? 0 : in[0].size();
        Chans out(outChannels, std::vector<float>(n, 7.0f));
        std::vector<const float*> ip;
        std::vector<float*> op;
        for (const auto& c : in) ip.push_back(c.data());
        for (auto& c : out) op.push_back(c.data());
        EXPECT_EQ(zvh::process(h, ip.data(), static_cast<uint32_t>(in.size()), op.data(), outChannels,
                               static_cast<uint32_t>(n), ev, withSteadyTime ? steady : -1),
                  CLAP_PROCESS_CONTINUE);
        steady = static_cast<int64_t>(static_cast<uint64_t>(steady) + n);  // wraps at the end of the range
        return out;
    }
    std::vector<float> runMono(const std::vector<float>& in, const zvh::EventList& ev = zvh::EventList{}) {
        return run(Chans{in}, 1, ev)[0];
    }
};

inline zvh::EventList events(std::initializer_list<std::pair<clap_id, double>> values) {
    zvh::EventList ev;
    for (const auto& [id, v] : values) zvh::pushValue(ev, id, v);
    return ev;
}
