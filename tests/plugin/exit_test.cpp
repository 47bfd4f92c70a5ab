// Teardown at process exit through the CLAP face: a host that destroys its
// instance from a static destructor or an atexit handler of its own, or
// never, with the editor open, exits cleanly.

#include <gtest/gtest.h>

#include "exit_probe.h"

namespace {

TEST(ClapExit, InstanceOutlivingTheRuntimeDoesNotCrash) { expectCleanExits(ZV_EXIT_PROBE, "clap", ZV_CLAP_PATH); }

}  // namespace
