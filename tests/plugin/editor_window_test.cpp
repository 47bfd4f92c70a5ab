// The editor's window lifecycle through the built plug-in and the host's
// embedding, checked against the X server's own answers.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "editor_fixture.h"

namespace {

TEST_F(EditorTest, ApiAnswersAndSizes) {
    EXPECT_TRUE(h.gui->is_api_supported(h.plugin, "x11", false));
    EXPECT_FALSE(h.gui->is_api_supported(h.plugin, "x11", true));
    EXPECT_FALSE(h.gui->is_api_supported(h.plugin, "wayland", false));
    const char* api = nullptr;
    bool floating = true;
    ASSERT_TRUE(h.gui->get_preferred_api(h.plugin, &api, &floating));
    EXPECT_STREQ(api, "x11");
    EXPECT_FALSE(floating);
    EXPECT_FALSE(h.gui->create(h.plugin, "x11", true));
    EXPECT_EQ(inst()->gui, nullptr);

    ASSERT_TRUE(h.gui->create(h.plugin, "x11", false));
    e.created = true;
    uint32_t w = 0, hh = 0;
    ASSERT_TRUE(h.gui->get_size(h.plugin, &w, &hh));
    EXPECT_EQ(w, 1400u);
    EXPECT_EQ(hh, 727u);
    const struct {
        uint32_t in, w, h;
    } cases[] = {{699, 700, 364}, {1400, 1400, 727}, {2600, 2600, 1351}, {5000, 2600, 1351}};
    for (const auto& c : cases) {
        uint32_t aw = c.in, ah = 1;
        ASSERT_TRUE(h.gui->adjust_size(h.plugin, &aw, &ah));
        EXPECT_EQ(aw, c.w) << c.in;
        EXPECT_EQ(ah, c.h) << c.in;
    }
}

// set_size takes a size that adjust_size keeps, and the window follows; any
// other size is refused and changes nothing, neither the stored size nor the
// window, and paints nothing.
TEST_F(EditorTest, SetSizeTakesOnlySizesAdjustSizeKeeps) {
    openEditor();
    ASSERT_TRUE(h.gui->set_size(h.plugin, 1000, 519));
    const auto check = [&](uint32_t w, uint32_t hh, const std::string& what) {
        uint32_t gw = 0, gh = 0;
        h.gui->get_size(h.plugin, &gw, &gh);
        EXPECT_EQ(gw, w) << what;
        EXPECT_EQ(gh, hh) << what;
        XWindowAttributes wa{};
        ASSERT_TRUE(XGetWindowAttributes(e.dpy, zvh::editorWindow(e), &wa));
        EXPECT_EQ(wa.width, int(w)) << what;
        EXPECT_EQ(wa.height, int(hh)) << what;
        EXPECT_EQ(ui()->width, int(w)) << what;
    };
    check(1000, 519, "valid size");
    const struct {
        uint32_t w, h;
    } refused[] = {{20000, 10388}, {40000, 20778}, {4294967295u, 4294967295u}, {0, 0},
                   {1000, 100},   {1000, 520},   {699, 363},   {2601, 1351}};
    const uint64_t paints = ui()->paintCount;
    for (const auto& c : refused) {
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
        EXPECT_FALSE(h.gui->set_size(h.plugin, c.w, c.h)) << what;
        check(1000, 519, what);
    }
    EXPECT_EQ(ui()->paintCount, paints);
    // Each end of the range is taken.
    ASSERT_TRUE(h.gui->set_size(h.plugin, 700, 364));
    check(700, 364, "narrowest");
    ASSERT_TRUE(h.gui->set_size(h.plugin, 2600, 1351));
    check(2600, 1351, "widest");
}

TEST_F(EditorTest, ParentZeroMakesAChildOfTheRoot) {
    e.dpy = XOpenDisplay(nullptr);
    ASSERT_NE(e.dpy, nullptr);
    const Window root = DefaultRootWindow(e.dpy);
    ASSERT_TRUE(h.gui->create(h.plugin, "x11", false));
    e.created = true;
    clap_window win{CLAP_WINDOW_API_X11, {}};
    win.x11 = 0;
    ASSERT_TRUE(h.gui->set_parent(h.plugin, &win));
    const Window child = ui()->win;
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(XQueryTree(e.dpy, child, &r, &parent, &kids, &n));
    if (kids) XFree(kids);
    EXPECT_EQ(parent, root);
    XWindowAttributes wa{};
    ASSERT_TRUE(XGetWindowAttributes(e.dpy, ui()->win, &wa));
    EXPECT_EQ(wa.width, 1400);
    EXPECT_EQ(wa.height, 727);
    EXPECT_EQ(wa.map_state, IsUnmapped);  // set_parent alone does not map
    h.gui->destroy(h.plugin);
    e.created = false;
    for (Window w : children(root)) EXPECT_NE(w, child);
}

TEST_F(EditorTest, SecondSetParentReplacesTheWindowAndKeepsThePanel) {
    openEditor();
    const Window first = ui()->win;
    cairo_surface_t* panel = ui()->panel;
    ASSERT_NE(panel, nullptr);
    clap_window win{CLAP_WINDOW_API_X11, {}};
    win.x11 = e.parent;
    ASSERT_TRUE(h.gui->set_parent(h.plugin, &win));
    EXPECT_NE(ui()->win, first);
    EXPECT_EQ(ui()->panel, panel);
    EXPECT_EQ(ui()->panelScales, 2u);  // the cache went with the old window; the shown new one paints
    const std::vector<Window> kids = children(e.parent);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0], ui()->win);
}

