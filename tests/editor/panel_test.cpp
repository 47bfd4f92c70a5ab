// The front-panel picture compiled into the plug-in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

#include "gui.h"
#include "layout.h"

namespace {

// The picture as the editor decodes it (RGB24), read by luma at panel points.
struct Decoded {
    cairo_surface_t* s = zvgui::decodePanel();
    ~Decoded() {
        if (s) cairo_surface_destroy(s);
    }
    Decoded() = default;
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
    double luma(double x, double y) const {
        const unsigned char* q = cairo_image_surface_get_data(s) +
                                 std::size_t(std::lround(y)) * cairo_image_surface_get_stride(s) +
                                 std::size_t(std::lround(x)) * 4;
        return 0.299 * q[2] + 0.587 * q[1] + 0.114 * q[0];
    }
};

// The picture's controls sit where the editor draws over them: a dark knob cap
// at every knob centre with the bright scale mark for 5 straight above it, and
// a dark bushing at every switch centre inside its lighter nut.
TEST(PanelPicture, ControlsSitAtTheLayoutPositions) {
    const Decoded d;
    ASSERT_NE(d.s, nullptr);
    for (const zvgui::KnobPos& k : zvgui::ZVKNOB) {
        SCOPED_TRACE(k.x);
        EXPECT_LT(d.luma(k.x, k.y), 60);
        EXPECT_GT(d.luma(k.x, k.y - k.r - 10), 150);
    }
    for (const zvgui::SwitchPos& s : zvgui::ZVSW) {
        SCOPED_TRACE(s.x);
        EXPECT_LT(d.luma(s.x, s.y), 50);
        EXPECT_GT(d.luma(s.x - 11, s.y - 3), 120);
    }
    EXPECT_LT(d.luma(zvgui::ZVJACK.x, zvgui::ZVJACK.y), 40);
    EXPECT_GT(d.luma(zvgui::ZVJACK.x - 17, zvgui::ZVJACK.y - 6), 120);
}

}  // namespace
