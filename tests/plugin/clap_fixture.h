// The built zv350vq.clap, loaded with dlopen and driven through the project's
// own host. The instance behind the host's clap_plugin is the same Plugin
// record as in plugin.h (same header, same compiler), so a test may look at
// members that the CLAP interface does not show.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "clap_host.h"
#include "plugin.h"

// A clock of the test's own for the instance (Plugin::clock): it stands still
// until the test moves it, so the host's scheduling never looks like a pause.
inline std::atomic<int64_t> testClockNs{0};
inline int64_t testClock() { return testClockNs.load(); }

struct ClapTest : ::testing::Test {
    zvh::Host h;

    void SetUp() override {
        ASSERT_TRUE(zvh::open(h, ZV_CLAP_PATH)) << h.error;
        ASSERT_TRUE(zvh::create(h)) << h.error;
        ASSERT_NE(h.params, nullptr);
        ASSERT_NE(h.state, nullptr);
    }
    void TearDown() override { zvh::close(h); }

    Plugin* inst() const { return toPlugin(h.plugin); }

    // The instance reads the test's clock from now on; it starts at 1000 s.
    void useTestClock() {
        testClockNs.store(1'000'000'000'000);
        inst()->clock = testClock;
    }
    void advanceClock(double seconds) { testClockNs.fetch_add(static_cast<int64_t>(seconds * 1e9)); }

    // [main-thread] The render mode through the plug-in's clap.render.
    void setOffline(bool offline) {
        ASSERT_NE(h.render, nullptr);
        EXPECT_TRUE(h.render->set(h.plugin, offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME));
    }

    double value(clap_id id) {
        double v = -12345;
        EXPECT_TRUE(zvh::paramValue(h, id, v));
        return v;
    }

    // Sets parameters through host events on the main thread (inactive).
    void set(std::initializer_list<std::pair<clap_id, double>> values) {
        zvh::EventList ev;
        for (const auto& [id, v] : values) zvh::pushValue(ev, id, v);
        ASSERT_TRUE(zvh::flush(h, ev));
    }

    std::string save() {
        std::string s;
        EXPECT_TRUE(zvh::saveState(h, s));
        return s;
    }
};
