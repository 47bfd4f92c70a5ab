// The processing chain through the built plug-in: latency, fades, output
// level, channel plans, buffers, restarts, idle, input reference.

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#include "phrase.h"
#include "process_rig.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> slice(const std::vector<float>& v, size_t from, size_t n) {
    return std::vector<float>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

// At 1x the output is the amplifier's, 31 samples late; at 2x and 4x the
// amplifier's own filters carry that delay and the plug-in adds none. The
// meters published after 0.1 s are the amplifier's peaks in their units.
TEST_F(ProcessTest, OutputIsTheAmplifierDelayedTo31Samples) {
    struct Case {
        double osParam;
        int os;
        size_t delay;
    };
    for (const Case c : {Case{0, 1, 31}, Case{1, 2, 0}, Case{2, 4, 0}}) {
        SCOPED_TRACE(c.os);
        start(48000, 256, {{P_OS, c.osParam}});
        EXPECT_EQ(h.latency->get(h.plugin), 31u);
        EXPECT_EQ(inst()->curOs.load(), c.os);
        RefChan ref;
        ref.init(48000, c.os, false);
        AutoRef scale;
        const std::vector<float> phrase = zvtools::bassPhrase(48000, 0.15);
        std::vector<float> got, want;
        int published = 0;
        const size_t block = 256, blocks = phrase.size() / block;
        for (size_t b = 0; b < blocks; ++b) {
            const std::vector<float> x = slice(phrase, b * block, block);
            const std::vector<float> y = runMono(x);
            got.insert(got.end(), y.begin(), y.end());
            std::vector<float> s = x;
            scale.apply(s);
            ref.run(s.data(), s.size());
            want.insert(want.end(), s.begin(), s.end());
            if (inst()->meterCount == 0) {
                // Published: the peaks since the last publication, in their units.
                zv::Amp& a = ref.amp;
                const double expect[5] = {a.peakInput / 13.5, a.peakEq / 13.5, a.peakBoost / 6.0,
                                          a.peak300 * a.peak300 / 8.0, a.peak100 * a.peak100 / 16.0};
                for (int m = 0; m < 5; ++m) EXPECT_EQ(inst()->meters[m].load(), expect[m]) << m;
                EXPECT_GT(expect[0], 0.0);
                a.peakInput = a.peakEq = a.peakBoost = a.peak300 = a.peak100 = 0.0;
                ++published;
            }
        }
        EXPECT_GE(published, 1);
        EXPECT_DOUBLE_EQ(inst()->learnedPeak.load(), scale.peak);
        size_t nonzero = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const float w = i < c.delay ? 0.0f : want[i - c.delay];
            ASSERT_EQ(got[i], w) << i;
            nonzero += w != 0.0f;
        }
        EXPECT_GT(nonzero, got.size() / 2);
        EXPECT_GT(inst()->cpuLoad.load(), 0.0);
        zvh::deactivate(h);
    }
}

