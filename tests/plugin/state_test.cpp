// The state text through the shared object: written form, round trips, the
// accepted form on reading, size limits, awkward streams, and what a load
// tells the host.

#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "clap_fixture.h"

namespace {

using StateTest = ClapTest;

// The exact text a new instance saves: parameters 0 to 22 in order, then key 999 for the learned
// peak, each "%d=%.17g". The input reference p22 is saved as 0 here, while a load whose text
// leaves p22 out sets it to 1 (see AcceptedForm).
const char* const kFresh =
    "0=0\n1=5\n2=0\n3=0\n4=0\n5=5\n6=5\n7=5\n8=5\n9=5\n10=1\n11=0\n12=5\n13=5\n14=5\n15=1\n16=0\n17=100\n"
    "18=1\n19=0\n20=0\n21=0\n22=0\n999=0\n";

// Compares doubles by their 8 bytes rather than with ==, so 0.0 and -0.0 count as different and
// any drift in the last bit fails the test.
uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

TEST_F(StateTest, NewInstanceText) { EXPECT_EQ(save(), kFresh); }

// The save keeps writing until the sink has taken all of the text; a chunk of 1 forces one write
// per byte.
TEST_F(StateTest, ShortWritesStillSaveEverything) {
    for (size_t chunk : {1, 5, 64}) {
        std::string s;
        ASSERT_TRUE(zvh::saveState(h, s, chunk)) << chunk;
        EXPECT_EQ(s, kFresh);
    }
}

// The sink fails once failAfter bytes have been accepted: at once, after 10 bytes, or one byte
// short of the whole text. The save must return false each time, and s keeps exactly the bytes
// accepted so far.
TEST_F(StateTest, WriteErrorFailsTheSave) {
    for (int64_t failAfter : {int64_t(0), int64_t(10), int64_t(std::strlen(kFresh)) - 1}) {
        std::string s;
        EXPECT_FALSE(zvh::saveState(h, s, 4, failAfter)) << failAfter;
        EXPECT_EQ(s, std::string(kFresh, size_t(failAfter))) << "the bytes written stay";
    }
}

// A second instance in the same process serves as the reader. Each round draws values inside each
// parameter's range, about half of them forced onto a bound or the next double inward. The other
// instance must hold the same bits, and saving it must give back the same text, which "%.17g"
// allows because 17 significant digits identify a double.
TEST_F(StateTest, RoundTripIsBitExact) {
    zvh::Host other;
    ASSERT_TRUE(zvh::open(other, ZV_CLAP_PATH) && zvh::create(other)) << other.error;
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        zvh::EventList ev;
        for (uint32_t i = 0; i < 23; ++i) {
            const double lo = PD[i].min, hi = PD[i].max;
            double v = std::uniform_real_distribution<double>(lo, hi)(rng);
            switch (rng() % 8) {
                case 0: v = lo; break;
                case 1: v = hi; break;
                case 2: v = std::nextafter(lo, hi); break;
                case 3: v = std::nextafter(hi, lo); break;
                default: break;
            }
            zvh::pushValue(ev, i, v);
        }
        ASSERT_TRUE(zvh::flush(h, ev));
        // The peak is 1000, the upper bound, every fifth round. Otherwise rng() >> 11 keeps 53
        // bits, ldexp(..., -53) maps them into [0, 1), and the product with 1000 plus 1e-300 gives
        // a peak that is never 0.
        const double peak = round % 5 == 0 ? 1000.0 : std::ldexp(double(rng() >> 11), -53) * 1000 + 1e-300;
        inst()->learnedPeak.store(peak);
        const std::string text = save();
        ASSERT_TRUE(zvh::loadState(other, text)) << text;
        for (uint32_t i = 0; i < 23; ++i) {
            double v = 0;
            ASSERT_TRUE(zvh::paramValue(other, i, v));
            ASSERT_EQ(bits(v), bits(value(i))) << "parameter " << i << " of\n" << text;
        }
        ASSERT_EQ(bits(toPlugin(other.plugin)->learnedPeak.load()), bits(peak)) << text;
        std::string again;
        ASSERT_TRUE(zvh::saveState(other, again));
        ASSERT_EQ(again, text);
    }
    zvh::close(other);
}

