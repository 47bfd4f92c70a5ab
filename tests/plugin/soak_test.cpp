// Soak: random automation of every parameter each block, random block sizes
// and channel layouts, silence stretches, non-finite samples, pauses,
// resets and oversampling changes on an audio thread, while the main thread
// serves callbacks and loads random states. The output stays finite and
// within zv::kGuardLimit times the output gain in force (the amplifier mutes
// anything from there up).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

#include "phrase.h"
#include "process_rig.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBlocks = 120;  // sanitizers slow the amplifier 5 to 20 times
#else
constexpr int kBlocks = 400;
#endif

using SoakThreads = ProcessTest;

struct Automation {
    std::mt19937 rng{20240611};
    double v[N_PARAMS];

    Automation() {
        for (int i = 0; i < N_PARAMS; ++i) v[i] = PD[i].def;
    }
    double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
    bool chance(double p) { return uni(0, 1) < p; }

    // One value per parameter for the next block: lists flip now and then
    // (the oversampling factor rarely), continuous ones walk and sometimes
    // jump, a few land outside their range or are not numbers.
    zvh::EventList next() {
        zvh::EventList ev;
        for (int i = 0; i < N_PARAMS; ++i) {
            const ParamDesc& d = PD[i];
            const double span = d.max - d.min;
            if (d.valueNames) {
                if (chance(i == P_OS ? 0.01 : 0.03)) v[i] = std::floor(uni(0, d.count));
            } else if (chance(0.05)) {
                v[i] = uni(d.min - 0.1 * span, d.max + 0.1 * span);
            } else {
                v[i] = std::clamp(v[i] + uni(-0.02, 0.02) * span, d.min, d.max);
            }
            double sent = v[i];
            if (chance(0.002)) sent = std::nan("");
            zvh::pushValue(ev, static_cast<clap_id>(i), sent);
        }
        return ev;
    }
};

TEST_F(SoakThreads, RandomAutomationLayoutsFactorsAndStateLoads) {
    start(48000, 1024);
    const std::vector<float> phrase = zvtools::bassPhrase(48000, 8.0);
    std::atomic<bool> done{false};
    std::atomic<bool> quiet{false};  // a long silence runs: no automation, no state loads
    int bad = 0, swaps = 0, idles = 0, blocks = 0;
    std::string firstBad;

    std::thread audio([&] {
        Plugin* p = inst();
        Automation au;
        std::mt19937 rng(7);
        auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
        h.plugin->start_processing(h.plugin);
        size_t pos = 0;
        int64_t silence = 0;
        int lastOs = p->curOs.load();
        bool wasIdle = false;
        bool settle = false;  // the closing phase: quiet throughout
        std::vector<float> l, r;
        auto oneBlock = [&](uint32_t frames, const zvh::EventList& ev) {
            const uint32_t inCh = uni(0, 1) < 0.5 ? 1 : 2, outCh = uni(0, 1) < 0.5 ? 1 : 2;
            l.assign(frames, 0.0f);
            r.assign(frames, 0.0f);
            const double rightGain = uni(0, 1) < 0.5 ? 1.0 : 0.7;
            for (uint32_t i = 0; i < frames; ++i, ++pos) {
                const float s = silence > 0 ? 0.0f : phrase[pos % phrase.size()] * 2.0f;
                l[i] = s;
                r[i] = static_cast<float>(s * rightGain);
                if (silence > 0) --silence;
            }
            if (frames && !quiet.load() && uni(0, 1) < 0.02) {
                l[static_cast<size_t>(uni(0, frames))] = std::nanf("");
                r[static_cast<size_t>(uni(0, frames))] = uni(0, 1) < 0.5 ? INFINITY : -INFINITY;
            }
            if (silence == 0 && uni(0, 1) < 0.03) silence = static_cast<int64_t>(uni(0.3, 4.5) * 48000);
            // Any parameter change restarts the idle count: long silences run untouched.
            if (!settle) quiet.store(silence > 48000);
            Chans in{l};
            if (inCh == 2) in.push_back(r);
            const double before = p->outGainCur;
            const Chans out = run(in, outCh, ev);
            // The gain glides from where it stood (or from the target after a
            // restart) toward the target, and fades only lower it.
            const double bound = zv::kGuardLimit * std::max(before, p->outGain) * (1.0 + 1e-6);
            for (const auto& ch : out)
                for (float s : ch)
                    if (!std::isfinite(s) || std::fabs(s) > bound) {
                        if (!bad++) {
                            std::ostringstream o;
                            o << "block " << blocks << ": " << s << " against " << bound;
                            firstBad = o.str();
                        }
                    }
            if (p->curOs.load() != lastOs) {
                ++swaps;
                lastOs = p->curOs.load();
            }
            if (p->idle.load() && !wasIdle) ++idles;
            wasIdle = p->idle.load();
            ++blocks;
        };

        for (int b = 0; b < kBlocks; ++b) {
            uint32_t frames = static_cast<uint32_t>(uni(1, 4097));
            if (uni(0, 1) < 0.01) frames = 0;
            if (!quiet.load() && uni(0, 1) < 0.01) h.plugin->reset(h.plugin);
            if (b == kBlocks / 4 || b == kBlocks / 2) pause(0.25);  // the host stops for a while
            const zvh::EventList ev = au.next();
            oneBlock(frames, quiet.load() ? zvh::EventList{} : ev);
        }
        // Then, untouched by automation and state loads: a silence long
        // enough for idle, and a factor change that completes.
        silence = 3 * 48000;
        settle = true;
        quiet.store(true);
        while (silence > 0) oneBlock(2048, zvh::EventList{});
        const int want = p->curOs.load() == 4 ? 0 : 2;
        oneBlock(256, events({{P_OS, static_cast<double>(want)}}));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (p->curOs.load() != (want == 0 ? 1 : 4) && std::chrono::steady_clock::now() < end)
            oneBlock(256, zvh::EventList{});
        h.plugin->stop_processing(h.plugin);
        done.store(true);
        h.wake.notify_all();
    });

    // Main thread: callbacks, and now and then a random state.
    std::mt19937 rng(99);
    int loads = 0;
    auto next = std::chrono::steady_clock::now();
    while (!done.load()) {
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            h.wake.wait_for(lock, std::chrono::milliseconds(5));
        }
        zvh::pumpMain(h);
        if (quiet.load() || std::chrono::steady_clock::now() < next) continue;
        next += std::chrono::milliseconds(40);
        std::ostringstream s;
        for (int i = 0; i < N_PARAMS; ++i) {
            double v = 0;
            zvh::paramValue(h, static_cast<clap_id>(i), v);
            const ParamDesc& d = PD[i];
            if (i != P_OS || rng() % 4 == 0)
                v = std::uniform_real_distribution<double>(d.min - 1, d.max + 1)(rng);
            s << i << "=" << v << "\n";
        }
        s << "999=" << std::uniform_real_distribution<double>(-1, 2)(rng) << "\n";
        EXPECT_TRUE(zvh::loadState(h, s.str()));
        ++loads;
    }
    audio.join();
    zvh::pumpMain(h);

    EXPECT_EQ(bad, 0) << firstBad;
    EXPECT_GE(swaps, 1);
    EXPECT_GE(idles, 1);
    EXPECT_GT(loads, 0);
    EXPECT_EQ(inst()->retired.load(), nullptr);
    std::printf("soak: %d blocks, %d factor swaps, %d idle entries, %d state loads\n", blocks, swaps, idles, loads);
}

}  // namespace