// Fades and glides at 48 kHz against the amplifier run directly: the
// expected gain per sample from the change on comes from the raised-cosine
// and one-pole closed forms.
TEST_F(ProcessTest, SwitchFadesSpeakerAndOutputLevel) {
    const auto fadeOut = [](int j) { return 0.5 + 0.5 * std::cos(kPi * j / 144.0); };
    const auto fadeIn = [](int j) { return 0.5 - 0.5 * std::cos(kPi * j / 192.0); };
    // 144 samples fade-out, 31 muted (the split and 30 held), 192 fade-in from 0.
    const auto switchGain = [&](int j) {
        if (j < 144) return fadeOut(j);
        if (j < 175) return 0.0;
        if (j < 367) return fadeIn(j - 175);
        return 1.0;
    };
    zv::Setting loCut;
    loCut.loCut = true;
    zv::Setting both = loCut;
    both.midContour = true;
    struct Change {
        size_t block;  // blocks after the first changed one
        clap_id param;
        double value;
    };
    struct Case {
        const char* name;
        std::vector<Change> changes;
        int refAt;  // sample (from the first change) where the reference changes
        std::function<void(RefChan&)> refChange;
        std::function<double(int)> gain;
    };
    const Case cases[] = {
        {"lo cut", {{0, P_LOCUT, 1}}, 144, [&](RefChan& r) { r.setSwitches(loCut); }, switchGain},
        {"two switches in one fade-out",
         {{0, P_LOCUT, 1}, {1, P_CONTOUR, 1}},
         144,
         [&](RefChan& r) { r.setSwitches(both); },
         switchGain},
        {"speaker", {{0, P_SPEAKER, 1}}, 0, [](RefChan& r) { r.amp.speaker = true; }, [](int) { return 1.0; }},
        {"output level -20 dB",
         {{0, P_OUTDB, -20}},
         0,
         [](RefChan&) {},
         [](int j) { return 0.1 + 0.9 * std::exp(-(j + 1) / 960.0); }},  // 20 ms at 48 kHz
    };
    const size_t block = 64, before = 8, after = 12;
    const std::vector<float> x = sine((before + after) * block, 0.3, 110.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(48000, block, {{P_REF, 1}});
        RefChan ref;
        ref.init(48000, 2, false);
        std::vector<float> got;
        for (size_t b = 0; b < before + after; ++b) {
            zvh::EventList ev;
            for (const Change& ch : c.changes)
                if (b == before + ch.block) zvh::pushValue(ev, ch.param, ch.value);
            const std::vector<float> y = runMono(slice(x, b * block, block), ev);
            got.insert(got.end(), y.begin(), y.end());
        }
        std::vector<float> want = x;
        const size_t at = before * block + static_cast<size_t>(c.refAt);
        ref.run(want.data(), at);
        c.refChange(ref);
        ref.run(want.data() + at, want.size() - at);
        for (size_t i = 0; i < got.size(); ++i) {
            const int j = static_cast<int>(i) - static_cast<int>(before * block);
            const double g = j < 0 ? 1.0 : c.gain(j);
            const double expect = want[i] * g;
            ASSERT_NEAR(got[i], expect, 1e-6 * std::fabs(want[i]) + 1e-30) << i;
            if (g == 0.0) {
                ASSERT_EQ(got[i], 0.0f) << i;
            }
        }
        EXPECT_EQ(inst()->fadeDir, 0);
        EXPECT_FALSE(inst()->switchFade);
        for (const Change& ch : c.changes) EXPECT_EQ(inst()->applied[ch.param], ch.value);
        zvh::deactivate(h);
    }
}

// A restart applies everything at once: knobs without a glide, switches,
// level, and the speaker and direct-out crossfades at their ends.
TEST_F(ProcessTest, RestartAppliesTheParametersAtOnce) {
    zv::Setting s;
    s.volume = 0.7;
    s.bass = 0.2;
    s.loCut = true;
    s.taper = 2;
    struct Case {
        double speaker, direct;
    };
    for (const Case c : {Case{1, 0}, Case{0, 1}}) {
        start(48000, 64,
              {{P_REF, 1}, {P_VOLUME, 7}, {P_BASS, 2}, {P_LOCUT, 1}, {P_TAP, 2}, {P_LEVEL, 5000}, {P_PWR, 0},
               {P_SPEAKER, c.speaker}, {P_DIR, c.direct}});
        RefChan ref;
        ref.init(48000, 2, false, 5000, s, {c.speaker > 0.5, false, c.direct > 0.5});
        const std::vector<float> x = sine(256, 0.5, 60.0);
        EXPECT_EQ(runMono(x), ref.run(x));
        zvh::deactivate(h);
    }
}

// The switch parameters fade; speaker, oversampling, output, input
// reference, the knobs and the level act without a fade.
TEST_F(ProcessTest, WhichChangesFade) {
    start(48000, 64, {{P_REF, 1}});
    const std::vector<float> x = sine(64, 0.3, 100.0);
    runMono(x);
    for (int i = 0; i < N_PARAMS; ++i) {
        SCOPED_TRACE(PD[i].name);
        const double v = PD[i].def == PD[i].max ? PD[i].min : PD[i].max;
        runMono(x, events({{static_cast<clap_id>(i), v}}));
        const bool faded = PD[i].valueNames && i != P_SPEAKER && i != P_OS && i != P_DIR && i != P_REF;
        EXPECT_EQ(inst()->switchFade, faded);
        EXPECT_EQ(inst()->applied[i] == v, !faded);
        // Back to the default, and past every fade.
        runMono(x, events({{static_cast<clap_id>(i), PD[i].def}}));
        for (int b = 0; b < 12; ++b) runMono(x);
        ASSERT_EQ(inst()->fadeDir, 0);
        ASSERT_FALSE(inst()->switchFade);
    }
}

