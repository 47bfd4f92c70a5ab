// The command-line host and its library: rendering sound files through the
// shared object, and the tool run as a user runs it (exit status, messages,
// output file).

#include <pty.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "clap_fixture.h"

namespace {

namespace fs = std::filesystem;

// Makes a fresh private directory under /tmp for one test and deletes it with everything in it
// when the object goes out of scope; operator/ joins a name onto it and returns a plain string for
// the host calls and the audio helpers.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/zvhost-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const char* name) const { return (path / name).string(); }
};

// Builds interleaved frames, where channel c is a sine stepping 0.01*(c+1) radians per frame. For
// example tone(1000, 2) gives 2000 samples, and v[2*i+1] = 0.5*sin(0.02*i), so the second channel
// runs at twice the first's frequency.
std::vector<float> tone(size_t frames, uint32_t channels, float amp = 0.5f) {
    std::vector<float> v(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) v[i * channels + c] = amp * float(std::sin(0.01 * i * (c + 1)));
    return v;
}

// Callers pass libsndfile SF_FORMAT codes in format, as the cut-short test does; the default 0
// goes through to writeAudio unchanged. The ASSERT only leaves this helper, so the calling test
// goes on after a failed write and its later checks report the damage.
void writeWav(const std::string& path, const std::vector<float>& data, uint32_t channels, double rate,
              int format = 0) {
    std::string err;
    ASSERT_TRUE(zvh::writeAudio(path, data, channels, rate, err, format)) << err;
}

struct Audio {
    std::vector<float> data;
    uint32_t channels = 0;
    double rate = 0;
};

// Uses EXPECT rather than ASSERT so that a failed read is recorded and the caller still gets an
// Audio back, possibly empty, to compare against.
Audio readWav(const std::string& path) {
    Audio a;
    std::string err;
    EXPECT_TRUE(zvh::readAudio(path, a.data, a.channels, a.rate, err)) << err;
    return a;
}

using HostTest = ClapTest;

// Sends two parameter values through the event list and renders 1000 stereo frames in blocks of
// 64, checking the length, the latency, the progress reports and the instance's state afterwards.
TEST_F(HostTest, RenderDeliversEventsAndKeepsTheLength) {
    const std::vector<float> in = tone(1000, 2);
    zvh::EventList sets;
    zvh::pushValue(sets, 1, 7.5);
    zvh::pushValue(sets, 19, 99);
    zvh::RenderSetup setup;
    setup.rate = 44100;
    setup.block = 64;
    size_t calls = 0, last = 0;
    setup.progress = [&](size_t done, size_t total) {
        ++calls;
        // The total runs 31 frames past the input, which is the reported latency, yet the returned
        // audio keeps the input's 1000 frames.
        EXPECT_EQ(total, 1000u + 31);
        last = done;
    };
    zvh::RenderResult out;
    ASSERT_TRUE(zvh::render(h, setup, in, 2, sets, out)) << h.error;
    EXPECT_EQ(out.channels, 2u);
    EXPECT_EQ(out.latency, 31u);
    ASSERT_EQ(out.audio.size(), 2000u);
    for (float s : out.audio) ASSERT_TRUE(std::isfinite(s));
    EXPECT_GE(calls, 1u);
    EXPECT_EQ(last, 1031u);
    EXPECT_EQ(value(1), 7.5);
    // The 99 sent for parameter 19 comes back as 24, so the value is clamped on the way in.
    EXPECT_EQ(value(19), 24.0);
    // Render leaves both the host handle and the plug-in instance deactivated, with the sample
    // rate from the setup applied.
    EXPECT_FALSE(h.active);
    EXPECT_FALSE(inst()->active.load());
    EXPECT_EQ(inst()->sampleRate, 44100.0);
}

