// The X error guard against a private X server, and the embedded panel picture.

#include <gtest/gtest.h>

#include <cstring>

#include "gui.h"
#include "panel.h"
#include "vhx.h"
#include "xserver.h"

namespace {

// Number of times hostHandler has run. SetUp sets it back to 0, so each test counts only its own
// calls.
int gHostErrors = 0;
int hostHandler(Display*, XErrorEvent*) {
    ++gHostErrors;
    return 0;
}
// Has a different address from hostHandler, so a test can tell which of the two is installed.
int otherHandler(Display*, XErrorEvent*) { return 0; }

// A request that fails with BadWindow.
void badRequest(Display* d) { XUnmapWindow(d, 0x1fffff); }

// The current handler, left in force.
XErrorHandler current() {
    // XSetErrorHandler installs its argument and returns the handler it replaced. A null argument
    // puts Xlib's default in place, and reinstalling h straight after leaves things as they were.
    XErrorHandler h = XSetErrorHandler(nullptr);
    XSetErrorHandler(h);
    return h;
}

// Opens two connections to the same private server. Only plug is entered in vhx::reg().displays,
// so the guard treats errors on plug as the plug-in's and errors on host as the host's.
struct Guard : ::testing::Test {
    Display* plug = nullptr;  // stands for the plug-in's connection
    Display* host = nullptr;  // the host's own
    XErrorHandler xlibDefault = nullptr;

    void SetUp() override {
        const std::string why = xtest::startServer();
        ASSERT_EQ(why, "") << why;
        plug = XOpenDisplay(nullptr);
        host = XOpenDisplay(nullptr);
        ASSERT_TRUE(plug && host);
        std::lock_guard<std::mutex> lock(vhx::reg().mutex);
        vhx::reg().displays.insert(plug);
        // Installing null and reading it back through current() is how the test gets the address
        // of Xlib's default handler, which is needed for the comparison after the default-handler
        // test.
        XSetErrorHandler(nullptr);
        xlibDefault = current();
        gHostErrors = 0;
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(vhx::reg().mutex);
            // The pointer leaves the registry before the display is closed below, so the registry
            // does not hold a closed connection.
            vhx::reg().displays.erase(plug);
        }
        // Each test then starts from Xlib's default handler rather than whatever the last test
        // installed.
        XSetErrorHandler(nullptr);
        if (plug) XCloseDisplay(plug);
        if (host) XCloseDisplay(host);
    }
};

TEST_F(Guard, SwallowsThePluginsErrorsAndRestoresTheHostHandler) {
    XSetErrorHandler(hostHandler);
    {
        const vhx::Guard g;
        EXPECT_EQ(current(), vhx::onError);
        badRequest(plug);  // delivered by the guard's own sync at its end
    }
    // The BadWindow on plug went to vhx::onError and was swallowed, not passed on to hostHandler.
    // Closing the guard also clears prevH and depth.
    EXPECT_EQ(gHostErrors, 0);
    EXPECT_EQ(current(), hostHandler);
    EXPECT_EQ(vhx::prevH(), nullptr);
    EXPECT_EQ(vhx::depth(), 0);
}

// Xlib's default handler ends the process on an error, so this test passing means onError kept the
// plug-in's BadWindow from reaching it.
TEST_F(Guard, WithXlibsDefaultHandlerThePluginsErrorDoesNotEndTheProcess) {
    {
        const vhx::Guard g;
        badRequest(plug);
        XSync(plug, False);
    }
    EXPECT_EQ(current(), xlibDefault);
}

TEST_F(Guard, ErrorsOnTheHostsConnectionReachTheHostsHandler) {
    XSetErrorHandler(hostHandler);
    {
        const vhx::Guard g;
        badRequest(host);
        // XSync waits for the server's reply, so the error from host has been handled before the
        // count is checked. host is not registered, so onError passes the error on to the saved
        // hostHandler.
        XSync(host, False);
        EXPECT_EQ(gHostErrors, 1);
    }
    badRequest(host);
    XSync(host, False);
    // Once the guard has ended, hostHandler is in force again and gets the second error directly.
    EXPECT_EQ(gHostErrors, 2);
}