// Closing the editor and moving it to a new parent both let go of the
// window's cairo surface: with the test's own reference taken first, that
// reference is the only one left afterwards.
TEST_F(EditorTest, DestroyAndNewParentReleaseTheWindowSurface) {
    const bool reparent[] = {false, true};
    for (bool again : reparent) {
        openEditor();
        cairo_surface_t* s = cairo_surface_reference(ui()->winSurface);
        ASSERT_NE(s, nullptr);
        if (again) {
            clap_window win{CLAP_WINDOW_API_X11, {}};
            win.x11 = e.parent;
            ASSERT_TRUE(h.gui->set_parent(h.plugin, &win));
            EXPECT_NE(ui()->winSurface, s);
        } else {
            h.gui->destroy(h.plugin);
            e.created = false;
        }
        EXPECT_EQ(cairo_surface_get_reference_count(s), 1u) << (again ? "second set_parent" : "destroy");
        cairo_surface_destroy(s);
        zvh::closeEditor(h, e);
    }
}

TEST_F(EditorTest, ShowAndHideMapAndUnmap) {
    ASSERT_TRUE(h.gui->create(h.plugin, "x11", false));
    e.created = true;
    EXPECT_TRUE(h.gui->show(h.plugin));  // before set_parent: nothing to map, no harm
    EXPECT_TRUE(h.gui->hide(h.plugin));
    h.gui->destroy(h.plugin);
    e.created = false;
    EXPECT_FALSE(h.gui->show(h.plugin));  // no editor
    EXPECT_FALSE(h.gui->hide(h.plugin));

    openEditor();
    const Window w = zvh::editorWindow(e);
    XWindowAttributes wa{};
    ASSERT_TRUE(XGetWindowAttributes(e.dpy, w, &wa));
    EXPECT_EQ(wa.map_state, IsViewable);
    EXPECT_TRUE(h.gui->hide(h.plugin));
    ASSERT_TRUE(XGetWindowAttributes(e.dpy, w, &wa));
    EXPECT_EQ(wa.map_state, IsUnmapped);
    EXPECT_TRUE(h.gui->show(h.plugin));
    EXPECT_TRUE(h.gui->show(h.plugin));
    ASSERT_TRUE(XGetWindowAttributes(e.dpy, w, &wa));
    EXPECT_EQ(wa.map_state, IsViewable);
}

