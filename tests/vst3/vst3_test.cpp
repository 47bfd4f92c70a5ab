// The plug-in through its VST3 face: the bundle loaded by a host made of the
// SDK's hosting classes, compared with the CLAP face of the same binary.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "clap_host.h"
#include "exit_probe.h"
#include "vst3_host.h"
#include "xserver.h"

namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// The module stays mapped until the process ends, as it does in most DAWs, so
// that the leak check of a sanitizer build can name the frames it reports.
struct KeepModule : ::testing::Environment {
    void SetUp() override { dlopen(ZV_VST3_SO, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE); }
};
::testing::Environment* const g_keep = ::testing::AddGlobalTestEnvironment(new KeepModule);

std::string utf8(const String128 s) {
    std::string out;
    for (int i = 0; i < 128 && s[i]; ++i) out += static_cast<char>(s[i] < 128 ? s[i] : '?');
    return out;
}

struct Vst3Face : ::testing::Test {
    v3::Plug p;
    zvh::Host clap;  // the CLAP face of the same shared object

    void SetUp() override {
        ASSERT_TRUE(p.load(ZV_VST3_BUNDLE)) << p.error;
        ASSERT_TRUE(zvh::open(clap, ZV_VST3_SO)) << clap.error;
        ASSERT_TRUE(zvh::create(clap)) << clap.error;
    }
    void TearDown() override {
        zvh::close(clap);
        p.unload();
    }
};

// The factory and class information come from the CLAP descriptor (the
// exports are checked by the vst3_exports test).
TEST_F(Vst3Face, FactoryShowsTheDescriptor) {
    const clap_plugin_descriptor* d = clap.factory->get_plugin_descriptor(clap.factory, 0);
    ASSERT_NE(d, nullptr);
    const VST3::Hosting::PluginFactory& f = p.module->getFactory();
    const VST3::Hosting::FactoryInfo fi = f.info();
    EXPECT_EQ(fi.vendor(), d->vendor);
    EXPECT_EQ(fi.email(), "");
    EXPECT_EQ(fi.url(), "");
    int effects = 0;
    for (const VST3::Hosting::ClassInfo& ci : f.classInfos()) {
        if (ci.category() != kVstAudioEffectClass) continue;
        ++effects;
        EXPECT_EQ(ci.name(), d->name);
        EXPECT_EQ(ci.vendor(), d->vendor);
        EXPECT_EQ(ci.version(), d->version);
        EXPECT_EQ(ci.subCategoriesString(), "Fx|Distortion");
    }
    EXPECT_EQ(effects, 1);
}