// Channel plans at 1x: which amplifier runs and what reaches each output; a
// knob change reaches both amplifiers while both run, and the meters take
// the larger peak of the two.
TEST_F(ProcessTest, ChannelPlans) {
    const size_t block = 128;
    const size_t most = 140;
    const std::vector<float> a = sine(most * block, 0.5, 82.0);
    std::vector<float> b = a;
    for (float& s : b) s *= 0.99f;
    struct Case {
        const char* name;
        uint32_t inCh, outCh;
        size_t divergeFrom, divergeTo;  // blocks where the right input differs
        size_t blocks;
    };
    const Case cases[] = {
        {"mono in, stereo out", 1, 2, 0, 0, 40},
        {"stereo in, mono out", 2, 1, 0, 40, 40},
        {"identical stereo", 2, 2, 0, 0, 40},
        {"diverging, then equal again", 2, 2, 4, 50, most},  // longer than 0.1 s: meters of both
    };
    const size_t knobBlock = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(48000, block, {{P_REF, 1}, {P_OS, 0}});
        RefChan left, right;
        left.init(48000, 1, true);
        bool diverged = false;
        size_t rejoined = 0;
        int published = 0, publishedBoth = 0;
        for (size_t k = 0; k < c.blocks && !(rejoined && k > rejoined + 4); ++k) {
            const bool differ = c.inCh == 2 && k >= c.divergeFrom && k < c.divergeTo;
            const std::vector<float> l = slice(a, k * block, block);
            const std::vector<float> r = differ ? slice(b, k * block, block) : l;
            Chans in{l};
            if (c.inCh == 2) in.push_back(r);
            const Chans out = run(in, c.outCh, k == knobBlock ? events({{P_BASS, 8}}) : zvh::EventList{});
            const bool stereo = c.inCh == 2 && c.outCh == 2;
            // The plug-in copies the left channel, ring included, when the inputs start to differ.
            if (stereo && differ && !diverged) right = left;
            const bool both = stereo && (differ || (diverged && !rejoined));
            if (k == knobBlock) {
                left.amp.target.bass = 0.8;
                if (both) right.amp.target.bass = 0.8;
            }
            ASSERT_EQ(out[0], left.run(l)) << k;
            if (stereo && both) {
                diverged = true;
                ASSERT_EQ(out[1], right.run(r)) << k;
                if (differ) {
                    EXPECT_FALSE(inst()->outSame);
                } else {
                    // Equal inputs again: both run until their outputs agree within 1e-7.
                    float worst = 0.0f;
                    for (size_t i = 0; i < block; ++i) worst = std::max(worst, std::fabs(out[0][i] - out[1][i]));
                    ASSERT_EQ(inst()->outSame, worst <= 1e-7f) << k;
                    if (inst()->outSame) rejoined = k;
                }
            } else if (c.outCh == 2) {
                ASSERT_EQ(out[1], out[0]) << k;
                EXPECT_TRUE(inst()->outSame && inst()->amp1Stale) << k;
            }
            if (inst()->meterCount == 0) {
                // Published: the peaks since the last publication (the right
                // amplifier's only when it ran), which are then cleared.
                zv::Amp& x = left.amp;
                zv::Amp& y = right.amp;
                const double lm[5] = {x.peakInput / 13.5, x.peakEq / 13.5, x.peakBoost / 6.0,
                                      x.peak300 * x.peak300 / 8.0, x.peak100 * x.peak100 / 16.0};
                const double rm[5] = {y.peakInput / 13.5, y.peakEq / 13.5, y.peakBoost / 6.0,
                                      y.peak300 * y.peak300 / 8.0, y.peak100 * y.peak100 / 16.0};
                for (int m = 0; m < 5; ++m)
                    EXPECT_EQ(inst()->meters[m].load(), both ? std::max(lm[m], rm[m]) : lm[m]) << k << " " << m;
                x.peakInput = x.peakEq = x.peakBoost = x.peak300 = x.peak100 = 0.0;
                if (both) y.peakInput = y.peakEq = y.peakBoost = y.peak300 = y.peak100 = 0.0;
                ++published;
                publishedBoth += both;
            }
        }
        EXPECT_GE(published, 1);
        if (c.divergeTo > c.divergeFrom && c.outCh == 2) {
            EXPECT_TRUE(diverged);
            EXPECT_GE(publishedBoth, 1);
            EXPECT_GT(rejoined, c.divergeTo);
            EXPECT_TRUE(inst()->outSame && inst()->amp1Stale);
        }
        zvh::deactivate(h);
    }
}