// The host renders offline and says so: a render far slower than real time
// (a second on the plug-in's clock between any two reads of it) comes out as
// the same render at full speed, with no restart on the way, and the
// plug-in is back in real time afterwards.
TEST_F(HostTest, RenderIsOfflineSoSlowBlocksAreNoGap) {
    // A reference clock that jumps a full second on each read makes every block look far slower
    // than real time; the offline flag must keep that from changing the output.
    const std::vector<float> in = tone(4000, 2);
    zvh::EventList sets;
    zvh::pushValue(sets, P_REF, 1);
    zvh::RenderSetup setup;
    setup.block = 64;
    bool offline = false;
    // The flag is latched with || because progress is sampled many times and only one sighting
    // during the render is needed.
    setup.progress = [&](size_t, size_t) { offline = offline || inst()->offline.load(); };
    zvh::RenderResult fast, slow;
    ASSERT_TRUE(zvh::render(h, setup, in, 2, sets, fast)) << h.error;
    EXPECT_TRUE(offline);
    // Offline mode is turned off again once render returns.
    EXPECT_FALSE(inst()->offline.load());
    useTestClock();
    // fetch_add returns the value before the addition, so successive reads are 0, 1e9, 2e9 ns and
    // so on past the test clock's start.
    inst()->clock = [] { return testClockNs.fetch_add(1'000'000'000); };
    ASSERT_TRUE(zvh::render(h, setup, in, 2, sets, slow)) << h.error;
    // Bit-identical audio shows that the slow clock caused no restart or gap.
    EXPECT_EQ(slow.audio, fast.audio);
    EXPECT_FALSE(inst()->offline.load());
}

// Each CLAP request is {is_input, port_index, channel_count, port_type, port_details}, so this
// asks for one mono input and one mono output on port 0 before rendering.
TEST_F(HostTest, MonoRenderThroughConfiguredPorts) {
    const clap_audio_port_configuration_request req[2] = {{true, 0, 1, "mono", nullptr},
                                                          {false, 0, 1, "mono", nullptr}};
    ASSERT_TRUE(h.cap->apply_configuration(h.plugin, req, 2));
    zvh::RenderSetup setup;
    setup.block = 100;
    zvh::RenderResult out;
    // 250 frames in blocks of 100 means a short last block of 50, which still has to come out at
    // the input's length.
    ASSERT_TRUE(zvh::render(h, setup, tone(250, 1), 1, zvh::EventList{}, out));
    EXPECT_EQ(out.channels, 1u);
    EXPECT_EQ(out.audio.size(), 250u);
}

// Exact equality only holds if the default write keeps 32-bit floats unchanged; a missing file has
// to make readAudio return false rather than succeed with empty data.
TEST(HostFiles, WavRoundTrip) {
    TempDir dir;
    const std::vector<float> data = tone(300, 2);
    writeWav(dir / "a.wav", data, 2, 44100);
    const Audio back = readWav(dir / "a.wav");
    EXPECT_EQ(back.channels, 2u);
    EXPECT_EQ(back.rate, 44100.0);
    EXPECT_EQ(back.data, data);
    std::vector<float> v;
    uint32_t ch = 0;
    double rate = 0;
    std::string err;
    EXPECT_FALSE(zvh::readAudio(dir / "missing.wav", v, ch, rate, err));
}

// ---------------------------------------------------------------------------
// The binary

struct HostRun {
    // rc stays -1 when popen itself fails, which no run of the tool can produce.
    int rc = -1;
    std::string out, err;
};

// Reads a whole file as bytes; a file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs the host with the built plug-in (unless plugin is false) and args as a
// shell would split them, in cwd if given; standard output and standard error
// apart.
HostRun host(const std::string& args, bool plugin = true, const std::string& cwd = "") {
    // Standard error goes to a file in a temporary directory so that standard output can be read
    // through the pipe and the two are kept apart.
    TempDir tmp;
    const std::string errFile = tmp / "stderr";
    // The executable, the plug-in and cwd are each wrapped in single quotes, while args is spliced
    // in bare so that the shell splits it and callers quote their own parts.
    const std::string cmd = (cwd.empty() ? "" : "cd '" + cwd + "' && ") + "'" + ZV_HOST_EXE + "' " +
                            (plugin ? std::string("'") + ZV_CLAP_PATH + "' " : "") + args + " 2>'" + errFile + "'";
    HostRun r;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    const int status = pclose(f);
    // A death by signal is mapped to 128 plus the signal number, as shells report it; a
    // segmentation fault (signal 11) gives 139, which no expected status equals.
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The stderr file is only read after pclose, once the child has exited and finished writing
    // it.
    r.err = slurp(errFile);
    return r;
}

// Substring test used for every check on messages, so expected texts can be a prefix or a fragment
// of a line.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Renders dir/in into dir/out with extra options; the status must be 0.
HostRun renderOk(const TempDir& dir, const char* in, const char* out, const std::string& extra = "") {
    const HostRun r = host("--render " + dir / in + " " + dir / out + " " + extra);
    EXPECT_EQ(r.rc, 0) << in << " -> " << out << " " << extra << "\n" << r.err;
    return r;
}

// Each wanted line must appear somewhere in standard output; the order is not checked.
TEST(HostTool, InfoListsWhatThePlugInOffers) {
    const HostRun r = host("--info");
    EXPECT_EQ(r.rc, 0) << r.err;
    for (const char* want :
         {"name: ZV 350VQ Bass Amp", "vendor: Vornhal", "version: 1.11", "features: audio-effect distortion stereo",
          "clap.configurable-audio-ports/1", "clap.state", "input port 0: id 0 \"Input\", 2 channel(s), type stereo",
          "latency: 31 samples", "parameters: 23", "18 \"Oversampling (distortion)\"",
          "values: 0=\"1x\" 1=\"2x\" 2=\"4x\"", "texts: min \"1 mV (-60.8 dBu)\""})
        EXPECT_TRUE(has(r.out, want)) << want << "\n" << r.out;
}

// Help and version work without a plug-in, and -h works after one; nothing may go to standard
// error.
TEST(HostTool, HelpAndVersionGoToStandardOutput) {
    struct Case {
        const char* args;
        bool plugin;
        const char* want;
    } cases[] = {{"--help", false, "usage: zv-clap-host PLUGIN.clap [options]"},
                 {"-h", true, "--render IN OUT"},
                 {"--version", false, "zv-clap-host 1.11"}};
    for (const Case& c : cases) {
        const HostRun r = host(c.args, c.plugin);
        EXPECT_EQ(r.rc, 0) << c.args;
        EXPECT_TRUE(has(r.out, c.want)) << c.args << "\n" << r.out;
        EXPECT_EQ(r.err, "") << c.args;
    }
}

// Every refusal: a message on standard error, a non-zero status, no crash and
// no output file.
TEST(HostTool, BadCommandLinesAndFilesAreRefused) {
    // Builds the inputs each refusal needs: a 6-channel file, a 2 MHz file, a hard link and a
    // symlink to the input, a directory, and a symlink to /dev/full so that writes fail with no
    // space left.
    TempDir d;
    const std::string D = d.path.string();
    writeWav(d / "in.wav", tone(500, 1), 1, 48000);
    writeWav(d / "six.wav", tone(100, 6), 6, 48000);
    writeWav(d / "fast.wav", tone(100, 1), 1, 2000000);
    fs::create_hard_link(d / "in.wav", d / "hard.wav");
    fs::create_symlink(d / "in.wav", d / "sym.wav");
    fs::create_directory(d / "dir");
    fs::create_symlink("/dev/full", d / "full.wav");
    // Kept to prove afterwards that none of the refused overwrites changed the input's bytes.
    const std::string inBytes = slurp(d / "in.wav");
    struct Case {
        std::string args;
        int rc;
        const char* message;
        // Rows with plugin false give their own first argument where the plug-in path would be, to
        // test loading of that argument itself.
        bool plugin = true;  // the built plug-in comes first
    } cases[] = {
        {"/nonexistent/x.clap", 1, "zv-clap-host: /nonexistent/x.clap: cannot open shared object file", false},
        {D + "/dir --info", 1, "dir: cannot read file data: Is a directory", false},
        {D + "/in.wav", 1, "in.wav: invalid ELF header", false},
        {"--load " + D + "/dir", 1, "dir: cannot read: it is a directory"},
        {"--load " + D + "/missing.txt", 1, "missing.txt: cannot read: No such file or directory"},
        {"--save " + D + "/dir", 1, "dir: cannot write: Is a directory"},
        {"--save " + D + "/no/s.txt", 1, "s.txt: cannot write: No such file or directory"},
        {"--render " + D + "/missing.wav " + D + "/out.wav", 1, "missing.wav: cannot read: No such file"},
        {"--render " + D + "/dir " + D + "/out.wav", 1, "dir: cannot read: it is a directory"},
        {"--render " + D + "/in.wav " + D + "/no/out.wav", 1, "out.wav: cannot write"},
        {"--render " + D + "/in.wav " + D + "/full.wav", 1, "full.wav: cannot write: System error : No space left"},
        {"--save /dev/full", 1, "/dev/full: cannot write: No space left on device"},
        {"--render " + D + "/in.wav " + D + "/in.wav", 1, "in.wav is the input file; refusing to overwrite it"},
        {"--render " + D + "/in.wav " + D + "/hard.wav", 1, "hard.wav is the input file"},
        {"--render " + D + "/in.wav " + D + "/sym.wav", 1, "sym.wav is the input file"},
        {"--render " + D + "/in.wav " + D + "/out.xyz", 1, "unknown file type .xyz"},
        {"--render " + D + "/in.wav " + D + "/out", 1, "no file name extension"},
        {"--render " + D + "/in.wav " + D + "/out.flac --bits 32", 1, "cannot hold 32-bit integer samples"},
        {"--render " + D + "/six.wav " + D + "/out.wav", 1, "6 channels; the host renders mono and stereo"},
        {"--render " + D + "/fast.wav " + D + "/out.wav", 1, "2000000 Hz is beyond what hosts offer"},
        {"--render " + D + "/in.wav", 2, "--render needs 2 argument(s)"},
        {"--block 12abc", 2, "--block 12abc: expected a whole number from 1 to 1048576"},
        {"--block 0", 2, "--block 0: expected"},
        {"--block -5", 2, "--block -5: expected"},
        {"--block 2000000", 2, "--block 2000000: expected"},
        {"--rate 48000x", 2, "--rate 48000x: expected a number above 0 and at most 1536000"},
        {"--rate 1536001", 2, "--rate 1536001: expected"},
        {"--rate nan", 2, "--rate nan: expected"},
        {"--bits 12", 2, "--bits 12: expected 8, 16, 24 or 32"},
        {"--frobnicate", 2, "unknown option --frobnicate"},
        {"--set Nothing=1", 2, "--set Nothing=1: no such parameter"},
        {"--set Volume", 2, "--set Volume: expected P=V"},
        {"--id nope", 1, "the factory cannot create nope"},
    };
    // After every case no output file of any tried name may exist, so a refusal must come before
    // anything is created.
    for (const Case& c : cases) {
        const HostRun r = host(c.args, c.plugin);
        EXPECT_EQ(r.rc, c.rc) << c.args << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << c.args << "\nwanted: " << c.message << "\ngot: " << r.err;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_FALSE(fs::exists(d / "out.wav") || fs::exists(d / "out.xyz") || fs::exists(d / "out.flac") ||
                     fs::exists(d / "out"))
            << c.args;
    }
    EXPECT_EQ(slurp(d / "in.wav"), inBytes) << "the input is untouched";
    // A bare file name is a file in the working directory, not a library to search for.
    fs::copy_file(ZV_CLAP_PATH, d / "zv.clap");
    // Run with the temporary directory as working directory, so the bare name can only resolve
    // there.
    const HostRun here = host("zv.clap --info", false, D);
    EXPECT_EQ(here.rc, 0) << here.err;
    EXPECT_TRUE(has(here.out, "name: ZV 350VQ Bass Amp")) << here.err;
    // An empty command line with no plug-in is a usage error, status 2.
    const HostRun none = host("", false);
    EXPECT_EQ(none.rc, 2);
    EXPECT_TRUE(has(none.err, "no plug-in given")) << none.err;
}

// Sets one parameter by name, one by number with a value text and one by a quoted lower-case name
// with a space, then checks the saved state holds id=value lines with the text 4x stored as 2.
TEST(HostTool, SetSaveLoadRender) {
    TempDir dir;
    HostRun r = host("--set Volume=7.5 --set 18=4x --set 'instrument level=250' --save " + dir / "s.txt");
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string state = slurp(dir / "s.txt");
    EXPECT_TRUE(has(state, "\n1=7.5\n")) << state;
    EXPECT_TRUE(has(state, "\n17=250\n")) << state;
    EXPECT_TRUE(has(state, "\n18=2\n")) << state;

    // Loading the saved file must bring the Volume back, as shown by --info.
    r = host("--load " + dir / "s.txt" + " --info");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "value 7.5 (7.5)")) << r.out;

    // The tiny 0.001 amplitude keeps the render far from full scale, so no clipping warning is
    // expected on standard error.
    writeWav(dir / "in.wav", tone(777, 1, 0.001f), 1, 32000);
    // A mono file rendered with --stereo comes out as 2 -> 2 channels, as the next check expects.
    r = host("--render " + dir / "in.wav" + " " + dir / "out.wav" + " --block 100 --stereo --load " + dir / "s.txt");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "") << "a quiet render has nothing to warn of";
    EXPECT_TRUE(has(r.out, "rendered 777 frames at 32000 Hz, 2 -> 2 channel(s), blocks of 100, latency 31 "
                           "compensated"))
        << r.out;
    EXPECT_TRUE(has(r.out, "settings: Volume 7.5, Instrument level (mV peak) 250 mV (-12.8 dBu), "
                           "Oversampling (distortion) 4x\n")) << r.out;
    const Audio out = readWav(dir / "out.wav");
    EXPECT_EQ(out.channels, 2u);
    EXPECT_EQ(out.rate, 32000.0);
    EXPECT_EQ(out.data.size(), 777u * 2);
}