// Every parameter away from its default and a learned peak, so that a load
// visibly resets what its text leaves out.
void moveEverything(ClapTest& t) {
    // Each parameter goes to its maximum, or to its minimum when the maximum is its default, so
    // that a load which leaves it out visibly moves it back.
    zvh::EventList ev;
    for (uint32_t i = 0; i < 23; ++i) zvh::pushValue(ev, i, PD[i].def == PD[i].max ? PD[i].min : PD[i].max);
    ASSERT_TRUE(zvh::flush(t.h, ev));
    t.inst()->learnedPeak.store(0.5);
}

TEST_F(StateTest, AcceptedForm) {
    const struct Case {
        const char* what;
        std::string text;
        std::map<int, double> params;  // differences from the defaults (with p22 = 1 when unseen)
        double peak;
    } cases[] = {
        {"empty stream", "", {}, 0},
        {"any order", "5=2\n1=3\n999=0.25\n", {{5, 2}, {1, 3}}, 0.25},
        {"last repeat counts", "1=3\n1=4\n", {{1, 4}}, 0},
        {"CR LF", "1=3\r\n2=1\r\n", {{1, 3}, {2, 1}}, 0},
        {"final line without LF", "1=3", {{1, 3}}, 0},
        {"junk lines", "hello\n\n==\n1=3\nkey=\n", {{1, 3}, {0, 0}}, 0},
        {"no key reads as 0", "=5\n", {{0, 1}}, 0},
        {"no number reads as 0", "1=loud\n", {{1, 0}}, 0},
        {"blanks and trailing text", "  1 =  3.5 mV\n\t17=\t250.5x\n", {{1, 3.5}, {17, 250.5}}, 0},
        {"exponent and sign", "19=+1.5e1\n18=-0\n", {{19, 15}, {18, 0}}, 0},
        {"nan is skipped", "5=nan\n", {}, 0},
        {"inf is skipped", "1=inf\n19=-inf\n", {}, 0},
        {"values clamp", "18=7\n19=-100\n17=0\n1=10.0000001\n", {{18, 2}, {19, -36}, {17, 1}, {1, 10}}, 0},
        {"other keys", "23=1\n-1=1\n40=1\n998=3\n1000=3\n", {}, 0},
        {"keys wrap to 32 bits", "4294967297=3\n4294968295=7\n4294967296=1\n", {{1, 3}, {0, 1}}, 7},
        {"input reference present", "22=0\n", {{22, 0}}, 0},
        {"peak limited", "999=5000\n", {}, 1000},
        {"negative peak", "999=-5\n", {}, 0},
        {"infinite peak", "999=inf\n", {}, 0},
        {"nan peak", "999=nan\n", {}, 0},
        {"NUL inside a line", std::string("1=3\0junk\n2=1\n", 13), {{1, 3}, {2, 1}}, 0},
        {"hex and trailing =", "1=0x2\n3=1=2\n", {{1, 2}, {3, 1}}, 0},
    };
    // Each case starts from moveEverything, so a parameter or peak that its text does not set must
    // return to its default. Example, "keys wrap to 32 bits": 4294967297 = 2^32 + 1 sets p1,
    // 4294968295 = 2^32 + 999 sets the peak to 7, and 4294967296 = 2^32 sets p0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        moveEverything(*this);
        h.rescans = 0;
        ASSERT_TRUE(zvh::loadState(h, c.text));
        for (int i = 0; i < 23; ++i) {
            // When a text leaves out P_REF it loads as 1, not as its table default.
            double want = i == P_REF ? 1.0 : PD[i].def;
            if (c.params.count(i)) want = c.params.at(i);
            EXPECT_EQ(value(uint32_t(i)), want) << "parameter " << i;
        }
        EXPECT_EQ(inst()->learnedPeak.load(), c.peak);
        // Every case changes something from the moved state, so every load, even the empty stream,
        // must mark the instance dirty and ask for exactly one values rescan.
        EXPECT_TRUE(inst()->dirty.load());
        EXPECT_EQ(h.rescans, 1);
        EXPECT_EQ(h.rescanFlags, uint32_t(CLAP_PARAM_RESCAN_VALUES));
    }
}