// 64-bit buffers are converted in and out; a block longer than announced
// reallocates the work buffers and is processed whole.
TEST_F(ProcessTest, WideBuffersAndLongBlocks) {
    start(48000, 64, {{P_REF, 1}});
    RefChan ref;
    ref.init(48000, 2, false);
    for (size_t n : {size_t(64), size_t(1000)}) {
        std::vector<double> in(n), o0(n, 9.0), o1(n, 9.0);
        for (size_t i = 0; i < n; ++i) in[i] = 0.3 * std::sin(0.02 * static_cast<double>(i)) + 1e-12;
        double* ip[1] = {in.data()};
        double* op[2] = {o0.data(), o1.data()};
        clap_audio_buffer ib{nullptr, ip, 1, 0, 0};
        clap_audio_buffer ob{nullptr, op, 2, 0, 0};
        clap_process pr{};
        pr.frames_count = static_cast<uint32_t>(n);
        pr.audio_inputs = &ib;
        pr.audio_outputs = &ob;
        pr.audio_inputs_count = 1;
        pr.audio_outputs_count = 1;
        EXPECT_EQ(h.plugin->process(h.plugin, &pr), CLAP_PROCESS_CONTINUE);
        std::vector<float> want(n);
        for (size_t i = 0; i < n; ++i) want[i] = static_cast<float>(in[i]);
        ref.run(want.data(), n);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(o0[i], static_cast<double>(want[i])) << i;
            ASSERT_EQ(o1[i], o0[i]) << i;
        }
    }
    EXPECT_EQ(inst()->bufL.size(), 1016u);
    EXPECT_EQ(inst()->bufR.size(), 1016u);
}

