// The params extension through the shared object: information, text
// conversion, host events, the editor's queue and the main-thread request.

#include <cmath>
#include <cstring>
#include <random>
#include <limits>

#include "clap_fixture.h"

namespace {

using ParamsTest = ClapTest;

// Flags expected of every parameter without value names; the whole flag word is compared, so any
// extra bit fails the test.
constexpr uint32_t kAuto = CLAP_PARAM_IS_AUTOMATABLE;
// Flags expected of every parameter with value names; like kAuto it is compared as a whole word.
constexpr uint32_t kList = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE | (1u << 16);  // stepped, enum

// One expected row per parameter, indexed by its id 0 to 22. An empty values list marks a
// continuous parameter, and values[k] is the text expected for the value k.
const struct Row {
    const char* name;
    double min, max, def;
    std::vector<const char*> values;
} kRows[23] = {
    {"-10 dB input pad", 0, 1, 0, {"Out", "In"}},
    {"Volume", 0, 10, 5, {}},
    {"Lo Cut", 0, 1, 0, {"Out", "In"}},
    {"Mid Contour", 0, 1, 0, {"Out", "In"}},
    {"Hi Boost", 0, 1, 0, {"Out", "In"}},
    {"Treble", 0, 10, 5, {}},
    {"Hi Mid", 0, 10, 5, {}},
    {"Lo Mid", 0, 10, 5, {}},
    {"Bass", 0, 10, 5, {}},
    {"Boost", 0, 10, 5, {}},
    {"Boost switch (footswitch)", 0, 1, 1, {"Off (preset level)", "On"}},
    {"Bi-Amp", 0, 1, 0, {"Full range", "Bi-amp"}},
    {"Bi-Amp frequency", 0, 10, 5, {}},
    {"Hi Master (100 W amp)", 0, 10, 5, {}},
    {"Lo Master (300 W amp)", 0, 10, 5, {}},
    {"Power amps", 0, 1, 1, {"Linear (no clipping)", "On (clipping at 300 W / 100 W)"}},
    {"Speaker (15\x22 CB158, vented box, estimated)", 0, 1, 0, {"Off", "On"}},
    {"Instrument level (mV peak)", 1, 5000, 100, {}},
    {"Oversampling (distortion)", 0, 2, 1, {"1x", "2x", "4x"}},
    {"Output level (dB)", -36, 24, 0, {}},
    {"Output", 0, 1, 0, {"Speaker outputs (300 W + 100 W amps)", "Direct out (post EQ, pre boost)"}},
    {"Volume pot taper", 0, 2, 0, {"Log 15 % (original)", "Log 10 %", "Linear"}},
    {"Input reference", 0, 1, 0, {"Peak of your playing (auto)", "0 dBFS (fixed, before this version)"}},
};

TEST_F(ParamsTest, InfoOfEveryParameter) {
    ASSERT_EQ(h.params->count(h.plugin), 23u);
    for (uint32_t i = 0; i < 23; ++i) {
        const Row& r = kRows[i];
        SCOPED_TRACE(r.name);
        clap_param_info info;
        // The 0x5A fill makes any field that get_info leaves unwritten show up as garbage, rather
        // than pass by chance on zeroed memory.
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_TRUE(h.params->get_info(h.plugin, i, &info));
        EXPECT_EQ(info.id, i);
        EXPECT_EQ(info.flags, r.values.empty() ? kAuto : kList);
        EXPECT_EQ(info.cookie, nullptr);
        EXPECT_STREQ(info.name, r.name);
        EXPECT_STREQ(info.module, "ZV 350VQ");
        // Every byte after the module name's terminator must be zero, which the 0x5A fill would
        // expose if only the string were copied.
        for (size_t k = std::strlen(info.module); k < sizeof info.module; ++k) ASSERT_EQ(info.module[k], 0);
        EXPECT_EQ(info.min_value, r.min);
        EXPECT_EQ(info.max_value, r.max);
        EXPECT_EQ(info.default_value, r.def);
        // The stored value starts at the table's default before any event arrives.
        EXPECT_EQ(value(i), r.def);
        for (size_t k = 0; k < r.values.size(); ++k) EXPECT_EQ(zvh::valueText(h, i, double(k)), r.values[k]);
    }
    clap_param_info info{};
    double v = 0;
    char buf[16];
    // Id 23 is one past the end and 0xffffffff is far past it, and all four calls refuse them.
    EXPECT_FALSE(h.params->get_info(h.plugin, 23, &info));
    EXPECT_FALSE(h.params->get_value(h.plugin, 23, &v));
    EXPECT_FALSE(h.params->value_to_text(h.plugin, 23, 0.0, buf, sizeof buf));
    EXPECT_FALSE(h.params->text_to_value(h.plugin, 23, "1", &v));
    EXPECT_FALSE(h.params->get_info(h.plugin, 0xffffffffu, &info));
}

TEST_F(ParamsTest, TextConversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // dBu of 1e-6 mV: 20 log10(1e-9 / sqrt 2 / 0.7745966692) = -180.79.
    const struct {
        clap_id id;
        double value;
        const char* text;
    } toText[] = {
        {18, 1.6, "4x"},
        {18, -3, "1x"},
        {18, 7, "4x"},
        {18, 1e300, "4x"},
        {18, nan, "1x"},
        {18, 0.5, "2x"},
        {17, 100, "100 mV (-20.8 dBu)"},
        {17, 5000, "5000 mV (+13.2 dBu)"},
        {17, 1000, "1000 mV (-0.8 dBu)"},
        {17, 0, "0 mV (-180.8 dBu)"},
        {19, 0, "+0.0 dB"},
        {19, -36, "-36.0 dB"},
        {19, 24, "+24.0 dB"},
        {1, 5, "5.0"},
        {12, 7.25, "7.2"},
        {16, 1, "On"},
    };
    // For id 18 the value is rounded to the nearest index and clamped, so 1.6 and 7 give "4x", -3
    // and NaN give "1x", and 0.5 gives "2x". A tie such as 7.25 shows as "7.2", not "7.3".
    for (const auto& c : toText) EXPECT_EQ(zvh::valueText(h, c.id, c.value), c.text) << c.id << " " << c.value;

    const struct {
        clap_id id;
        const char* text;
        double value;
    } toValue[] = {
        {0, "In", 1},
        {0, "Out", 0},
        {18, "2x oversampling", 1},
        {18, "4x", 2},
        {1, "3.7", 3.7},
        {19, "99", 99},
        {19, "-12.5 dB", -12.5},
        {17, "152 mV (-17.2 dBu)", 152},
        {10, "On", 1},
        {10, "1", 1},
        {18, " 1 ", 1},             // a bare number is a number, not the name "1x"
        {0, "in", 1},               // letter case does not matter
        {16, "on", 1},
        {20, "direct", 1},          // a unique prefix of a name
        {22, "0 dBFS", 1},          // names the fixed reference, not the number 0
        {22, "peak", 0},
        {10, "off", 0},
        {21, "LINEAR", 2},
    };
    // Names match regardless of letter case and by a unique prefix, and a text with a leading
    // number takes that number. Out-of-range numbers are kept, so "99" for id 19 gives 99 and is
    // not clamped to 24.
    for (const auto& c : toValue) {
        // Starting from -1 makes a call that reports success without writing the output fail the
        // comparison.
        double v = -1;
        ASSERT_TRUE(h.params->text_to_value(h.plugin, c.id, c.text, &v)) << c.text;
        EXPECT_EQ(v, c.value) << c.id << " \"" << c.text << "\"";
    }
}

// Texts that are neither a value name nor begin with a finite number are
// refused, and the output is left alone.
TEST_F(ParamsTest, TextThatIsNoValueIsRefused) {
    // "o" is a prefix of both "Off" and "On", so it is not unique. "nan" and "inf dB" are refused
    // because only a finite leading number counts.
    const struct {
        clap_id id;
        const char* text;
    } cases[] = {{1, "banana"}, {1, ""}, {1, "   "}, {16, "o"}, {1, "nan"}, {19, "inf dB"}, {0, "maybe"}, {18, "x"}};
    for (const auto& c : cases) {
        double v = -1;
        EXPECT_FALSE(h.params->text_to_value(h.plugin, c.id, c.text, &v)) << c.id << " \"" << c.text << "\"";
        // A refused text must leave the output exactly as it was.
        EXPECT_EQ(v, -1) << c.text;
    }
}

// value -> text -> value -> text gives the first text again, for every
// parameter over a grid across its range and random values inside it.
TEST_F(ParamsTest, ValueTextRoundTrips) {
    // The fixed seed keeps the random values, and so any failure, the same on every run.
    std::mt19937 rng(7);
    for (clap_id id = 0; id < N_PARAMS; ++id) {
        const ParamDesc& d = PD[id];
        std::uniform_real_distribution<double> any(d.min, d.max);
        std::vector<double> values;
        // The 401 grid points include both ends of the range: k = 0 gives min and k = 400 gives
        // max.
        for (int k = 0; k <= 400; ++k) values.push_back(d.min + (d.max - d.min) * k / 400.0);
        for (int k = 0; k < 2000; ++k) values.push_back(any(rng));
        for (double v : values) {
            const std::string first = zvh::valueText(h, id, v);
            double back = -1;
            ASSERT_TRUE(h.params->text_to_value(h.plugin, id, first.c_str(), &back)) << id << " " << first;
            // Only the text has to be stable, not the value. For example 7.25 becomes "7.2", which
            // parses back to 7.2, and 7.2 must print as "7.2" again.
            ASSERT_EQ(zvh::valueText(h, id, back), first) << id << " value " << v;
        }
    }
}

TEST_F(ParamsTest, ValueTextRespectsTheBufferSize) {
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // A size of 4 leaves room for "100" plus its terminator, so the longer mV and dBu text is cut
    // to three characters.
    ASSERT_TRUE(h.params->value_to_text(h.plugin, 17, 100, buf, 4));
    EXPECT_STREQ(buf, "100");
    // The byte after the allowed size still holds '#', so nothing is written past the size given.
    EXPECT_EQ(buf[4], '#');
    std::memset(buf, '#', sizeof buf);
    // With a size of 2, "In" is cut to "I" plus its terminator.
    ASSERT_TRUE(h.params->value_to_text(h.plugin, 0, 1, buf, 2));
    EXPECT_STREQ(buf, "I");
    EXPECT_EQ(buf[2], '#');
}

TEST_F(ParamsTest, HostEventsAreClamped) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        clap_id id;
        double sent, stored;
    } cases[] = {{1, 11, 10},   {1, nan, 10},  {19, -50, -36}, {1, -inf, 0},  {1, inf, 10},
                 {17, 0.5, 1},  {17, 4999.5, 4999.5}, {1, 3.25, 3.25}, {18, 1.5, 1.5}, {19, -36, -36}};
    // Out-of-range values clamp to the nearer bound, and NaN is stored as the maximum (10 for id
    // 1). In-range values, even fractional ones on the stepped id 18, are stored without rounding.
    for (const auto& c : cases) {
        set({{c.id, c.sent}});
        EXPECT_EQ(value(c.id), c.stored) << c.id << " " << c.sent;
    }
}

