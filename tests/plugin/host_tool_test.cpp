// The command-line host and its library: rendering sound files through the
// shared object, and the tool's own commands.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "clap_fixture.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/zvhost-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const char* name) const { return (path / name).string(); }
};

std::vector<float> tone(size_t frames, uint32_t channels) {
    std::vector<float> v(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) v[i * channels + c] = 0.5f * float(std::sin(0.01 * i * (c + 1)));
    return v;
}

using HostTest = ClapTest;

TEST_F(HostTest, RenderDeliversEventsAndKeepsTheLength) {
    const std::vector<float> in = tone(1000, 2);
    zvh::EventList sets;
    zvh::pushValue(sets, 1, 7.5);
    zvh::pushValue(sets, 19, 99);
    std::vector<float> out;
    uint32_t outCh = 0;
    ASSERT_TRUE(zvh::render(h, 44100, 64, in, 2, out, outCh, sets)) << h.error;
    EXPECT_EQ(outCh, 2u);
    ASSERT_EQ(out.size(), 2000u);
    for (float s : out) ASSERT_TRUE(std::isfinite(s));
    EXPECT_EQ(value(1), 7.5);
    EXPECT_EQ(value(19), 24.0);
    EXPECT_FALSE(h.active);
    EXPECT_FALSE(inst()->active.load());
    EXPECT_EQ(inst()->sampleRate, 44100.0);
}

TEST_F(HostTest, MonoRenderThroughConfiguredPorts) {
    const clap_audio_port_configuration_request req[2] = {{true, 0, 1, "mono", nullptr},
                                                          {false, 0, 1, "mono", nullptr}};
    ASSERT_TRUE(h.cap->apply_configuration(h.plugin, req, 2));
    std::vector<float> out;
    uint32_t outCh = 0;
    ASSERT_TRUE(zvh::render(h, 48000, 100, tone(250, 1), 1, out, outCh, zvh::EventList{}));
    EXPECT_EQ(outCh, 1u);
    EXPECT_EQ(out.size(), 250u);
}

TEST(HostFiles, WavRoundTrip) {
    TempDir dir;
    const std::vector<float> data = tone(300, 2);
    std::string err;
    ASSERT_TRUE(zvh::writeAudio(dir / "a.wav", data, 2, 44100, err)) << err;
    std::vector<float> back;
    uint32_t ch = 0;
    double rate = 0;
    ASSERT_TRUE(zvh::readAudio(dir / "a.wav", back, ch, rate, err)) << err;
    EXPECT_EQ(ch, 2u);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(back, data);
    EXPECT_FALSE(zvh::readAudio(dir / "missing.wav", back, ch, rate, err));
}

std::string run(const std::string& args, int& rc) {
    const std::string cmd = std::string("'") + ZV_HOST_EXE + "' '" + ZV_CLAP_PATH + "' " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    rc = f ? pclose(f) : -1;
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(HostTool, InfoListsWhatThePlugInOffers) {
    int rc = 0;
    const std::string out = run("--info", rc);
    EXPECT_EQ(rc, 0) << out;
    for (const char* want :
         {"name: ZV 350VQ Bass Amp", "vendor: Vornhal", "version: 1.11", "features: audio-effect distortion stereo",
          "clap.configurable-audio-ports/1", "clap.state", "input port 0: id 0 \"Input\", 2 channel(s), type stereo",
          "latency: 31 samples", "parameters: 23", "18 \"Oversampling (distortion)\"",
          "values: 0=\"1x\" 1=\"2x\" 2=\"4x\"", "texts: min \"1 mV (-60.8 dBu)\""})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

TEST(HostTool, SetSaveLoadRender) {
    TempDir dir;
    int rc = 0;
    std::string out = run("--set Volume=7.5 --set 18=4x --set 'instrument level=250' --save " + dir / "s.txt", rc);
    ASSERT_EQ(rc, 0) << out;
    const std::string state = slurp(dir / "s.txt");
    EXPECT_NE(state.find("\n1=7.5\n"), std::string::npos) << state;
    EXPECT_NE(state.find("\n17=250\n"), std::string::npos) << state;
    EXPECT_NE(state.find("\n18=2\n"), std::string::npos) << state;

    out = run("--load " + dir / "s.txt" + " --info", rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("value 7.5 (7.5)"), std::string::npos) << out;

    std::string err;
    ASSERT_TRUE(zvh::writeAudio(dir / "in.wav", tone(777, 1), 1, 32000, err)) << err;
    out = run("--render " + dir / "in.wav" + " " + dir / "out.wav" + " --block 100 --stereo", rc);
    ASSERT_EQ(rc, 0) << out;
    std::vector<float> rendered;
    uint32_t ch = 0;
    double rate = 0;
    ASSERT_TRUE(zvh::readAudio(dir / "out.wav", rendered, ch, rate, err)) << err;
    EXPECT_EQ(ch, 2u);
    EXPECT_EQ(rate, 32000.0);
    EXPECT_EQ(rendered.size(), 777u * 2);

    out = run("--set Nothing=1", rc);
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("no such parameter"), std::string::npos) << out;
}

}  // namespace