// A block of 0 frames takes the events and touches nothing else.
TEST_F(ProcessTest, EmptyBlockTakesOnlyEvents) {
    start(48000, 64);
    {
        std::lock_guard<std::mutex> lock(inst()->guiEvMutex);
        inst()->guiEvents.push_back({5, 2.0, 0});
    }
    float l = 3.0f, o = 4.0f;
    float* ip[1] = {&l};
    float* op[1] = {&o};
    const zvh::EventList ev = events({{P_VOLUME, 7.0}});
    EXPECT_EQ(zvh::process(h, ip, 1, op, 1, 0, ev, 0), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(o, 4.0f);
    EXPECT_EQ(value(P_VOLUME), 7.0);
    EXPECT_TRUE(inst()->dirty.load());
    EXPECT_TRUE(inst()->resetPending.load());
    EXPECT_EQ(inst()->outGainCur, -1.0);
    EXPECT_TRUE(inst()->guiEvents.empty());
    ASSERT_EQ(h.out.events.size(), 1u);
    EXPECT_EQ(zvh::at(h.out, 0)->type, CLAP_EVENT_PARAM_VALUE);
}

// An exception inside a block (here from the host's event list) gives one
// silent block; the state stays and the next block runs normally.
TEST_F(ProcessTest, ExceptionGivesOneSilentBlock) {
    start(48000, 64, {{P_REF, 1}});
    RefChan ref;
    ref.init(48000, 2, false);
    const std::vector<float> x = sine(64, 0.4, 100.0);
    clap_input_events bad{nullptr, [](const clap_input_events*) -> uint32_t { throw std::runtime_error("host"); },
                          [](const clap_input_events*, uint32_t) -> const clap_event_header* { return nullptr; }};
    std::vector<float> l = x, o(64, 5.0f);
    const float* ip[1] = {l.data()};
    float* op[1] = {o.data()};
    clap_audio_buffer ib{const_cast<float**>(ip), nullptr, 1, 0, 0};
    clap_audio_buffer ob{op, nullptr, 1, 0, 0};
    clap_process pr{};
    pr.frames_count = 64;
    pr.audio_inputs = &ib;
    pr.audio_outputs = &ob;
    pr.audio_inputs_count = 1;
    pr.audio_outputs_count = 1;
    pr.in_events = &bad;
    EXPECT_EQ(h.plugin->process(h.plugin, &pr), CLAP_PROCESS_CONTINUE);
    for (float s : o) ASSERT_EQ(s, 0.0f);
    EXPECT_GT(inst()->lastProcessEnd, 0);
    EXPECT_EQ(runMono(x), ref.run(x));
}

// Gap rule: a pause longer than max(3 blocks, 0.2 s) restarts from the
// prototype with the output gain at its target at once; a glide in progress
// shows whether it happened.
TEST_F(ProcessTest, PauseRestartsTheAmplifier) {
    struct Case {
        uint32_t frames;
        double pause;  // seconds
        bool restart;
    };
    for (const bool steadyTime : {true, false}) {
        for (const Case c : {Case{256, 0.25, true}, Case{256, 0.15, false}, Case{16384, 0.5, false},
                             Case{16384, 1.1, true}}) {
            SCOPED_TRACE(steadyTime ? "host steady time" : "wall clock");
            SCOPED_TRACE(c.frames);
            SCOPED_TRACE(c.pause);
            withSteadyTime = steadyTime;
            start(48000, 256, {{P_OS, 0}});
            const std::vector<float> x = sine(c.frames, 0.3, 90.0);
            runMono(x);
            runMono(x, events({{P_OUTDB, -20}}));
            EXPECT_NE(inst()->outGainCur, inst()->outGain);
            pause(c.pause);
            const std::vector<float> y = runMono(x);
            EXPECT_EQ(inst()->outGainCur == inst()->outGain, c.restart);
            if (c.restart) {
                // The ring starts empty again: 31 silent samples at 1x.
                for (int i = 0; i < 31; ++i) ASSERT_EQ(y[i], 0.0f) << i;
            } else {
                EXPECT_NE(y[0], 0.0f);
            }
            zvh::deactivate(h);
        }
    }
}

// What a host's pause is, by render mode. In real time a pause on the clock
// is a gap whatever the steady time does (frozen, as hosts that count only
// processed frames keep it, advancing, or absent): the note played before
// does not come back after it. Offline, blocks far apart on the clock are no
// gap; only a steady time that skips frames is, and one that goes back
// tells nothing.
TEST_F(ProcessTest, PausesByRenderMode) {
    enum Steady { Advances, Frozen, Absent, Skips, GoesBack };
    const char* const steadyName[] = {"advances", "frozen", "absent", "skips frames", "goes back"};
    struct Case {
        bool offline;
        Steady steady;
        double seconds;  // on the clock
        bool restart;
    };
    const Case cases[] = {{false, Advances, 3.0, true}, {false, Frozen, 3.0, true},  {false, Absent, 3.0, true},
                          {false, Frozen, 0.1, false},  {true, Frozen, 3.0, false},  {true, Frozen, 0.0, false},
                          {true, Absent, 3.0, false},   {true, Skips, 3.0, true},    {true, GoesBack, 3.0, false}};
    const std::vector<float> note = sine(512, 0.5, 55.0), quiet(512, 0.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.offline ? "offline" : "real time") << ", steady time "
                                          << steadyName[c.steady] << ", " << c.seconds << " s");
        withSteadyTime = c.steady != Absent;
        steady = 1000;
        start(48000, 512, {{P_REF, 1}});
        setOffline(c.offline);
        RefChan played, fresh;
        played.init(48000, 2, false);
        fresh.init(48000, 2, false);
        for (int b = 0; b < 4; ++b) ASSERT_EQ(runMono(note), played.run(note)) << b;
        pause(c.seconds, c.steady == Advances);
        if (c.steady == Skips) steady += 48000;
        if (c.steady == GoesBack) steady = 100;
        const std::vector<float> tail = played.run(quiet);
        ASSERT_GT(*std::max_element(tail.begin(), tail.end()), 1e-3f);  // the note rings on
        EXPECT_EQ(runMono(quiet), c.restart ? fresh.run(quiet) : tail);
        zvh::deactivate(h);
        setOffline(false);
    }
}