// Values beyond a parameter's range are clamped by the plug-in; the host says so.
TEST(HostTool, SetSaysWhenAValueIsClamped) {
    // Each row gives the value set, the note expected on standard error and the clamped line
    // expected in the saved state; the run still succeeds with status 0.
    TempDir dir;
    struct Case {
        const char* set;
        const char* note;
        const char* saved;
    } cases[] = {{"Volume=11", "--set Volume=11: 11 is outside 0 .. 10, clamped to 10", "\n1=10\n"},
                 {"19=-50", "--set 19=-50: -50 is outside -36 .. ", "\n19=-36\n"},
                 {"18=7", "--set 18=7: 7 is outside 0 .. 2, clamped to 2 (4x)", "\n18=2\n"}};
    for (const Case& c : cases) {
        const HostRun r = host(std::string("--set ") + c.set + " --save " + dir / "s.txt");
        EXPECT_EQ(r.rc, 0) << c.set << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.note)) << c.set << "\n" << r.err;
        EXPECT_TRUE(has(slurp(dir / "s.txt"), c.saved)) << c.set;
    }
    // Setting exactly the top of the range counts as inside it.
    const HostRun r = host("--set Volume=10 --save " + dir / "s.txt");
    EXPECT_EQ(r.err, "") << "a value inside the range gets no note";
}