TEST_F(Guard, NestedGuardsInstallOnce) {
    XSetErrorHandler(hostHandler);
    {
        const vhx::Guard outer;
        EXPECT_EQ(vhx::prevH(), hostHandler);
        {
            const vhx::Guard inner;
            EXPECT_EQ(vhx::depth(), 2);
            EXPECT_EQ(vhx::prevH(), hostHandler);
            badRequest(plug);
        }
        EXPECT_EQ(current(), vhx::onError);  // the inner end restored nothing
        EXPECT_EQ(vhx::prevH(), hostHandler);
        XSync(plug, False);
    }
    EXPECT_EQ(gHostErrors, 0);
    EXPECT_EQ(current(), hostHandler);
}

TEST_F(Guard, AHandlerInstalledDuringTheGuardStaysInForce) {
    XSetErrorHandler(hostHandler);
    {
        const vhx::Guard g;
        XSetErrorHandler(otherHandler);
    }
    // If the guard ends and finds a handler other than vhx::onError in place, it leaves that
    // handler in force.
    EXPECT_EQ(current(), otherHandler);
}

// Big-endian 16-bit value at p.
unsigned be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

TEST(Panel, EmbeddedPictureIsABaselineJpegThatDecodesTo1800x260) {
    const unsigned char* d = ZVPANEL_JPG;
    // At least 20 bytes, so the fixed header reads up to offset 11 stay inside the data.
    ASSERT_GT(ZVPANEL_JPG_SIZE, 20u);
    ASSERT_EQ(be16(d), 0xFFD8u);  // SOI
    ASSERT_EQ(be16(d + 2), 0xFFE0u);
    // Compares five bytes, so the NUL after "JFIF" is checked too. The identifier follows the SOI
    // marker, the APP0 marker and APP0's two length bytes.
    EXPECT_EQ(std::memcmp(d + 6, "JFIF", 5), 0);
    // Walk the segments to the frame header: baseline (SOF0) only.
    size_t at = 2;
    bool found = false;
    while (at + 4 <= ZVPANEL_JPG_SIZE && d[at] == 0xFF) {
        const unsigned marker = d[at + 1], len = be16(d + at + 2);
        // SOF1 to SOF15 are the non-baseline frame headers. 0xC4, 0xC8 and 0xCC are other markers
        // in that range, not frames.
        ASSERT_FALSE(marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            << "not a baseline JPEG";
        if (marker == 0xC0) {
            EXPECT_EQ(d[at + 4], 8);  // precision
            // SOF0 layout after the marker: length (2 bytes), precision (1), height (2), width
            // (2), component count (1).
            EXPECT_EQ(be16(d + at + 5), 260u);
            EXPECT_EQ(be16(d + at + 7), 1800u);
            EXPECT_EQ(d[at + 9], 3);  // components
            found = true;
            break;
        }
        // The segment length counts its own two bytes but not the marker, so an APP0 at offset 2
        // with length 16 puts the next marker at 20.
        at += 2 + len;
    }
    EXPECT_TRUE(found);

    cairo_surface_t* s = zvgui::decodePanel();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cairo_image_surface_get_format(s), CAIRO_FORMAT_RGB24);
    EXPECT_EQ(cairo_image_surface_get_width(s), 1800);
    EXPECT_EQ(cairo_image_surface_get_height(s), 260);
    // Every pixel is opaque: 0xFF in the top byte.
    const unsigned char* px = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < 260; y += 37)
        for (int x = 0; x < 1800; x += 97) EXPECT_EQ(px[y * stride + 4 * x + 3], 0xFF);
    cairo_surface_destroy(s);
}

}  // namespace
