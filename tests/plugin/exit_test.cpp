// Teardown at process exit through the CLAP face: a host that destroys its
// instance from a static destructor or an atexit handler of its own, or
// never, with the editor open, exits cleanly.

#include <gtest/gtest.h>

#include "exit_probe.h"
#include "xserver.h"

namespace {

TEST(ClapExit, InstanceOutlivingTheRuntimeDoesNotCrash) {
    const std::string why = xtest::startServer();
    ASSERT_EQ(why, "") << why;
    for (const char* mode : {"clap-static", "clap-atexit", "clap-never"}) {
        const int status = runExitProbe(ZV_EXIT_PROBE, mode, ZV_CLAP_PATH);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode << ": " << describeStatus(status);
    }
}

}  // namespace