// A steady time at the end of the 64-bit range, and then going back, in
// both render modes: no overflow, no restart.
TEST_F(ProcessTest, SteadyTimeAtTheEndOfItsRange) {
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "real time");
        start(48000, 64, {{P_REF, 1}});
        setOffline(offline);
        RefChan ref;
        ref.init(48000, 2, false);
        const std::vector<float> x = sine(64, 0.4, 100.0);
        for (const int64_t at : {std::numeric_limits<int64_t>::max() - 10, std::numeric_limits<int64_t>::max() - 10,
                                 std::numeric_limits<int64_t>::max(), int64_t{0}}) {
            SCOPED_TRACE(at);
            steady = at;
            ASSERT_EQ(runMono(x), ref.run(x));
        }
        zvh::deactivate(h);
        setOffline(false);
    }
}

// The render extension takes the two modes and refuses any other; the
// plug-in can render offline.
TEST_F(ProcessTest, RenderModes) {
    ASSERT_NE(h.render, nullptr);
    EXPECT_FALSE(h.render->has_hard_realtime_requirement(h.plugin));
    EXPECT_FALSE(inst()->offline.load());
    EXPECT_TRUE(h.render->set(h.plugin, CLAP_RENDER_OFFLINE));
    EXPECT_TRUE(inst()->offline.load());
    EXPECT_FALSE(h.render->set(h.plugin, 2));
    EXPECT_FALSE(h.render->set(h.plugin, -1));
    EXPECT_TRUE(inst()->offline.load());
    EXPECT_TRUE(h.render->set(h.plugin, CLAP_RENDER_REALTIME));
    EXPECT_FALSE(inst()->offline.load());
}

// 2 s of silence in and out: idle, figures at 0, outputs zero, no restart
// after a pause; a sample of 1e-6 wakes the plug-in in that same block.
TEST_F(ProcessTest, IdleAfterTwoSecondsOfSilence) {
    const uint32_t block = 480;
    for (const float wake : {1e-6f, std::nextafter(1e-6f, 0.0f)}) {
        SCOPED_TRACE(wake);
        start(48000, block, {{P_OS, 0}});
        runMono(sine(block, 0.5, 70.0));
        const std::vector<float> quiet(block, 0.0f);
        int blocks = 1;
        int64_t counted = 0;
        while (!inst()->idle.load() && blocks < 1000) {
            // Silent samples count only while the output is below 3e-4 too.
            float outPeak = 0.0f;
            for (float s : runMono(quiet)) outPeak = std::max(outPeak, std::fabs(s));
            counted = outPeak < 3e-4f ? counted + block : 0;
            if (!inst()->idle.load()) {
                ASSERT_EQ(inst()->silentSamples, counted) << blocks;
            }
            ++blocks;
        }
        ASSERT_TRUE(inst()->idle.load());
        EXPECT_EQ(counted, 96000);
        EXPECT_GT((blocks - 1) * block, 96000u);  // the tail of the note kept the count at 0 first
        EXPECT_EQ(inst()->cpuLoad.load(), 0.0);
        for (const auto& m : inst()->meters) EXPECT_EQ(m.load(), 0.0);
        pause(1.0);  // a pause while idle is no gap
        for (float s : runMono(quiet)) ASSERT_EQ(s, 0.0f);
        EXPECT_FALSE(inst()->resetPending.load());
        std::vector<float> x = quiet;
        x[300] = wake;
        const Chans out = run(Chans{x, x}, 2);
        const bool woke = wake >= 1e-6f;
        EXPECT_EQ(!inst()->idle.load(), woke);
        EXPECT_EQ(inst()->cpuLoad.load() > 0.0, woke);
        if (!woke) {
            for (const auto& ch : out)
                for (float s : ch) ASSERT_EQ(s, 0.0f);
        }
        zvh::deactivate(h);
    }
}