// A text the plug-in does not read as a value is refused with what it takes;
// its own value names are read in any letter case.
TEST(HostTool, SetRefusesTextsThatAreNoValue) {
    // Refused texts exit with status 2 and save nothing; accepted ones, including 4X in capitals,
    // are checked in the saved file.
    TempDir dir;
    struct Case {
        const char* set;
        int rc;
        const char* message;  // on standard error, or the saved line when rc is 0
    } cases[] = {
        {"Volume=banana", 2,
         "--set Volume=banana: Volume does not take \"banana\"; valid: a number from 0 to 10 (shown as \"0.0\" to "
         "\"10.0\")"},
        {"18=fast", 2,
         "--set 18=fast: Oversampling (distortion) does not take \"fast\"; valid texts: \"1x\", \"2x\", \"4x\", or "
         "a number from 0 to 2"},
        {"18=", 2, "does not take \"\""},
        {"18=4X", 0, "\n18=2\n"},
        {"Volume=7.25", 0, "\n1=7.25\n"},
    };
    for (const Case& c : cases) {
        // Removed first so that a file left by the previous case cannot satisfy this case's check.
        fs::remove(dir / "s.txt");
        // The set is wrapped in single quotes so that an empty value and the quotes in messages
        // survive the shell.
        const HostRun r = host(std::string("--set '") + c.set + "' --save " + dir / "s.txt");
        EXPECT_EQ(r.rc, c.rc) << c.set << "\n" << r.err;
        if (c.rc == 0) {
            EXPECT_TRUE(has(slurp(dir / "s.txt"), c.message)) << c.set;
        } else {
            EXPECT_TRUE(has(r.err, c.message)) << c.set << "\n" << r.err;
            EXPECT_FALSE(fs::exists(dir / "s.txt")) << c.set << ": nothing is saved after a refusal";
        }
    }
}

