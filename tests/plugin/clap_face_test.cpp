// The shared object as a host sees it: entry, factory, descriptor, extension
// lookup, audio ports, configurable ports, latency and a new instance.

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "clap_fixture.h"

namespace {

using FaceTest = ClapTest;

// The entry must report CLAP 1.2.10 and the descriptor 1.2.2. desc must be the very descriptor
// that the factory hands out, not an equal copy.
TEST_F(FaceTest, EntryAndDescriptorAreExact) {
    EXPECT_EQ(h.entry->clap_version.major, 1u);
    EXPECT_EQ(h.entry->clap_version.minor, 2u);
    EXPECT_EQ(h.entry->clap_version.revision, 10u);
    ASSERT_EQ(h.factory->get_plugin_count(h.factory), 1u);
    const clap_plugin_descriptor* d = h.factory->get_plugin_descriptor(h.factory, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(h.plugin->desc, d);
    EXPECT_EQ(d->clap_version.major, 1u);
    EXPECT_EQ(d->clap_version.minor, 2u);
    EXPECT_EQ(d->clap_version.revision, 2u);
    EXPECT_STREQ(d->id, "com.vornhal.zv350vq");
    EXPECT_STREQ(d->name, "ZV 350VQ Bass Amp");
    EXPECT_STREQ(d->vendor, "Vornhal");
    EXPECT_STREQ(d->url, "");
    EXPECT_STREQ(d->manual_url, "");
    EXPECT_STREQ(d->support_url, "");
    EXPECT_STREQ(d->version, "1.11");
    ASSERT_NE(d->description, nullptr);
    // The description text is not pinned, only that it is one line of more than 20 characters.
    EXPECT_GT(std::strlen(d->description), 20u);
    EXPECT_EQ(std::strchr(d->description, '\n'), nullptr) << "one line";
    ASSERT_NE(d->features, nullptr);
    const char* want[] = {"audio-effect", "distortion", "stereo"};
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(d->features[i], want[i]);
    // features is a null-terminated array: exactly three entries, then nullptr.
    EXPECT_EQ(d->features[3], nullptr);
}

TEST_F(FaceTest, UnknownIdentifiersGiveNull) {
    EXPECT_EQ(h.factory->get_plugin_descriptor(h.factory, 1), nullptr);
    // The largest uint32 index is refused just as index 1 is; only index 0 exists.
    EXPECT_EQ(h.factory->get_plugin_descriptor(h.factory, 0xffffffffu), nullptr);
    // Factory ids must match exactly: a different suffix, an empty string or a change of case all
    // give null.
    for (const char* id : {"clap.plugin-factory.x", "clap.preset-discovery-factory/2", "", "CLAP.PLUGIN-FACTORY"})
        EXPECT_EQ(h.entry->get_factory(id), nullptr) << id;
    EXPECT_EQ(h.entry->get_factory("clap.plugin-factory"), h.factory);
    // Plugin ids must match exactly too, so a missing last character or a trailing space is
    // refused.
    for (const char* id : {"com.vornhal.zv350v", "com.vornhal.zv350vq ", "", "com.example.other"})
        EXPECT_EQ(h.factory->create_plugin(h.factory, &h.host, id), nullptr) << id;
}

TEST_F(FaceTest, ExtensionLookup) {
    const struct {
        const char* id;
        bool offered;
    } cases[] = {{"clap.gui", true},
                 {"clap.timer-support", true},
                 {"clap.latency", true},
                 {"clap.params", true},
                 {"clap.audio-ports", true},
                 {"clap.configurable-audio-ports/1", true},
                 {"clap.configurable-audio-ports.draft1", true},
                 {"clap.state", true},
                 {"clap.render", true},
                 {"clap.note-ports", false},
                 {"clap.audio-ports-config", false},
                 {"clap.state-context/2", false},
                 {"clap.params ", false},
                 {"", false}};
    // Lookup is by exact string: a trailing space or an unlisted id gives null. The /1 and draft
    // names of configurable ports are both offered.
    for (const auto& c : cases)
        EXPECT_EQ(h.plugin->get_extension(h.plugin, c.id) != nullptr, c.offered) << c.id;
    // Both configurable-port names lead to one table, so a host using either gets the same
    // functions.
    EXPECT_EQ(h.plugin->get_extension(h.plugin, "clap.configurable-audio-ports/1"),
              h.plugin->get_extension(h.plugin, "clap.configurable-audio-ports.draft1"));
    // The answer does not depend on the instance's state.
    ASSERT_TRUE(zvh::activate(h, 44100, 1, 512));
    // h.state was fetched before activation, so equality shows the pointer is unchanged by
    // activation.
    EXPECT_EQ(h.plugin->get_extension(h.plugin, "clap.state"), h.state);
}

TEST_F(FaceTest, NewInstancePortsAndLatency) {
    ASSERT_NE(h.ports, nullptr);
    ASSERT_NE(h.latency, nullptr);
    for (bool input : {true, false}) {
        EXPECT_EQ(h.ports->count(h.plugin, input), 1u);
        clap_audio_port_info info;
        // Filling with 0xAB first makes any byte that get leaves unwritten show up in the checks
        // below.
        std::memset(&info, 0xAB, sizeof info);
        ASSERT_TRUE(h.ports->get(h.plugin, 0, input, &info));
        EXPECT_EQ(info.id, 0u);
        EXPECT_STREQ(info.name, input ? "Input" : "Output");
        // The whole name field is cleared, not only up to the terminator.
        for (size_t k = std::strlen(info.name); k < sizeof info.name; ++k) ASSERT_EQ(info.name[k], 0);
        EXPECT_EQ(info.flags, uint32_t(CLAP_AUDIO_PORT_IS_MAIN));
        EXPECT_EQ(info.channel_count, 2u);
        EXPECT_STREQ(info.port_type, "stereo");
        // CLAP_INVALID_ID: the port pairs with no other port for in-place processing.
        EXPECT_EQ(info.in_place_pair, CLAP_INVALID_ID);
        // Each side has one port, so index 1 is out of range on either side.
        EXPECT_FALSE(h.ports->get(h.plugin, 1, input, &info));
    }
    // A new, never-activated instance already reports 31 samples of latency and lists 23
    // parameters.
    EXPECT_EQ(h.latency->get(h.plugin), 31u);
    EXPECT_EQ(zvh::paramInfos(h).size(), 23u);
}

TEST_F(FaceTest, ConfigurablePorts) {
    using Req = clap_audio_port_configuration_request;
    struct Case {
        const char* what;
        std::vector<Req> reqs;
        bool ok;
        uint32_t in, out;  // reported channel counts afterwards
    };
    // Requests read {is_input, port_index, channel_count, port_type, port_details}. The cases
    // accept port 0 with one or two channels and a type that is null or matches the count. The
    // three-channel case shows that one bad request rejects the whole list and leaves both sides
    // stereo.
    const Case cases[] = {
        {"mono input", {{true, 0, 1, "mono", nullptr}}, true, 1, 2},
        {"mono output", {{false, 0, 1, "mono", nullptr}}, true, 2, 1},
        {"null types", {{true, 0, 1, nullptr, nullptr}, {false, 0, 2, nullptr, nullptr}}, true, 1, 2},
        {"last request wins", {{true, 0, 1, "mono", nullptr}, {true, 0, 2, "stereo", nullptr}}, true, 2, 2},
        {"empty list", {}, true, 2, 2},
        {"second has three channels", {{true, 0, 1, "mono", nullptr}, {false, 0, 3, nullptr, nullptr}}, false, 2, 2},
        {"port 1", {{true, 1, 1, "mono", nullptr}}, false, 2, 2},
        {"two channels typed mono", {{true, 0, 2, "mono", nullptr}}, false, 2, 2},
        {"one channel typed stereo", {{false, 0, 1, "stereo", nullptr}}, false, 2, 2},
        {"no channels", {{false, 0, 0, nullptr, nullptr}}, false, 2, 2},
        {"surround", {{false, 0, 2, "surround", nullptr}}, false, 2, 2},
    };
    ASSERT_NE(h.cap, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from stereo on both sides.
        const Req reset[2] = {{true, 0, 2, "stereo", nullptr}, {false, 0, 2, "stereo", nullptr}};
        ASSERT_TRUE(h.cap->apply_configuration(h.plugin, reset, 2));
        const auto n = static_cast<uint32_t>(c.reqs.size());
        // can_apply_configuration is asked first and must give the same answer as
        // apply_configuration, with no effect of its own on the result.
        EXPECT_EQ(h.cap->can_apply_configuration(h.plugin, c.reqs.data(), n), c.ok);
        EXPECT_EQ(h.cap->apply_configuration(h.plugin, c.reqs.data(), n), c.ok);
        EXPECT_EQ(zvh::portChannels(h, true), c.in);
        EXPECT_EQ(zvh::portChannels(h, false), c.out);
        for (bool input : {true, false}) {
            clap_audio_port_info info{};
            ASSERT_TRUE(h.ports->get(h.plugin, 0, input, &info));
            // The reported type follows the channel count, also after requests that gave no type.
            EXPECT_STREQ(info.port_type, info.channel_count == 1 ? "mono" : "stereo");
        }
    }
}

TEST_F(FaceTest, NewInstanceMembers) {
    const Plugin* p = inst();
    EXPECT_EQ(p->learnedPeak.load(), 0.0);
    EXPECT_FALSE(p->peakResetReq.load());
    EXPECT_EQ(p->retired.load(), nullptr);
    EXPECT_EQ(p->staged, nullptr);
    // OR-ing the four fade counters checks that all of them are zero in one comparison.
    EXPECT_EQ(p->fadeLen | p->fadePos | p->fadeDir | p->fadeHold, 0);
    for (double a : p->applied) EXPECT_EQ(a, 0.0);
    EXPECT_FALSE(p->switchFade);
    EXPECT_EQ(p->inChannels.load(), 2);
    EXPECT_EQ(p->outChannels.load(), 2);
    EXPECT_EQ(&p->clap, h.plugin);
    // clap is a member of the record, and its plugin_data points back at the record.
    EXPECT_EQ(p->clap.plugin_data, p);
    EXPECT_EQ(p->host, &h.host);
    EXPECT_EQ(p->sampleRate, 48000.0);
    // Before activation no amplifier exists in either slot.
    EXPECT_EQ(p->amp[0], nullptr);
    EXPECT_EQ(p->amp[1], nullptr);
    for (int i = 0; i < N_PARAMS; ++i) EXPECT_EQ(p->params[i].load(), PD[i].def) << i;
    EXPECT_TRUE(p->dirty.load());
    EXPECT_EQ(p->cpuLoad.load(), 0.0);
    for (const auto& m : p->meters) EXPECT_EQ(m.load(), 0.0);
    EXPECT_EQ(p->meterCount, 0);
    EXPECT_TRUE(p->bufL.empty());
    EXPECT_TRUE(p->bufR.empty());
    EXPECT_EQ(p->outGain, 1.0);
    EXPECT_EQ(p->outGainCur, -1.0);
    EXPECT_TRUE(p->outSame);
    EXPECT_TRUE(p->amp1Stale);
    for (const LatencyRing& r : p->ring) {
        EXPECT_EQ(r.pos, 0);
        for (float s : r.buf) EXPECT_EQ(s, 0.0f);
    }
    EXPECT_EQ(p->silentSamples, 0);
    EXPECT_FALSE(p->idle.load());
    EXPECT_EQ(p->curOs.load(), 1);
    EXPECT_EQ(p->pending.load(), nullptr);
    EXPECT_FALSE(p->worker.joinable());
    EXPECT_FALSE(p->workerBusy.load());
    EXPECT_FALSE(p->mainRequested.load());
    EXPECT_FALSE(p->active.load());
    EXPECT_TRUE(p->resetPending.load());
    EXPECT_EQ(p->lastProcessEnd, 0);
    EXPECT_EQ(p->protoAmp, nullptr);
    EXPECT_EQ(p->gui, nullptr);
    EXPECT_EQ(p->display, nullptr);
    // timerId starts at 0xffffffff, the value of CLAP_INVALID_ID.
    EXPECT_EQ(p->timerId, 0xffffffffu);
    EXPECT_TRUE(p->guiEvents.empty());
    EXPECT_EQ(p->gestureParam, -1);
    EXPECT_EQ(p->guiW, 1400.0);
    EXPECT_EQ(p->guiH, 0.0);
    EXPECT_TRUE(p->statusTail.empty());
    EXPECT_EQ(p->statusTicks, 0);
    EXPECT_TRUE(p->status.empty());
    EXPECT_EQ(p->plotCore, nullptr);
    EXPECT_EQ(p->plotCoreRate, 0.0);
    EXPECT_FALSE(p->plotThread.joinable());
    EXPECT_FALSE(p->plotRunning.load() || p->plotReady.load() || p->plotCancel.load() || p->workerCancel.load());
    EXPECT_EQ(p->plotCoreNew, nullptr);
    EXPECT_EQ(p->plotCoreNewRate, 0.0);
}

TEST_F(FaceTest, ActivationCycles) {
    // Two rates on one instance check that a deactivated instance activates again at another rate.
    for (double rate : {44100.0, 96000.0}) {
        ASSERT_TRUE(zvh::activate(h, rate, 1, 100));
        EXPECT_TRUE(inst()->active.load());
        EXPECT_EQ(inst()->sampleRate, rate);
        // The buffers are 16 samples longer than the maximum block of 100 passed to activate.
        EXPECT_EQ(inst()->bufL.size(), 116u);
        EXPECT_EQ(inst()->bufR.size(), 116u);
        EXPECT_EQ(inst()->curOs.load(), 2);  // the default oversampling parameter asks for 2x
        EXPECT_TRUE(inst()->resetPending.load());
        zvh::deactivate(h);
        EXPECT_FALSE(inst()->active.load());
    }
}

// start_processing and reset make the next block restart from the prototype.
TEST_F(FaceTest, StartAndResetRaiseResetPending) {
    ASSERT_TRUE(zvh::activate(h, 48000, 1, 64));
    // The flag is lowered by hand before each call, so only the call itself can raise it again.
    inst()->resetPending.store(false);
    EXPECT_TRUE(h.plugin->start_processing(h.plugin));
    EXPECT_TRUE(inst()->resetPending.load());
    h.plugin->stop_processing(h.plugin);
    inst()->resetPending.store(false);
    h.plugin->reset(h.plugin);
    EXPECT_TRUE(inst()->resetPending.load());
}

// Before activation every output channel is zeroed, in whichever sample
// size the port has, and the events of the block still count.
TEST_F(FaceTest, ProcessBeforeActivationWritesZeros) {
    std::vector<float> l(64, 0.5f), r(64, -0.5f), o32(64, 9.0f);
    std::vector<double> o64a(64, 9.0), o64b(64, 9.0);
    float* in32[2] = {l.data(), r.data()};
    float* out32[1] = {o32.data()};
    double* out64[2] = {o64a.data(), o64b.data()};
    // The input is 32-bit. Output port 0 is one 32-bit channel and port 1 two 64-bit channels, all
    // filled with 9 so that any untouched sample would show.
    clap_audio_buffer in{in32, nullptr, 2, 0, 0};
    clap_audio_buffer out[2] = {{out32, nullptr, 1, 0, 0}, {nullptr, out64, 2, 0, 0}};
    zvh::EventList ev;
    // Parameter 1 is set to 2.5 only through this block's input events; value(1) below shows that
    // the event was applied even without audio work.
    zvh::pushValue(ev, 1, 2.5);
    const clap_input_events il = zvh::inputList(ev);
    const clap_output_events ol = zvh::outputList(h);
    clap_process pr{};
    pr.frames_count = 64;
    pr.audio_inputs = &in;
    pr.audio_outputs = out;
    pr.audio_inputs_count = 1;
    pr.audio_outputs_count = 2;
    pr.in_events = &il;
    pr.out_events = &ol;
    EXPECT_EQ(h.plugin->process(h.plugin, &pr), CLAP_PROCESS_CONTINUE);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(o32[i] == 0.0f && o64a[i] == 0.0 && o64b[i] == 0.0) << i;
    EXPECT_EQ(value(1), 2.5);
    // lastProcessEnd is set even by a block processed while inactive.
    EXPECT_GT(inst()->lastProcessEnd, 0);
}

// Only clap_entry leaves the shared object: none of the project's symbols.
TEST(SharedObject, ExportsOnlyClapEntry) {
    // nm -D --defined-only lists the dynamic symbols that the object defines, one per line as
    // address, type letter and name.
    FILE* f = popen("nm -D --defined-only '" ZV_CLAP_PATH "'", "r");
    ASSERT_NE(f, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        std::istringstream s(line);
        std::string addr, type, name;
        s >> addr >> type >> name;
        // Lines without a third field leave name empty and are skipped. A version suffix after @
        // is cut, so versioned names compare by their base name.
        if (!name.empty()) names.insert(name.substr(0, name.find('@')));
    }
    // pclose returns nm's exit status, so a failed run fails here rather than passing on empty
    // output.
    ASSERT_EQ(pclose(f), 0);
    EXPECT_EQ(names.count("clap_entry"), 1u);
    // Linker-made markers, and the VST3 entry points that the wrapper kit adds.
    const std::set<std::string> allowed = {"clap_entry", "_init",          "_fini",      "_edata",    "_end",
                                           "__bss_start", "GetPluginFactory", "ModuleEntry", "ModuleExit"};
    // Any exported name outside the allowed set fails, each reported by name.
    for (const std::string& n : names) EXPECT_EQ(allowed.count(n), 1u) << "exported: " << n;
}

}  // namespace