// What the host asked for with show and hide carries over to a window that a
// later set_parent makes: a host that shows first, or moves a shown editor
// to a new parent, sees it; a hidden one stays hidden and says so to XEmbed.
TEST_F(EditorTest, ShowAndHideCarryOverToANewParent) {
    auto mapState = [&] {
        XSync(inst()->display, False);
        XWindowAttributes wa{};
        EXPECT_TRUE(XGetWindowAttributes(e.dpy, zvh::editorWindow(e), &wa));
        return wa.map_state;
    };
    auto xembedFlags = [&] {
        const Atom a = XInternAtom(e.dpy, "_XEMBED_INFO", False);
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        long flags = -1;
        if (XGetWindowProperty(e.dpy, zvh::editorWindow(e), a, 0, 2, False, AnyPropertyType, &type, &format, &n,
                               &after, &data) == Success &&
            n == 2)
            flags = reinterpret_cast<const long*>(data)[1];
        if (data) XFree(data);
        return flags;
    };
    openEditor();  // create, set_parent, show
    clap_window win{};
    win.api = CLAP_WINDOW_API_X11;
    win.x11 = e.parent;
    ASSERT_TRUE(h.gui->set_parent(h.plugin, &win));  // shown: the new window is mapped
    EXPECT_EQ(mapState(), IsViewable);
    EXPECT_EQ(xembedFlags(), 1);
    ASSERT_TRUE(h.gui->hide(h.plugin));
    EXPECT_EQ(xembedFlags(), 0);
    ASSERT_TRUE(h.gui->set_parent(h.plugin, &win));  // hidden: stays unmapped
    EXPECT_EQ(mapState(), IsUnmapped);
    EXPECT_EQ(xembedFlags(), 0);

    h.gui->destroy(h.plugin);
    ASSERT_TRUE(h.gui->create(h.plugin, "x11", false));
    ASSERT_TRUE(h.gui->show(h.plugin));  // before any parent
    ASSERT_TRUE(h.gui->set_parent(h.plugin, &win));
    EXPECT_EQ(mapState(), IsViewable);
    EXPECT_EQ(xembedFlags(), 1);
}

TEST_F(EditorTest, ChildAnnouncesXEmbedInfo) {
    openEditor();
    const Atom a = XInternAtom(e.dpy, "_XEMBED_INFO", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(e.dpy, zvh::editorWindow(e), a, 0, 2, False, AnyPropertyType, &type, &format, &n,
                                 &after, &data),
              Success);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(format, 32);
    const long* v = reinterpret_cast<const long*>(data);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 1);
    XFree(data);
}

TEST_F(EditorTest, DestroyLeavesNoChildAndCreateReusesTheConnection) {
    openEditor();
    Display* d = inst()->display;
    ASSERT_NE(d, nullptr);
    h.gui->destroy(h.plugin);
    e.created = false;
    EXPECT_TRUE(children(e.parent).empty());
    EXPECT_EQ(inst()->gui, nullptr);
    EXPECT_TRUE(h.timers.empty());
    h.gui->destroy(h.plugin);  // twice: nothing more happens
    ASSERT_TRUE(h.gui->create(h.plugin, "x11", false));
    e.created = true;
    EXPECT_EQ(inst()->display, d);
    EXPECT_EQ(h.timers.size(), 1u);
    EXPECT_EQ(h.timers[0].periodMs, 33u);
}

// The host destroys the plug-in while its editor is open: the timer is
// unregistered, the window leaves the server, the editor's images are let go
// (the test's own reference is the only one left) and the X connection closes.
TEST_F(EditorTest, PlugInDestroyedWithItsEditorOpen) {
    openEditor();
    tick(2);
    ASSERT_EQ(children(e.parent).size(), 1u);
    cairo_surface_t* panel = cairo_surface_reference(ui()->panel);
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(inst()->display, nullptr);
    h.plugin->destroy(h.plugin);
    h.plugin = nullptr;
    e.created = false;
    EXPECT_TRUE(h.timers.empty());
    XSync(e.dpy, False);
    EXPECT_TRUE(children(e.parent).empty());
    EXPECT_EQ(cairo_surface_get_reference_count(panel), 1u);
    cairo_surface_destroy(panel);
}