// 23 parameters with the CLAP face's names, ranges, steps and value texts;
// latency 31; stereo accepted, other layouts refused.
TEST_F(Vst3Face, ParametersLatencyAndBuses) {
    ASSERT_EQ(p.ctrl->getParameterCount(), 23);
    ASSERT_EQ(clap.params->count(clap.plugin), 23u);
    for (int32 i = 0; i < 23; ++i) {
        SCOPED_TRACE(i);
        ParameterInfo vi{};
        ASSERT_EQ(p.ctrl->getParameterInfo(i, vi), kResultOk);
        clap_param_info ci{};
        ASSERT_TRUE(clap.params->get_info(clap.plugin, static_cast<uint32_t>(i), &ci));
        EXPECT_EQ(vi.id, ci.id);
        EXPECT_EQ(utf8(vi.title), ci.name);
        const bool stepped = (ci.flags & CLAP_PARAM_IS_STEPPED) != 0;
        EXPECT_EQ(vi.stepCount, stepped ? static_cast<int32>(std::lround(ci.max_value - ci.min_value)) : 0);
        EXPECT_NEAR(vi.defaultNormalizedValue, (ci.default_value - ci.min_value) / (ci.max_value - ci.min_value), 1e-12);
        if (stepped) EXPECT_TRUE(vi.flags & ParameterInfo::kIsList) << "stepped parameters show as lists";
        // Value texts: the ends and the middle of the range.
        for (const double n : {0.0, 0.5, 1.0}) {
            String128 vt{};
            ASSERT_EQ(p.ctrl->getParamStringByValue(vi.id, n, vt), kResultOk);
            double plain = ci.min_value + n * (ci.max_value - ci.min_value);
            if (stepped) plain = std::round(plain);
            char ct[256] = {};
            ASSERT_TRUE(clap.params->value_to_text(clap.plugin, ci.id, plain, ct, sizeof ct));
            EXPECT_EQ(utf8(vt), ct) << n;
        }
    }

    SpeakerArrangement surround = SpeakerArr::k51;
    EXPECT_NE(p.proc->setBusArrangements(&surround, 1, &surround, 1), kResultTrue);
    ASSERT_TRUE(p.start(48000, 256, 2));
    EXPECT_EQ(p.proc->getLatencySamples(), 31u);
    // A 110 Hz tone comes out, finite and not silent.
    std::vector<float> in(512), out;
    double peak = 0;
    for (int b = 0; b < 40; ++b) {
        for (int i = 0; i < 256; ++i) in[i] = in[256 + i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 110 * (b * 256 + i) / 48000.0));
        ASSERT_TRUE(p.process(in, out, 256));
        for (float v : out) {
            ASSERT_TRUE(std::isfinite(v));
            peak = std::max(peak, std::fabs(static_cast<double>(v)));
        }
    }
    EXPECT_GT(peak, 0.01);
    p.stop();
}

// A state saved by the VST3 host is the CLAP state text, and loads back into
// either face: a second VST3 instance and the CLAP instance save it again
// unchanged.
TEST_F(Vst3Face, StateIsTheClapTextAndLoadsIntoEitherFace) {
    ASSERT_TRUE(p.start(48000, 64, 2));
    std::vector<float> in(128, 0.0f), out;
    // Bass (parameter 9) to 0.7 of its travel, oversampling lever to 4x.
    ASSERT_TRUE(p.process(in, out, 64, {{9, 0.7}, {18, 1.0}}));
    p.stop();
    const std::string s = p.saveState();
    ASSERT_FALSE(s.empty());
    EXPECT_NE(s.find("\n9=7\n"), std::string::npos) << s;
    EXPECT_NE(s.find("\n18=2\n"), std::string::npos) << s;

    ASSERT_TRUE(zvh::loadState(clap, s));
    std::string fromClap;
    ASSERT_TRUE(zvh::saveState(clap, fromClap));
    EXPECT_EQ(fromClap, s);

    v3::Plug q;
    ASSERT_TRUE(q.load(ZV_VST3_BUNDLE)) << q.error;
    ASSERT_TRUE(q.loadState(fromClap));
    EXPECT_EQ(q.saveState(), s);
    EXPECT_NEAR(q.ctrl->getParamNormalized(9), 0.7, 1e-12);
    EXPECT_NEAR(q.ctrl->getParamNormalized(18), 1.0, 1e-12);
    q.unload();
}

// ---------------------------------------------------------------------------
// The editor in the VST3 host, under the tests' own X server.