// The output lines up with the input: the compensated render is the kept one
// moved 31 samples earlier, and both have the input's length.
TEST(HostTool, OutputLinesUpWithTheInputByDefault) {
    // Renders the same input once aligned and once with latency kept, to compare them sample by
    // sample.
    TempDir dir;
    const size_t n = 3000;
    writeWav(dir / "in.wav", tone(n, 1), 1, 48000);
    const HostRun a = renderOk(dir, "in.wav", "aligned.wav");
    const HostRun b = renderOk(dir, "in.wav", "kept.wav", "--keep-latency");
    EXPECT_TRUE(has(a.out, "latency 31 compensated")) << a.out;
    EXPECT_TRUE(has(b.out, "latency 31 kept")) << b.out;
    const Audio aligned = readWav(dir / "aligned.wav"), kept = readWav(dir / "kept.wav");
    ASSERT_EQ(aligned.data.size(), n);
    ASSERT_EQ(kept.data.size(), n);
    // With n = 3000 the loop checks i from 0 to 2968, since aligned[i] must equal kept[i+31].
    for (size_t i = 0; i + 31 < n; ++i) ASSERT_EQ(aligned.data[i], kept.data[i + 31]) << i;
    float tail = 0;
    // The last 31 aligned samples (2969 to 2999) can only come from the frames rendered after the
    // input ended, so they must not be all silent.
    for (size_t i = n - 31; i < n; ++i) tail = std::max(tail, std::fabs(aligned.data[i]));
    EXPECT_GT(tail, 0.0f) << "the last input samples come out of the silence rendered after the input";
}