TEST_F(EditorTest, DestroyDuringADragQueuesOneGestureEndAndAsksForAFlush) {
    openEditor();
    ui()->gesture(P_BASS, true);
    ui()->setParam(P_BASS, 7.0);
    tick();
    EXPECT_EQ(takeOut(), (std::vector<Rec>{begin(P_BASS), val(P_BASS, 7.0)}));
    const int flushes = h.flushRequests;
    h.gui->destroy(h.plugin);
    e.created = false;
    EXPECT_EQ(h.flushRequests, flushes + 1);
    zvh::pumpMain(h);
    EXPECT_EQ(takeOut(), (std::vector<Rec>{end(P_BASS)}));
    EXPECT_EQ(inst()->gestureParam, -1);
}

TEST_F(EditorTest, WithoutTimerSupportTheEditorStillOpensAndPaints) {
    h.offerTimer = false;
    openEditor();
    EXPECT_TRUE(h.timers.empty());
    EXPECT_EQ(inst()->timerId, CLAP_INVALID_ID);
    EXPECT_GE(ui()->paintCount, 1u);
    EXPECT_TRUE(h.gui->set_size(h.plugin, 900, 468));
    EXPECT_GE(ui()->paintCount, 2u);
}

TEST_F(EditorTest, ParentWindowDestroyedFirst) {
    openEditor();
    XDestroyWindow(e.dpy, e.parent);
    XSync(e.dpy, False);
    e.parent = 0;
    const uint64_t paints = ui()->paintCount;
    tick();  // the DestroyNotify arrives
    EXPECT_EQ(ui()->win, 0u);
    EXPECT_EQ(ui()->winSurface, nullptr);
    EXPECT_TRUE(h.gui->show(h.plugin));
    EXPECT_TRUE(h.gui->set_size(h.plugin, 900, 468));
    tick();
    EXPECT_EQ(ui()->paintCount, paints);
}

// A parent whose visual is not the screen's default: the child copies it and
// the surface is made with it, so painting raises no error and shows the panel.
TEST_F(EditorTest, ParentWithAnotherVisual) {
    e.dpy = XOpenDisplay(nullptr);
    ASSERT_NE(e.dpy, nullptr);
    XVisualInfo want{};
    want.screen = DefaultScreen(e.dpy);
    want.depth = 32;
    want.c_class = TrueColor;
    int n = 0;
    XVisualInfo* vi = XGetVisualInfo(e.dpy, VisualScreenMask | VisualDepthMask | VisualClassMask, &want, &n);
    ASSERT_TRUE(vi && n > 0) << "the X server offers no 32-bit visual";
    const Window root = DefaultRootWindow(e.dpy);
    XSetWindowAttributes a{};
    a.colormap = XCreateColormap(e.dpy, root, vi->visual, AllocNone);
    a.border_pixel = 0;
    a.background_pixel = 0;
    a.override_redirect = True;
    e.parent = XCreateWindow(e.dpy, root, 0, 0, 1400, 727, 0, 32, InputOutput, vi->visual,
                             CWColormap | CWBorderPixel | CWBackPixel | CWOverrideRedirect, &a);
    XMapWindow(e.dpy, e.parent);
    XSync(e.dpy, False);
    ASSERT_TRUE(h.gui->create(h.plugin, "x11", false));
    e.created = true;
    clap_window win{CLAP_WINDOW_API_X11, {}};
    win.x11 = e.parent;
    ASSERT_TRUE(h.gui->set_parent(h.plugin, &win));
    ASSERT_TRUE(h.gui->show(h.plugin));
    XWindowAttributes wa{};
    ASSERT_TRUE(XGetWindowAttributes(e.dpy, zvh::editorWindow(e), &wa));
    EXPECT_EQ(wa.depth, 32);
    EXPECT_EQ(XVisualIDFromVisual(wa.visual), vi->visualid);
    XImage* img = XGetImage(e.dpy, zvh::editorWindow(e), 700, 500, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    EXPECT_NE(XGetPixel(img, 0, 0) & 0xFFFFFF, 0u);  // painted, not the parent's black
    XDestroyImage(img);
    XFree(vi);
}

}  // namespace

