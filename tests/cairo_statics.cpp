// Cairo keeps its font faces and scaled fonts, and fontconfig its
// configuration, for the life of the process; freeing both after the last
// test keeps the leak checker's report to what the tests themselves leave
// behind. Linked into every test executable that draws.

#include <cairo/cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

namespace {

struct CairoStatics : ::testing::Environment {
    void TearDown() override {
        cairo_debug_reset_static_data();
        FcFini();
    }
};
const auto* const cairoStatics = ::testing::AddGlobalTestEnvironment(new CairoStatics);

}  // namespace