TEST_F(StateTest, ReadsInAnyChunkSize) {
    set({{1, 7.125}, {18, 2}, {22, 1}});
    inst()->learnedPeak.store(0.75);
    const std::string text = save();
    // A chunk of 1 splits every key and number across reads; 255, 256 and 257 land on either side
    // of 256.
    for (size_t chunk : {1, 3, 7, 255, 256, 257}) {
        SCOPED_TRACE(chunk);
        moveEverything(*this);
        ASSERT_TRUE(zvh::loadState(h, text, chunk));
        EXPECT_EQ(save(), text);
    }
}

// A text of exactly 65536 bytes loads; one byte more fails and changes nothing.
TEST_F(StateTest, SizeLimit) {
    // 65526 bytes of 'x' with a newline at every hundredth position and at the end form junk
    // lines. The 10-byte tail brings the total to exactly 65536, and it only loads if the reader
    // reaches the last bytes.
    const std::string tail = "1=3\n999=2\n";
    std::string text(65536 - tail.size(), 'x');
    for (size_t i = 99; i < text.size(); i += 100) text[i] = '\n';
    text.back() = '\n';
    text += tail;
    ASSERT_EQ(text.size(), 65536u);
    for (size_t chunk : {256, 1000, 65536}) {
        moveEverything(*this);
        ASSERT_TRUE(zvh::loadState(h, text, chunk)) << chunk;
        EXPECT_EQ(value(1), 3.0);
        EXPECT_EQ(inst()->learnedPeak.load(), 2.0);

        moveEverything(*this);
        const std::string before = save();
        h.rescans = 0;
        // One more byte, 65537 in all, must fail without changing any value or asking the host to
        // rescan.
        EXPECT_FALSE(zvh::loadState(h, text + "\n", chunk)) << chunk;
        EXPECT_EQ(save(), before);
        EXPECT_EQ(h.rescans, 0);
    }
}

// Reloading the instance's own saved text changes no value, so no rescan is asked for. "22=0"
// keeps p22 where it is, because leaving it out would set it to 1 and count as a change.
TEST_F(StateTest, RescanOnlyWhenValuesChanged) {
    set({{5, 2}});
    const std::string text = save();
    h.rescans = 0;
    ASSERT_TRUE(zvh::loadState(h, text));
    EXPECT_EQ(h.rescans, 0) << "nothing changed";
    ASSERT_TRUE(zvh::loadState(h, "5=3\n22=0\n"));
    EXPECT_EQ(h.rescans, 1);
    EXPECT_EQ(h.rescanFlags, uint32_t(CLAP_PARAM_RESCAN_VALUES));
    // With offerParams off, the load must still set p5 while the rescan count stays at 1.
    h.offerParams = false;
    EXPECT_TRUE(zvh::loadState(h, "5=4\n"));
    EXPECT_EQ(value(5), 4.0);
    EXPECT_EQ(h.rescans, 1);
}

// While inactive, a load that changes p18 asks for no main-thread callback. Once active with curOs
// at 4, loading the running setting asks for nothing. Two loads that differ from it ("18=0", then
// "18=1") ask only once, because the first request is still outstanding.
TEST_F(StateTest, LoadingAnotherFactorAsksForTheMainThread) {
    ASSERT_TRUE(zvh::loadState(h, "18=2\n22=0\n"));
    EXPECT_EQ(h.callbackRequests, 0) << "inactive";
    ASSERT_TRUE(zvh::activate(h, 48000, 1, 256));
    ASSERT_EQ(inst()->curOs.load(), 4);
    ASSERT_TRUE(zvh::loadState(h, "18=2\n"));
    EXPECT_EQ(h.callbackRequests, 0) << "the running factor";
    ASSERT_TRUE(zvh::loadState(h, "18=0\n"));
    ASSERT_TRUE(zvh::loadState(h, "18=1\n"));
    EXPECT_EQ(h.callbackRequests, 1) << "one outstanding request";
}