TEST_F(ParamsTest, ForeignEventsChangeNothing) {
    // This event is on space id 1, so it is outside the core event space.
    clap_event_param_value wrongSpace{};
    wrongSpace.header = {sizeof wrongSpace, 0, 1, CLAP_EVENT_PARAM_VALUE, 0};
    wrongSpace.param_id = 1;
    wrongSpace.value = 2;
    clap_event_param_value wrongId = wrongSpace;
    wrongId.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    // Same event type and core space, but id 23, which names no parameter.
    wrongId.param_id = 23;
    clap_event_param_mod mod{};
    // A modulation event for a valid parameter, which must not change its stored value.
    mod.header = {sizeof mod, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_MOD, 0};
    mod.param_id = 1;
    mod.amount = 2;
    clap_event_param_gesture gesture{};
    // A gesture event carries no value and must change nothing.
    gesture.header = {sizeof gesture, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_GESTURE_BEGIN, 0};
    gesture.param_id = 1;
    const clap_event_header* events[] = {&wrongSpace.header, &wrongId.header, &mod.header, &gesture.header};
    for (const clap_event_header* e : events) {
        // Dirty is cleared before each event, so one event's effect cannot hide behind an earlier
        // one.
        inst()->dirty.store(false);
        zvh::EventList list;
        zvh::push(list, e);
        ASSERT_TRUE(zvh::flush(h, list));
        EXPECT_FALSE(inst()->dirty.load()) << "type " << e->type << " space " << e->space_id;
        // All 23 parameters must still hold their table defaults after each foreign event.
        for (uint32_t i = 0; i < 23; ++i) EXPECT_EQ(value(i), kRows[i].def);
    }
    // A taken event raises dirty; of several for one parameter in a block the last one counts.
    inst()->dirty.store(false);
    zvh::EventList list;
    zvh::pushValue(list, 1, 2.0, 0);
    // Times are given out of order: the value 4.0 is last in the list but not the latest in time,
    // and it is the one kept.
    zvh::pushValue(list, 1, 7.0, 100);
    zvh::pushValue(list, 1, 4.0, 50);
    ASSERT_TRUE(zvh::flush(h, list));
    EXPECT_TRUE(inst()->dirty.load());
    EXPECT_EQ(value(1), 4.0);
}