// The extension picks the file type; 32-bit float unless the type holds none
// or --bits asks for integers.
TEST(HostTool, OutputFormatFollowsTheExtension) {
    // The rows show the defaults: float for WAV, AIFF and CAF, 24-bit for FLAC and Vorbis for OGG,
    // while --bits gives integers; the upper-case .WAV checks that extensions match in any case.
    TempDir dir;
    writeWav(dir / "in.wav", tone(2000, 2, 0.001f), 2, 44100);
    struct Case {
        const char* name;
        const char* bits;
        int format;
    } cases[] = {
        {"a.wav", "", SF_FORMAT_WAV | SF_FORMAT_FLOAT},     {"b.WAV", "", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"c.aiff", "", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},   {"d.aif", "--bits 16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"e.flac", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},  {"f.flac", "--bits 16", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"g.ogg", "", SF_FORMAT_OGG | SF_FORMAT_VORBIS},    {"h.w64", "--bits 24", SF_FORMAT_W64 | SF_FORMAT_PCM_24},
        {"i.wav", "--bits 32", SF_FORMAT_WAV | SF_FORMAT_PCM_32}, {"j.caf", "", SF_FORMAT_CAF | SF_FORMAT_FLOAT},
        {"k.wav", "--bits 8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
    };
    for (const Case& c : cases) {
        const std::string out = dir / c.name;
        const HostRun r = host("--render " + dir / "in.wav" + " '" + out + "' " + c.bits);
        ASSERT_EQ(r.rc, 0) << c.name << "\n" << r.err;
        // libsndfile expects the format field to be zero when opening a non-raw file for reading,
        // hence the zeroed struct.
        SF_INFO info{};
        SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << c.name;
        sf_close(f);
        EXPECT_EQ(info.format, c.format) << c.name << std::hex << " format 0x" << info.format;
        EXPECT_EQ(info.frames, 2000) << c.name;
        EXPECT_EQ(info.channels, 2) << c.name;
        EXPECT_EQ(info.samplerate, 44100) << c.name;
    }
}

// The amplifier's output passes full scale at default settings for a loud
// input: float keeps it, integer output clips and says so.
TEST(HostTool, IntegerOutputWarnsWhenItClips) {
    // A 0.5 amplitude sine at default settings is loud enough to push the float render past 1.0.
    TempDir dir;
    writeWav(dir / "in.wav", tone(4800, 1), 1, 48000);
    const HostRun f = renderOk(dir, "in.wav", "float.wav");
    EXPECT_EQ(f.err, "");
    float peak = 0;
    for (float x : readWav(dir / "float.wav").data) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 1.0f);

    const HostRun i = renderOk(dir, "in.wav", "int.wav", "--bits 16");
    EXPECT_TRUE(has(i.err, "int.wav: ")) << i.err;
    EXPECT_TRUE(has(i.err, "sample(s) beyond full scale (peak +")) << i.err;
    EXPECT_TRUE(has(i.err, "clipped")) << i.err;
    float ipeak = 0;
    for (float x : readWav(dir / "int.wav").data) ipeak = std::max(ipeak, std::fabs(x));
    // A peak just below 1.0 shows that the integer samples were held at full scale; wrapped
    // samples would jump to the opposite sign instead.
    EXPECT_LE(ipeak, 1.0f) << "clipped, not wrapped around";
    EXPECT_GT(ipeak, 0.99f);
}

// A file cut short (a copy that stopped, a recorder that crashed) renders what
// it holds, with a warning.
TEST(HostTool, InputShorterThanItsHeaderWarns) {
    // Each format is written whole, rendered without warnings, then cut to half its byte size, so
    // the header still claims 20000 frames.
    TempDir dir;
    struct Case {
        const char* name;
        int format;
    } cases[] = {{"w.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                 {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                 {"f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}};
    for (const Case& c : cases) {
        const std::string in = dir / c.name;
        writeWav(in, tone(20000, 1, 0.001f), 1, 48000, c.format);
        const HostRun whole = host("--render '" + in + "' " + dir / "out.wav");
        EXPECT_EQ(whole.rc, 0) << c.name;
        EXPECT_EQ(whole.err, "") << c.name;
        fs::resize_file(in, fs::file_size(in) / 2);
        const HostRun cut = host("--render '" + in + "' " + dir / "out.wav");
        EXPECT_EQ(cut.rc, 0) << c.name << cut.err;
        EXPECT_TRUE(has(cut.err, std::string("warning: ") + in + " ends before its header says")) << cut.err;
        const Audio out = readWav(dir / "out.wav");
        EXPECT_GT(out.data.size(), 0u) << c.name;
        EXPECT_LT(out.data.size(), 20000u) << c.name;
        // The frame count in the warning must equal what was written, so the message reports
        // frames actually read.
        EXPECT_TRUE(has(cut.err, "rendering the " + std::to_string(out.data.size()) + " frames it holds"))
            << cut.err;
    }
}

// --mono of a stereo file renders (L+R)/2.
TEST(HostTool, MonoRenderOfAStereoFileSumsBothChannels) {
    // Compares --mono on a stereo file with a plain render of a mono file holding the same (L+R)/2
    // values; the two must match bit for bit.
    TempDir dir;
    const std::vector<float> st = tone(2000, 2);
    std::vector<float> mean(2000);
    for (size_t i = 0; i < mean.size(); ++i) mean[i] = (st[2 * i] + st[2 * i + 1]) / 2.0f;
    writeWav(dir / "st.wav", st, 2, 48000);
    writeWav(dir / "mean.wav", mean, 1, 48000);
    const HostRun a = renderOk(dir, "st.wav", "a.wav", "--mono");
    renderOk(dir, "mean.wav", "b.wav");
    EXPECT_TRUE(has(a.out, "1 -> 1 channel(s)")) << a.out;
    const Audio x = readWav(dir / "a.wav"), y = readWav(dir / "b.wav");
    EXPECT_EQ(x.channels, 1u);
    EXPECT_EQ(x.data, y.data);
}

// --set 18=4x renders at 4x from the first sample and says so.
TEST(HostTool, OversamplingSetReachesTheRender) {
    // At least half of the samples must differ between the default render and the 4x one, so the
    // setting is in force from the start and not only later.
    TempDir dir;
    writeWav(dir / "in.wav", tone(3000, 1), 1, 48000);
    const HostRun two = renderOk(dir, "in.wav", "2x.wav");
    const HostRun four = renderOk(dir, "in.wav", "4x.wav", "--set 18=4x");
    EXPECT_TRUE(has(two.out, "settings: defaults")) << two.out;
    EXPECT_TRUE(has(four.out, "settings: Oversampling (distortion) 4x")) << four.out;
    const Audio a = readWav(dir / "2x.wav"), b = readWav(dir / "4x.wav");
    ASSERT_EQ(a.data.size(), b.data.size());
    size_t differ = 0;
    for (size_t i = 0; i < a.data.size(); ++i) differ += a.data[i] != b.data[i];
    EXPECT_GT(differ, a.data.size() / 2);
}

// Runs the host on a pseudo-terminal and returns all it wrote there.
std::string onTerminal(const std::vector<std::string>& args) {
    int fd = -1;
    const pid_t pid = forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string text;
    if (pid < 0) return "forkpty failed";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    // Reaping the child keeps it from lingering; its status is not checked here.
    waitpid(pid, &status, 0);
    return text;
}

// 11 s at 8000 Hz must show a carriage-return progress line ending at 100%, 9 s must show none,
// and neither shows any when standard error is a file.
TEST(HostTool, LongRendersShowProgressOnATerminal) {
    TempDir dir;
    writeWav(dir / "long.wav", tone(8000 * 11, 1, 0.001f), 1, 8000);
    writeWav(dir / "short.wav", tone(8000 * 9, 1, 0.001f), 1, 8000);
    const std::string tty = onTerminal({ZV_HOST_EXE, ZV_CLAP_PATH, "--render", dir / "long.wav", dir / "o.wav"});
    EXPECT_TRUE(has(tty, "\rzv-clap-host: rendering 100% (11.0 of 11.0 s)")) << tty;
    EXPECT_TRUE(has(tty, "rendered 88000 frames")) << tty;
    const std::string quick = onTerminal({ZV_HOST_EXE, ZV_CLAP_PATH, "--render", dir / "short.wav", dir / "o.wav"});
    EXPECT_TRUE(has(quick, "rendered 72000 frames")) << quick;
    EXPECT_FALSE(has(quick, "rendering")) << quick;
    const HostRun piped = host("--render " + dir / "long.wav" + " " + dir / "o.wav");
    EXPECT_EQ(piped.rc, 0);
    EXPECT_EQ(piped.err, "") << "no progress when standard error is not a terminal";
}

}  // namespace