// Processes a quiet tone on a thread of its own, block after block, as a
// DAW's audio thread does while a project is open.
struct Audio {
    v3::Plug& p;
    std::atomic<bool> run{true};
    std::atomic<long> blocks{0};
    std::atomic<int> changeId{-1};  // a host-side change for the next block
    std::atomic<double> changeValue{0};
    std::thread t;
    explicit Audio(v3::Plug& plug) : p(plug) {
        t = std::thread([this] {
            std::vector<float> in(256), out;
            long n = 0;
            while (run.load()) {
                for (int i = 0; i < 128; ++i)
                    in[i] = in[128 + i] = static_cast<float>(0.2 * std::sin(0.01 * static_cast<double>(n * 128 + i)));
                std::vector<std::pair<ParamID, ParamValue>> changes;
                const int id = changeId.exchange(-1);
                if (id >= 0) changes.emplace_back(static_cast<ParamID>(id), changeValue.load());
                if (!p.process(in, out, 128, changes)) break;
                blocks.store(++n);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~Audio() { stop(); }
    void stop() {
        run = false;
        if (t.joinable()) t.join();
    }
};

struct Vst3Editor : Vst3Face {
    v3::View v;
    void SetUp() override {
        const std::string why = xtest::startServer();
        ASSERT_EQ(why, "") << why;
        Vst3Face::SetUp();
    }
    void TearDown() override {
        v.close();
        Vst3Face::TearDown();
    }

    // Window pixels of a point given in lower-strip units.
    std::pair<int, int> strip(double x, double y) const {
        const double w = v.rect.getWidth();
        return {static_cast<int>(std::lround(x * w / 1200)), static_cast<int>(std::lround(260 * w / 1800 + y * w / 1200))};
    }
    void send(int type, std::pair<int, int> at, long mask) {
        const Window w = v.child();
        ASSERT_NE(w, 0u);
        XEvent ev{};
        ev.type = type;
        if (type == MotionNotify) {
            ev.xmotion.window = w;
            ev.xmotion.x = at.first;
            ev.xmotion.y = at.second;
            ev.xmotion.same_screen = True;
        } else {
            ev.xbutton.window = w;
            ev.xbutton.x = at.first;
            ev.xbutton.y = at.second;
            ev.xbutton.button = Button1;
            ev.xbutton.same_screen = True;
        }
        ASSERT_TRUE(XSendEvent(v.dpy, w, False, mask, &ev));
        XSync(v.dpy, False);
    }
    // Pixels of a strip-unit box that differ between two pictures.
    long changed(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int w, double x0, double y0, double x1,
                 double y1) const {
        const auto [px0, py0] = strip(x0, y0);
        const auto [px1, py1] = strip(x1, y1);
        long n = 0;
        for (int y = py0; y < py1; ++y)
            for (int x = px0; x < px1; ++x)
                if (a[static_cast<size_t>(y * w + x)] != b[static_cast<size_t>(y * w + x)]) ++n;
        return n;
    }
    // Serves the run loop until pred holds or the time is up.
    template <class F>
    bool serveUntil(F pred, int ms = 20000) {
        const int64_t end = v3::nowMs() + ms;
        while (!pred()) {
            if (v3::nowMs() > end) return false;
            v.loop.run(30);
        }
        return true;
    }
    long editsOf(char kind, ParamID id) const {
        return std::count_if(p.handler.edits.begin(), p.handler.edits.end(),
                             [&](const v3::Edit& e) { return e.kind == kind && e.id == id; });
    }
};

// The editor opens embedded, paints, and its timer runs: the status line and
// the response plot fill in after the first paint. A lever click and a knob
// drag sent as X events reach the host as begin/perform/end edits and change
// the values the host reads. It closes and opens again.
TEST_F(Vst3Editor, OpensPaintsTakesInputAndCloses) {
    ASSERT_TRUE(p.start(48000, 128, 2));
    Audio audio(p);
    ASSERT_TRUE(v.open(p)) << v.error;
    EXPECT_GT(v.rect.getWidth(), 600);
    int w = 0, h = 0;
    const std::vector<uint32_t> first = v.pixels(w, h);
    ASSERT_FALSE(first.empty());
    EXPECT_GT(std::count_if(first.begin(), first.end(), [](uint32_t c) { return c != 0; }), w * h / 2)
        << "the editor painted at once";
    std::vector<uint32_t> now;
    // Status line (right half of the strip's top line) and plot area.
    EXPECT_TRUE(serveUntil([&] {
        now = v.pixels(w, h);
        return changed(first, now, w, 600, 8, 1190, 26) > 50 && changed(first, now, w, 70, 190, 1180, 405) > 500;
    })) << "the status line and the plot never appeared: the editor's timer does not run";
    EXPECT_GT(v.loop.timerFires, 0);

    const std::string before = p.saveState();
    const double lever0 = p.ctrl->getParamNormalized(16);
    const double out0 = p.ctrl->getParamNormalized(19);
    send(ButtonPress, strip(72, 88), ButtonPressMask);
    send(ButtonRelease, strip(72, 88), ButtonReleaseMask);
    send(ButtonPress, strip(1130, 72), ButtonPressMask);
    send(MotionNotify, strip(1130, 52), PointerMotionMask);
    send(ButtonRelease, strip(1130, 52), ButtonReleaseMask);
    EXPECT_TRUE(serveUntil([&] { return editsOf('e', 16) > 0 && editsOf('e', 19) > 0; }, 5000));
    for (const ParamID id : {16u, 19u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(editsOf('b', id), 1);
        EXPECT_GE(editsOf('p', id), 1);
        EXPECT_EQ(editsOf('e', id), 1);
        // Begin comes first and end last for each parameter.
        long firstB = -1, lastE = -1;
        for (size_t i = 0; i < p.handler.edits.size(); ++i) {
            const v3::Edit& e = p.handler.edits[i];
            if (e.id != id) continue;
            if (e.kind == 'b' && firstB < 0) firstB = static_cast<long>(i);
            if (e.kind == 'e') lastE = static_cast<long>(i);
        }
        EXPECT_LT(firstB, lastE);
    }
    // The values the host keeps are those of the last perform edit; the
    // plug-in's own values moved with them.
    auto performed = [&](ParamID id) {
        double last = -1;
        for (const v3::Edit& e : p.handler.edits)
            if (e.kind == 'p' && e.id == id) last = e.value;
        return last;
    };
    EXPECT_NE(performed(16), lever0);
    EXPECT_GT(performed(19), out0);
    const std::string after = p.saveState();
    EXPECT_NE(after.find("\n16=" + std::to_string(static_cast<int>(std::lround(performed(16)))) + "\n"), std::string::npos)
        << after;
    EXPECT_NE(after, before);

    // A host-side change (Volume to its end, through the audio thread) shows
    // on the panel's Volume knob.
    std::vector<uint32_t> knobBefore = v.pixels(w, h);
    audio.changeValue = 1.0;
    audio.changeId = 1;
    const double e1 = v.rect.getWidth() / 1800.0;
    auto knobChanged = [&](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
        long n = 0;
        for (int y = static_cast<int>(70 * e1); y < static_cast<int>(166 * e1); ++y)
            for (int x = static_cast<int>(242 * e1); x < static_cast<int>(338 * e1); ++x)
                if (a[static_cast<size_t>(y * w + x)] != b[static_cast<size_t>(y * w + x)]) ++n;
        return n;
    };
    EXPECT_TRUE(serveUntil([&] { return knobChanged(knobBefore, v.pixels(w, h)) > 50; }, 5000))
        << "a host-side change did not show in the editor";
    v.close();
    ASSERT_TRUE(v.open(p)) << v.error;
    EXPECT_TRUE(serveUntil([&] { return v.loop.timerFires > 3; }, 5000));
    v.close();
    audio.stop();
    EXPECT_GT(audio.blocks.load(), 10);
    p.stop();
}

// Closing the editor while the audio thread processes, several times.
TEST_F(Vst3Editor, ClosesWhileAudioRuns) {
    ASSERT_TRUE(p.start(48000, 128, 2));
    Audio audio(p);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(v.open(p)) << v.error;
        v.loop.run(300);
        v.close();
    }
    audio.stop();
    EXPECT_GT(audio.blocks.load(), 10);
    p.stop();
}

// ---------------------------------------------------------------------------
// Teardown at process exit: an instance that the host destroys from a static
// destructor or an atexit handler, or never, with its editor open, must not
// crash the host as it exits.

TEST(Vst3Exit, InstanceOutlivingTheRuntimeDoesNotCrash) { expectCleanExits(ZV_EXIT_PROBE, "vst3", ZV_VST3_BUNDLE); }

}  // namespace