// Appends editor events under guiEvMutex. Each entry is read in the tests as {id, value, kind},
// where kind 1 becomes a gesture begin, 0 a value and 2 a gesture end.
void queue(Plugin* p, std::initializer_list<Plugin::GuiEv> evs) {
    std::lock_guard<std::mutex> lock(p->guiEvMutex);
    for (const auto& e : evs) p->guiEvents.push_back(e);
}

TEST_F(ParamsTest, EditorQueueBecomesHostEvents) {
    ASSERT_TRUE(zvh::flush(h, zvh::EventList{}));
    EXPECT_TRUE(h.out.events.empty()) << "an empty queue sends nothing";

    // Four queued entries must come out as four host events in the same order, with the value
    // field used only by value events.
    queue(inst(), {{5, 0.0, 1}, {5, 3.0, 0}, {5, 0.0, 2}, {18, 2.0, 0}});
    ASSERT_TRUE(zvh::flush(h, zvh::EventList{}));
    EXPECT_TRUE(inst()->guiEvents.empty());
    ASSERT_EQ(h.out.events.size(), 4u);
    const uint16_t types[] = {CLAP_EVENT_PARAM_GESTURE_BEGIN, CLAP_EVENT_PARAM_VALUE, CLAP_EVENT_PARAM_GESTURE_END,
                              CLAP_EVENT_PARAM_VALUE};
    const clap_id ids[] = {5, 5, 5, 18};
    const double values[] = {0, 3.0, 0, 2.0};
    for (size_t i = 0; i < 4; ++i) {
        const clap_event_header* e = zvh::at(h.out, i);
        EXPECT_EQ(e->type, types[i]);
        // Every sent event carries time 0, the core space and no flags.
        EXPECT_EQ(e->time, 0u);
        EXPECT_EQ(e->space_id, CLAP_CORE_EVENT_SPACE_ID);
        EXPECT_EQ(e->flags, 0u);
        if (e->type == CLAP_EVENT_PARAM_VALUE) {
            // The test expects a value event to be 56 bytes with its cookie null and its note,
            // port, channel and key fields all set to -1.
            ASSERT_EQ(e->size, 56u);
            const auto* v = reinterpret_cast<const clap_event_param_value*>(e);
            EXPECT_EQ(v->param_id, ids[i]);
            EXPECT_EQ(v->cookie, nullptr);
            EXPECT_EQ(v->note_id, -1);
            EXPECT_EQ(v->port_index, -1);
            EXPECT_EQ(v->channel, -1);
            EXPECT_EQ(v->key, -1);
            EXPECT_EQ(v->value, values[i]);
        } else {
            // The test expects a gesture event to be 20 bytes, carrying only the parameter id.
            ASSERT_EQ(e->size, 20u);
            EXPECT_EQ(reinterpret_cast<const clap_event_param_gesture*>(e)->param_id, ids[i]);
        }
    }
    // Sending the queue does not touch the parameters: the editor already stored them.
    EXPECT_EQ(value(5), 5.0);
}