// Automatic input reference: each sample divided by the loudest magnitude
// so far; the fixed reference passes the input unscaled.
TEST_F(ProcessTest, InputReference) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        double ref;      // parameter 22
        double before;   // learned peak before the block
        bool resetPeak;  // the editor asked to restart it
        std::vector<float> in, scaled;
        double peak;  // learned afterwards
    };
    const Case cases[] = {
        {"fresh", 0, 0, false, {0.5f, 0.25f, 0.1f}, {1.0f, 0.5f, 0.2f}, 0.5},
        {"quiet start", 0, 0, false, {0.001f, 0.005f, 0.02f, 0.01f}, {0.1f, 0.5f, 1.0f, 0.5f}, 0.02f},
        {"at most 1000", 0, 0, false, {2000.0f, 500.0f}, {2.0f, 0.5f}, 1000},
        {"not finite", 0, 0.25, false, {nan, inf, -inf, 0.5f}, {0, 0, 0, 1.0f}, 0.5},
        {"learned before", 0, 0.8, false, {0.4f}, {0.5f}, 0.8},
        {"peak reset", 0, 0.8, true, {0.4f}, {1.0f}, 0.4f},
        {"fixed", 1, 0.8, false, {0.5f, 2.0f}, {0.5f, 2.0f}, 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(48000, 64, {{P_REF, c.ref}});
        inst()->learnedPeak.store(c.before);
        inst()->peakResetReq.store(c.resetPeak);
        RefChan ref;
        ref.init(48000, 2, false);
        std::vector<float> x(64, 0.0f);
        std::copy(c.in.begin(), c.in.end(), x.begin());
        std::vector<float> want = x;
        if (c.ref < 0.5) {
            AutoRef scale{c.resetPeak ? 0.0 : c.before};
            scale.apply(want);
        }
        for (size_t i = 0; i < c.scaled.size(); ++i)
            if (std::isfinite(want[i])) {
                EXPECT_NEAR(want[i], c.scaled[i], 1e-6) << i;
            }
        const std::vector<float> y = runMono(x);
        ref.run(want.data(), want.size());
        EXPECT_EQ(y, want);
        for (float s : y) ASSERT_TRUE(std::isfinite(s));
        EXPECT_DOUBLE_EQ(inst()->learnedPeak.load(), c.peak);
        EXPECT_FALSE(inst()->peakResetReq.load() && c.ref < 0.5);
        zvh::deactivate(h);
    }
}

// In stereo the louder channel sets the learned peak and both are scaled.
TEST_F(ProcessTest, StereoReferenceTakesTheLouderChannel) {
    start(48000, 64);
    std::vector<float> l(64, 0.0f), r(64, 0.0f);
    l[0] = 0.2f;
    r[0] = -0.8f;
    l[1] = 0.5f;
    const Chans out = run(Chans{l, r}, 2);
    EXPECT_EQ(inst()->learnedPeak.load(), static_cast<double>(0.8f));
    // The right amplifier starts as a copy of the (fresh) left one.
    RefChan left, right;
    left.init(48000, 2, false);
    right.init(48000, 2, false);
    for (auto* x : {&l, &r})
        for (float& s : *x) s = static_cast<float>(s * (1.0 / static_cast<double>(0.8f)));
    EXPECT_EQ(out[0], left.run(l));
    EXPECT_EQ(out[1], right.run(r));
}

// In stereo a sample whose left or right value is not finite is not learned
// at all; otherwise the louder channel counts.
TEST_F(ProcessTest, StereoReferenceSkipsSamplesWithANonFiniteChannel) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> l, r;
        float peak;
    };
    const Case cases[] = {
        {"louder right", {0.2f, 0.1f}, {-0.6f, 0.3f}, 0.6f},
        {"left infinite", {inf, 0.3f}, {0.5f, 0.1f}, 0.3f},
        {"right not a number", {0.4f, 0.2f}, {nan, -0.1f}, 0.2f},
        {"left minus infinity", {-inf, 0.05f}, {0.9f, 0.07f}, 0.07f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(48000, 64);
        std::vector<float> l(64, 0.0f), r(64, 0.0f);
        std::copy(c.l.begin(), c.l.end(), l.begin());
        std::copy(c.r.begin(), c.r.end(), r.begin());
        const Chans out = run(Chans{l, r}, 2);
        EXPECT_EQ(inst()->learnedPeak.load(), static_cast<double>(c.peak));
        for (const auto& ch : out)
            for (float s : ch) ASSERT_TRUE(std::isfinite(s));
        zvh::deactivate(h);
    }
}