namespace {

int openFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Open and close the editor 200 times while the audio thread processes and
// drains the editor's queue: every window goes, the one connection is reused
// and closed with the instance.
TEST_F(EditorTest, OpenAndClose200TimesWithAudioRunningThreads) {
    e.dpy = XOpenDisplay(nullptr);
    ASSERT_NE(e.dpy, nullptr);
    const int fdsBefore = openFds();
    const Window root = DefaultRootWindow(e.dpy);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    e.parent = XCreateWindow(e.dpy, root, 0, 0, 1400, 727, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect, &a);
    XMapWindow(e.dpy, e.parent);
    XSync(e.dpy, False);
    ASSERT_TRUE(zvh::activate(h, 48000, 32, 64));
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> l(64), r(64), ol(64), orr(64);
        const float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        const zvh::EventList none;
        int64_t t = 0;
        while (!stop.load()) {
            zvh::process(h, in, 2, out, 2, 64, none, t);
            t += 64;
        }
    });
    Display* conn = nullptr;
    clap_window win{CLAP_WINDOW_API_X11, {}};
    win.x11 = e.parent;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(h.gui->create(h.plugin, "x11", false));
        if (i == 0) conn = inst()->display;
        ASSERT_EQ(inst()->display, conn);
        ASSERT_TRUE(h.gui->set_parent(h.plugin, &win));
        ASSERT_TRUE(h.gui->show(h.plugin));
        ui()->gesture(P_VOLUME, true);
        ui()->setParam(P_VOLUME, (i % 100) * 0.1);
        tick();
        h.gui->destroy(h.plugin);
        ASSERT_TRUE(children(e.parent).empty()) << i;
    }
    stop = true;
    audio.join();
    zvh::close(h);
    EXPECT_EQ(openFds(), fdsBefore);  // the plug-in's connection is closed
}

}  // namespace

namespace {

// Two instances with editors side by side; closing one leaves the other
// working on its own connection.
TEST_F(EditorTest, TwoInstancesCloseOne) {
    openEditor();
    zvh::Host h2;
    zvh::Editor e2;
    ASSERT_TRUE(zvh::open(h2, ZV_CLAP_PATH)) << h2.error;
    ASSERT_TRUE(zvh::create(h2)) << h2.error;
    ASSERT_TRUE(zvh::openEditor(h2, e2, true)) << e2.error;
    Display* other = toPlugin(h2.plugin)->display;
    EXPECT_NE(other, inst()->display);
    zvh::closeEditor(h2, e2);
    zvh::close(h2);
    const uint64_t paints = ui()->paintCount;
    ASSERT_TRUE(h.gui->set_size(h.plugin, 1000, 519));
    EXPECT_EQ(ui()->paintCount, paints + 1);
    XWindowAttributes wa{};
    ASSERT_TRUE(XGetWindowAttributes(e.dpy, zvh::editorWindow(e), &wa));
    EXPECT_EQ(wa.width, 1000);
    tick();
    EXPECT_EQ(ui()->win, zvh::editorWindow(e));
}

// The command-line host's --screenshot writes the editor as a PNG of its size.
// The tool unloads the plug-in and with it cairo, whose process-lifetime
// caches would then count as leaks: the leak check is off for the tool (the
// other tests check the editor's memory in this process, where cairo stays).
// Returns the picture as cairo reads it back, null when the tool wrote none.
cairo_surface_t* toolScreenshot(const std::string& display, const std::string& name) {
    const std::string path = ::testing::TempDir() + name;
    std::remove(path.c_str());
    const std::string cmd = "DISPLAY='" + display + "' LSAN_OPTIONS=detect_leaks=0 '" + ZV_HOST_EXE + "' '" +
                            ZV_CLAP_PATH + "' --screenshot '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << display;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    std::remove(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) return s;
    cairo_surface_destroy(s);
    ADD_FAILURE() << "no PNG from the tool on " << display;
    return nullptr;
}

// Pixel (x, y) of an image surface as 0xRRGGBB.
uint32_t pixel(cairo_surface_t* s, int x, int y) {
    uint32_t p;
    std::memcpy(&p, cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + 4 * x, 4);
    return p & 0xffffff;
}

TEST_F(EditorTest, HostToolScreenshot) {
    cairo_surface_t* s = toolScreenshot(std::getenv("DISPLAY"), "zv_editor_shot.png");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(s), 1400);
    EXPECT_EQ(cairo_image_surface_get_height(s), 727);
    cairo_surface_destroy(s);
}