TEST_F(ParamsTest, EditorQueueWithoutOutputListIsDiscarded) {
    queue(inst(), {{1, 0.0, 1}, {1, 6.0, 0}});
    // With both lists null the queue is still emptied, so a later flush with an output list has
    // nothing left to send.
    h.params->flush(h.plugin, nullptr, nullptr);
    EXPECT_TRUE(inst()->guiEvents.empty());
    ASSERT_TRUE(zvh::flush(h, zvh::EventList{}));
    EXPECT_TRUE(h.out.events.empty());
}

TEST_F(ParamsTest, RefusedEventsAreLost) {
    // The host accepts only one event, so two of the three are refused. They are not kept for a
    // later flush, because the queue ends empty.
    h.outCapacity = 1;
    queue(inst(), {{2, 0.0, 1}, {2, 1.0, 0}, {2, 0.0, 2}});
    ASSERT_TRUE(zvh::flush(h, zvh::EventList{}));
    EXPECT_EQ(h.out.events.size(), 1u);
    EXPECT_TRUE(inst()->guiEvents.empty());
}

// The editor queued 1.0 for id 3 and the host sends 0.0. The host's value is the one stored, and
// the editor's event is still forwarded.
TEST_F(ParamsTest, HostEventsAreAppliedBeforeTheQueueIsSent) {
    queue(inst(), {{3, 1.0, 0}});
    zvh::EventList in;
    zvh::pushValue(in, 3, 0.0);
    ASSERT_TRUE(zvh::flush(h, in));
    EXPECT_EQ(value(3), 0.0);
    ASSERT_EQ(h.out.events.size(), 1u);
}