// Hosts may run under a locale with a decimal comma (Qt sets the user's);
// the state text stays in the "C" form so that projects move between machines.
TEST_F(StateTest, TextIgnoresTheHostLocale) {
    // The de_DE locale is built into a temporary directory, and LOCPATH makes setlocale look for
    // it there, so the test does not depend on the locales the system has installed.
    char tmpl[] = "/tmp/zv-locale-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::filesystem::remove_all(dir);
        FAIL() << "cannot build a de_DE locale here: localedef needs the locales package (tools/install-deps)";
    }
    setenv("LOCPATH", dir.c_str(), 1);
    // Only LC_NUMERIC changes, which is the category that sets the decimal point printf and strtod
    // use inside this process.
    const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    if (comma) {
        set({{1, 5.5}, {19, -0.25}});
        const std::string text = save();
        EXPECT_NE(text.find("\n1=5.5\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\n19=-0.25\n"), std::string::npos) << text;
        // "0.5e3" checks that exponent form is read in the "C" form too: 500.
        ASSERT_TRUE(zvh::loadState(h, "1=2.25\n17=0.5e3\n"));
        EXPECT_EQ(value(1), 2.25);
        EXPECT_EQ(value(17), 500.0);
    }
    // The locale and LOCPATH are put back and the directory removed before any failure is
    // reported, so later tests run under "C".
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
    if (!comma) FAIL() << "the de_DE locale built by localedef did not load";
}

// Arbitrary bytes: random noise, damaged states and texts around the size
// limit, read in random chunk sizes. Every load must stay inside the table's
// ranges, and a saved result must read back to itself.
TEST_F(StateTest, RandomInputsLoadSafely) {
    std::mt19937_64 rng(77);
    const std::string good = "0=1\n1=2.5\n17=4321.5\n18=2\n19=-7.25\n21=2\n22=1\n999=0.125\n";
    // sizeof alphabet - 1 leaves out the terminating NUL, so only the listed characters are drawn.
    const char alphabet[] = "0123456789=\n\r-+.eEinfatxX \t";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        switch (round % 4) {
            case 0: {  // raw bytes
                text.resize(rng() % 600);
                for (char& ch : text) ch = char(rng());
                break;
            }
            case 1: {  // a state text with bytes flipped, cut or repeated
                text = good;
                // good is never empty, so the modulo is defined; after the cut the text may be
                // empty, and doubling it stays empty.
                for (int k = int(rng() % 6); k > 0; --k) text[rng() % text.size()] = char(rng());
                if (rng() % 2) text.resize(rng() % text.size());
                if (rng() % 4 == 0) text += text;
                break;
            }
            case 2: {  // lines over a small alphabet that keeps hitting numbers and keys
                text.resize(rng() % 400);
                for (char& ch : text) ch = alphabet[rng() % (sizeof alphabet - 1)];
                break;
            }
            default: {  // around the size limit
                // Sizes run from 65530 to 65541; the 5 sizes from 65537 up must fail. good is
                // copied at an offset below 60000, which always lies inside the text.
                text.assign(65530 + rng() % 12, '\n');
                std::memcpy(text.data() + rng() % 60000, good.data(), good.size());
                break;
            }
        }
        const size_t chunk = 1 + rng() % 400;
        const std::string before = save();
        const bool ok = zvh::loadState(h, text, chunk);
        // The length decides acceptance: every text of at most 65536 bytes loads, however garbled,
        // and every longer one fails.
        ASSERT_EQ(ok, text.size() <= 65536) << round;
        if (!ok) {
            ASSERT_EQ(save(), before);
        }
        for (uint32_t i = 0; i < 23; ++i) {
            const double v = value(i);
            ASSERT_TRUE(std::isfinite(v) && v >= PD[i].min && v <= PD[i].max) << round << " p" << i << "=" << v;
        }
        const double peak = inst()->learnedPeak.load();
        ASSERT_TRUE(peak >= 0 && peak <= 1000) << round;
        // Whatever a load made of the input, saving it gives a text that reloads to itself in any
        // chunk size.
        const std::string once = save();
        ASSERT_TRUE(zvh::loadState(h, once, 1 + rng() % 50));
        ASSERT_EQ(save(), once) << round;
    }
}

}  // namespace
