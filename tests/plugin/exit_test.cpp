// Teardown at process exit through the CLAP face: a host that destroys its
// instance from a static destructor or an atexit handler of its own, or
// never, with the editor open, exits cleanly.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "xserver.h"

extern char** environ;

namespace {

TEST(ClapExit, InstanceOutlivingTheRuntimeDoesNotCrash) {
    const std::string why = xtest::startServer();
    ASSERT_EQ(why, "") << why;
    for (const char* mode : {"clap-static", "clap-atexit", "clap-never"}) {
        const char* argv[] = {ZV_EXIT_PROBE, mode, ZV_CLAP_PATH, nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, ZV_EXIT_PROBE, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << mode << ": " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit status") << " "
            << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
}

}  // namespace
