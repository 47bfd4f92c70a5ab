// The front-panel picture compiled into the plug-in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <stb/stb_image.h>

#include "layout.h"
#include "panel.h"

namespace {

// The marker of the first start-of-frame segment, walking the segments from
// the start of the image; 0 when there is none.
int frameMarker(const unsigned char* p, std::size_t n, bool& jfifFirst) {
    jfifFirst = false;
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return 0;
    std::size_t i = 2;
    bool first = true;
    while (i + 4 <= n && p[i] == 0xFF) {
        int m = p[i + 1];
        std::size_t len = std::size_t(p[i + 2]) << 8 | p[i + 3];
        if (first) jfifFirst = m == 0xE0 && len >= 7 && i + 9 <= n && std::memcmp(p + i + 4, "JFIF", 5) == 0;
        first = false;
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return m;
        i += 2 + len;
    }
    return 0;
}

struct Decoded {
    int w = 0, h = 0, comp = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> px{nullptr, stbi_image_free};
    double luma(double x, double y) const {
        const unsigned char* q = px.get() + (std::size_t(std::lround(y)) * w + std::size_t(std::lround(x))) * 3;
        return 0.299 * q[0] + 0.587 * q[1] + 0.114 * q[2];
    }
};

Decoded decode() {
    Decoded d;
    d.px.reset(stbi_load_from_memory(ZVPANEL_JPG, int(ZVPANEL_JPG_SIZE), &d.w, &d.h, &d.comp, 3));
    return d;
}

TEST(PanelPicture, IsBaselineJfifOf1800By260With3Components) {
    bool jfif = false;
    ASSERT_EQ(frameMarker(ZVPANEL_JPG, ZVPANEL_JPG_SIZE, jfif), 0xC0);  // SOF0: baseline DCT
    EXPECT_TRUE(jfif);
    Decoded d = decode();
    ASSERT_NE(d.px, nullptr) << stbi_failure_reason();
    EXPECT_EQ(d.w, 1800);
    EXPECT_EQ(d.h, 260);
    EXPECT_EQ(d.comp, 3);
    // The frame header itself: 8-bit samples, 260 lines, 1800 columns, 3 components.
    const unsigned char* p = ZVPANEL_JPG + 2;
    while (p[1] != 0xC0) p += 2 + (p[2] << 8 | p[3]);
    EXPECT_EQ(p[4], 8);
    EXPECT_EQ(p[5] << 8 | p[6], 260);
    EXPECT_EQ(p[7] << 8 | p[8], 1800);
    EXPECT_EQ(p[9], 3);
}

// The picture's controls sit where the editor draws over them: a dark knob cap
// at every knob centre with the bright scale mark for 5 straight above it, and
// a dark bushing at every switch centre inside its lighter nut.
TEST(PanelPicture, ControlsSitAtTheLayoutPositions) {
    Decoded d = decode();
    ASSERT_NE(d.px, nullptr);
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
