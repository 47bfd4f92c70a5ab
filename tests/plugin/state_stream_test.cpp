// The state text against an independent printf formatting, and the stream
// rules of save and load with streams that misbehave the way hosts' do:
// writes that accept nothing, reads that fail, streams that never end.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "clap_fixture.h"

namespace {

using StateStreamTest = ClapTest;

// Every line is "%d=%.17g\n": 17 significant digits, exponent form for small
// and large magnitudes, no trailing zeros.
TEST_F(StateStreamTest, SavedTextIsPrintfG17) {
    std::mt19937_64 rng(4711);
    const double peaks[] = {0.1, 1e-5, 1e-300, 123.456789, 1000.0, 0.0};
    for (int round = 0; round < 50; ++round) {
        zvh::EventList ev;
        for (uint32_t i = 0; i < 23; ++i) {
            double v = std::uniform_real_distribution<double>(PD[i].min, PD[i].max)(rng);
            if (round % 5 == 1) v = PD[i].min + 1e-5;  // exponent-sized steps off a bound
            zvh::pushValue(ev, i, v);
        }
        ASSERT_TRUE(zvh::flush(h, ev));
        inst()->learnedPeak.store(peaks[round % 6]);
        std::string want;
        char line[64];
        for (uint32_t i = 0; i < 23; ++i) {
            std::snprintf(line, sizeof line, "%d=%.17g\n", int(i), value(i));
            want += line;
        }
        std::snprintf(line, sizeof line, "%d=%.17g\n", 999, inst()->learnedPeak.load());
        want += line;
        ASSERT_EQ(save(), want) << round;
    }
}

// A write that reports 0 bytes ends the save with false at once; it is not retried.
TEST_F(StateStreamTest, WriteOfZeroBytesFailsTheSave) {
    struct Sink {
        std::string data;
        int calls = 0;
    } sink;
    const clap_ostream os{&sink, [](const clap_ostream* s, const void* buf, uint64_t size) -> int64_t {
                              auto& k = *static_cast<Sink*>(s->ctx);
                              if (++k.calls == 1) {
                                  const uint64_t n = size < 5 ? size : 5;
                                  k.data.append(static_cast<const char*>(buf), n);
                                  return int64_t(n);
                              }
                              return k.calls == 2 ? 0 : -1;  // a third call would be a retry
                          }};
    EXPECT_FALSE(h.state->save(h.plugin, &os));
    EXPECT_EQ(sink.calls, 2);
    EXPECT_EQ(sink.data, "0=0\n1");
}

// A read that fails ends the load with false and leaves every parameter and
// the learned peak as they were, wherever in the text it fails; no read asks
// for more than 256 bytes. The same text without the failure loads.
TEST_F(StateStreamTest, ReadErrorFailsTheLoadAndChangesNothing) {
    struct Source {
        std::string text;
        size_t failAt;  // bytes handed out before reads fail
        size_t pos = 0;
        int calls = 0;
        uint64_t largest = 0;
    };
    const std::string text = "1=3\n8=7\n17=250\n999=0.5\n";
    const struct Case {
        const char* name;
        size_t failAt;
    } cases[] = {
        {"first read", 0},
        {"inside a line", 6},
        {"after whole lines", 8},
        {"before the last line", 16},
        {"after the whole text", text.size()},
    };
    const auto read = [](const clap_istream* s, void* buf, uint64_t size) -> int64_t {
        auto& k = *static_cast<Source*>(s->ctx);
        ++k.calls;
        if (size > k.largest) k.largest = size;
        if (k.pos >= k.failAt) return -1;
        const uint64_t n = std::min<uint64_t>({size, 5, k.failAt - k.pos});
        std::memcpy(buf, k.text.data() + k.pos, n);
        k.pos += n;
        return int64_t(n);
    };
    for (const Case& c : cases) {
        set({{1, 9}, {8, 2}, {17, 40}, {22, 0}});
        inst()->learnedPeak.store(0.125);
        const std::string before = save();
        Source src{text, c.failAt};
        const clap_istream is{&src, read};
        EXPECT_FALSE(h.state->load(h.plugin, &is)) << c.name;
        EXPECT_EQ(save(), before) << c.name;
        EXPECT_EQ(value(1), 9.0) << c.name;
        EXPECT_EQ(value(8), 2.0) << c.name;
        EXPECT_EQ(inst()->learnedPeak.load(), 0.125) << c.name;
        EXPECT_EQ(src.pos, c.failAt) << c.name;
        EXPECT_LE(src.largest, 256u) << c.name;
    }
    // The text itself loads when the stream ends instead of failing.
    ASSERT_TRUE(zvh::loadState(h, text, 5));
    EXPECT_EQ(value(1), 3.0);
    EXPECT_EQ(value(8), 7.0);
    EXPECT_EQ(value(17), 250.0);
    EXPECT_EQ(inst()->learnedPeak.load(), 0.5);
    EXPECT_EQ(value(22), 1.0) << "unseen input reference";
}

// A stream without end (1 MiB here) is cut off just past the limit: false,
// nothing changed.
TEST_F(StateStreamTest, EndlessStreamFailsAndChangesNothing) {
    set({{5, 2.5}});
    inst()->learnedPeak.store(0.25);
    const std::string before = save();
    struct Source {
        uint64_t handed = 0;
    } src;
    const clap_istream is{&src, [](const clap_istream* s, void* buf, uint64_t size) -> int64_t {
                              auto& k = *static_cast<Source*>(s->ctx);
                              if (k.handed >= (1u << 20)) return 0;  // a loader that never stops still ends
                              const char line[] = "5=7\n999=3\n";  // 10 bytes, repeated forever
                              auto* out = static_cast<char*>(buf);
                              for (uint64_t i = 0; i < size; ++i) out[i] = line[(k.handed + i) % 10];
                              k.handed += size;
                              return int64_t(size);
                          }};
    EXPECT_FALSE(h.state->load(h.plugin, &is));
    EXPECT_GT(src.handed, 65536u);
    EXPECT_LE(src.handed, 65536u + 256u);
    EXPECT_EQ(save(), before);
}

}  // namespace