// While a build is in flight silence does not count towards idle, so the
// pair's fade-out and swap can still run; once it is over, 2 s of silence
// count from zero.
TEST_F(ProcessTest, NoIdleWhileABuildIsInFlight) {
    const uint32_t block = 480;
    start(48000, block, {{P_OS, 0}});
    runMono(sine(block, 0.5, 70.0));
    const std::vector<float> quiet(block, 0.0f);
    inst()->workerBusy.store(true);  // as from pl_main until the pair is taken
    for (int b = 0; b < 250; ++b) {
        runMono(quiet);
        ASSERT_FALSE(inst()->idle.load()) << b;
        ASSERT_EQ(inst()->silentSamples, 0) << b;
    }
    inst()->workerBusy.store(false);
    int blocks = 0;
    while (!inst()->idle.load() && blocks < 1000) {
        runMono(quiet);
        ++blocks;
    }
    EXPECT_EQ(blocks, 200);  // 96000 samples at 48 kHz
}

// A switch change is applied at once, without a fade, while another fade
// runs and while idle.
TEST_F(ProcessTest, SwitchChangeWithoutAFade) {
    struct Case {
        const char* name;
        bool idle;  // reach idle first; else be inside a switch fade-in
    };
    const uint32_t block = 64;
    for (const Case c : {Case{"fade-in running", false}, Case{"idle", true}}) {
        SCOPED_TRACE(c.name);
        start(48000, block, {{P_REF, 1}, {P_OS, 0}});
        const std::vector<float> x = sine(block, 0.3, 100.0), quiet(block, 0.0f);
        runMono(x);
        if (c.idle) {
            for (int b = 0; b < 6000 && !inst()->idle.load(); ++b) runMono(quiet);
            ASSERT_TRUE(inst()->idle.load());
        } else {
            runMono(x, events({{P_CONTOUR, 1}}));
            for (int b = 0; b < 10 && !(inst()->fadeDir == 1 && inst()->fadeHold == 0); ++b) runMono(x);
            ASSERT_EQ(inst()->fadeDir, 1);
            ASSERT_LT(inst()->fadePos, inst()->fadeLen);
        }
        runMono(c.idle ? quiet : x, events({{P_LOCUT, 1}}));
        EXPECT_FALSE(inst()->switchFade);
        EXPECT_EQ(inst()->applied[P_LOCUT], 1.0);
        EXPECT_TRUE(inst()->amp[0]->core.setting.loCut);
        zvh::deactivate(h);
    }
}

}  // namespace

// The output's constant mask is written on every block: cleared for audio,
// set on every channel for silence, whatever the host left in it.
TEST_F(ProcessTest, ConstantMaskIsWrittenEveryBlock) {
    std::vector<float> inL = sine(256, 0.3, 90.0), inR = inL, outL(256), outR(256);
    const float* ip[2] = {inL.data(), inR.data()};
    float* op[2] = {outL.data(), outR.data()};
    auto block = [&](uint64_t leftOver) {
        clap_audio_buffer ib{}, ob{};
        ib.data32 = const_cast<float**>(ip);
        ib.channel_count = 2;
        ob.data32 = op;
        ob.channel_count = 2;
        ob.constant_mask = leftOver;
        const zvh::EventList none;
        const clap_input_events il = zvh::inputList(none);
        const clap_output_events ol = zvh::outputList(h);
        clap_process pr{};
        pr.steady_time = steady;
        pr.frames_count = 256;
        pr.audio_inputs = &ib;
        pr.audio_outputs = &ob;
        pr.audio_inputs_count = pr.audio_outputs_count = 1;
        pr.in_events = &il;
        pr.out_events = &ol;
        h.plugin->process(h.plugin, &pr);
        steady += 256;
        return ob.constant_mask;
    };
    EXPECT_EQ(block(0), 3u);  // not active: silence
    start(48000, 256);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(block(~uint64_t{0}), 0u) << b;
}