// A flush that finds another factor wanted asks for the main thread once,
// however often it runs before the callback comes.
TEST_F(ParamsTest, MainThreadRequestIsOneShot) {
    ASSERT_TRUE(zvh::activate(h, 48000, 1, 256));
    // The default of id 18 is 1, which is why activation runs at a factor of 2.
    ASSERT_EQ(inst()->curOs.load(), 2);
    const zvh::EventList none;
    const clap_input_events noneIn = zvh::inputList(none);
    h.params->flush(h.plugin, &noneIn, nullptr);
    EXPECT_EQ(h.callbackRequests, 0) << "the running factor is the wanted one";

    zvh::EventList to4x;
    zvh::pushValue(to4x, 18, 2);
    const clap_input_events to4xIn = zvh::inputList(to4x);
    // The wanted factor becomes 4x. This flush and the next both see it, yet only one request
    // reaches the host.
    h.params->flush(h.plugin, &to4xIn, nullptr);
    h.params->flush(h.plugin, &noneIn, nullptr);
    EXPECT_EQ(h.callbackRequests, 1);
    EXPECT_TRUE(inst()->mainRequested.load());

    // pumpMain runs the host's main-thread callback, which clears mainRequested.
    zvh::pumpMain(h);
    EXPECT_EQ(h.mainCallbacks, 1);
    EXPECT_FALSE(inst()->mainRequested.load());
    // With the flag cleared, the next flush that still finds another factor wanted asks again.
    h.params->flush(h.plugin, &noneIn, nullptr);
    EXPECT_EQ(h.callbackRequests, 2) << "served requests may be made again";
}

TEST_F(ParamsTest, InactiveFlushDoesNotAskForTheMainThread) {
    set({{18, 2}});
    set({{18, 0}});
    EXPECT_EQ(h.callbackRequests, 0);
}

}  // namespace