// xvfb-run's default screen: 640 x 480 at depth 8, with no visual of more
// colours. The tool reads the editor through the colormap, a screen-sized
// part at a time, and its picture is the one a 24-bit screen gives: over the
// panel (the part that does not change while the tool runs) within the error
// of the server's 8-bit colour cube, a few steps of 255 on average.
TEST_F(EditorTest, HostToolScreenshotOnASmallEightBitScreen) {
    xtest::OtherServer small("640x480x8");
    ASSERT_EQ(small.failure, "") << small.failure;
    cairo_surface_t* a = toolScreenshot(small.display, "zv_editor_shot8.png");
    cairo_surface_t* b = toolScreenshot(std::getenv("DISPLAY"), "zv_editor_shot24.png");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(a), 1400);
    EXPECT_EQ(cairo_image_surface_get_height(a), 727);
    const int panelH = 1400 * 260 / 1800;
    double diff = 0;
    int far = 0;
    for (int y = 0; y < panelH; ++y)
        for (int x = 0; x < 1400; ++x) {
            const uint32_t p = pixel(a, x, y), q = pixel(b, x, y);
            int d = 0;
            for (int c = 0; c < 24; c += 8) d = std::max(d, std::abs(int(p >> c & 0xff) - int(q >> c & 0xff)));
            diff += d;
            if (d > 64) ++far;
        }
    diff /= 1400.0 * panelH;
    EXPECT_LT(diff, 12.0);
    EXPECT_LT(far, 1400 * panelH / 100);
    // Every part of the picture was read: no screen-sized part is left black.
    for (int y = 0; y < 727; y += 240)
        for (int x = 0; x < 1400; x += 320) {
            bool lit = false;
            for (int yy = y; yy < std::min(y + 240, 727) && !lit; ++yy)
                for (int xx = x; xx < std::min(x + 320, 1400) && !lit; ++xx) lit = pixel(a, xx, yy) != 0;
            EXPECT_TRUE(lit) << "part at " << x << ", " << y;
        }
    cairo_surface_destroy(a);
    cairo_surface_destroy(b);
}

}  // namespace

namespace {

// A display that cannot be opened: create answers false and leaves nothing;
// a later create tries again. Calls in odd orders answer sensibly.
TEST_F(EditorTest, NoDisplayAndCallsInOddOrders) {
    const std::string display = std::getenv("DISPLAY");
    setenv("DISPLAY", ":987", 1);  // no server there
    EXPECT_FALSE(h.gui->create(h.plugin, "x11", false));
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(inst()->gui, nullptr);
    EXPECT_EQ(inst()->display, nullptr);
    EXPECT_TRUE(h.timers.empty());

    h.gui->destroy(h.plugin);  // destroy with no create
    EXPECT_TRUE(h.gui->set_size(h.plugin, 1200, 623));  // set_size before create is kept
    clap_window win{CLAP_WINDOW_API_X11, {}};
    EXPECT_FALSE(h.gui->set_parent(h.plugin, &win));
    ASSERT_TRUE(h.gui->create(h.plugin, "x11", false));
    e.created = true;
    uint32_t w = 0, hh = 0;
    h.gui->get_size(h.plugin, &w, &hh);
    EXPECT_EQ(w, 1200u);
    EXPECT_EQ(hh, 623u);
    ASSERT_TRUE(h.gui->create(h.plugin, "x11", false));  // again: same record, no second timer
    EXPECT_EQ(h.timers.size(), 1u);
}

}  // namespace
