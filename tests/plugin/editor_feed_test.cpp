// What reads the editor's X connection: the host's timer, or in hosts without
// one its fd reactor, or, with neither, nothing, and then the window selects
// no events. A flood of pointer motions must not pile up in the process.

#include <malloc.h>

#include <cstddef>

#include "editor_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer allocator's count of live heap bytes (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Heap bytes in use by this process (the plug-in and its X and cairo
// libraries included). Under AddressSanitizer the allocator's own count,
// which leaves out the freed blocks it holds in quarantine.
long heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
#endif
}

constexpr int kMotions = 200000;
// Left in the heap by 200,000 queued motions: about 45 MB (some 225 bytes
// each); what the heap may grow by while they are read or never sent.
constexpr long kGrowthLimit = 6L << 20;

struct EditorFeedTest : EditorTest {
    // Moves the host's pointer n times between two points of the editor
    // window, away from every control: one MotionNotify per move for each
    // client that selects pointer motion there. Each batch of moves is
    // followed by a round of the host's fds, as a host's loop would; batch 0
    // sends all at once.
    void wiggle(int n, int batch = 0) {
        const Window w = zvh::editorWindow(e);
        if (batch <= 0) batch = n;
        for (int done = 0; done < n;) {
            for (int i = 0; i < batch && done < n; ++i, ++done)
                XWarpPointer(e.dpy, None, w, 0, 0, 0, 0, 10 + (done & 1), 10);
            XSync(e.dpy, False);
            serve();
        }
    }
    // on_fd until the plug-in's connection has nothing more to read.
    void serve() {
        for (int round = 0; round < 100000 && zvh::serveFds(h) > 0; ++round) ++fdCalls;
    }
    long fdCalls = 0;
};

// Who reads the connection, by what the host offers: the timer when there is
// one, else the fd (for reading); the window selects the editor's events only
// when something reads them.
TEST_F(EditorFeedTest, TimerOrFdReadsTheConnection) {
    const long editorMask = ButtonPressMask | ButtonReleaseMask | LeaveWindowMask | PointerMotionMask |
                            ExposureMask | StructureNotifyMask;
    const struct Case {
        const char* name;
        bool timer, fd;
        size_t timers, fds;
        long mask;
    } cases[] = {
        {"timer and fd support", true, true, 1, 0, editorMask},
        {"timer support only", true, false, 1, 0, editorMask},
        {"fd support only", false, true, 0, 1, editorMask},
        {"neither", false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvh::closeEditor(h, e);
        e = zvh::Editor();
        h.offerTimer = c.timer;
        h.offerFd = c.fd;
        openEditor();
        EXPECT_EQ(h.timers.size(), c.timers);
        ASSERT_EQ(h.fds.size(), c.fds);
        if (c.fds) {
            EXPECT_EQ(h.fds[0].fd, ConnectionNumber(inst()->display));
            EXPECT_EQ(h.fds[0].flags, clap_posix_fd_flags_t(CLAP_POSIX_FD_READ));
        }
        XWindowAttributes wa{};
        ASSERT_TRUE(XGetWindowAttributes(e.dpy, zvh::editorWindow(e), &wa));
        EXPECT_EQ(wa.all_event_masks, c.mask);
        EXPECT_GE(ui()->paintCount, 1u) << "painted by show";
        const int unregisters = h.fdUnregisters;
        h.gui->destroy(h.plugin);
        e.created = false;
        EXPECT_TRUE(h.timers.empty());
        EXPECT_TRUE(h.fds.empty());
        EXPECT_EQ(h.fdUnregisters, unregisters + int(c.fds));
    }
}

// Without timer and fd support nothing reads the connection: 200,000 pointer
// motions, and what every paint brings back, leave nothing in Xlib's queue
// when later calls (show, set_size) read what the server sent, and the
// process does not grow by them. Show and set_size still paint.
TEST_F(EditorFeedTest, MotionFloodWithNeitherPilesNothingUp) {
    h.offerTimer = false;
    h.offerFd = false;
    openEditor();
    Display* d = inst()->display;
    const uint64_t paints = ui()->paintCount;
    const long before = heapInUse();
    ASSERT_GT(before, 0);
    wiggle(kMotions);
    ASSERT_TRUE(h.gui->show(h.plugin));  // its closing sync reads the connection
    for (int k = 0; k < 50; ++k)
        ASSERT_TRUE(h.gui->set_size(h.plugin, k % 2 ? 1000 : 1400, k % 2 ? 519 : 727));
    EXPECT_EQ(XQLength(d), 0);
    EXPECT_LT(heapInUse() - before, kGrowthLimit);
    EXPECT_EQ(ui()->paintCount, paints + 51);
}

// With fd support the events are drained through on_fd as the timer would:
// 20,000 motions in rounds of 2,000 leave nothing queued and the heap does
// not grow by them (queued, they would take some 4.5 MB), and the last move,
// onto the volume knob, is seen as hover and repainted.
TEST_F(EditorFeedTest, MotionFloodIsDrainedThroughOnFd) {
    h.offerTimer = false;
    openEditor();
    ASSERT_EQ(h.fds.size(), 1u);
    Display* d = inst()->display;
    // The plot job started by the first paint allocates its circuit meanwhile.
    if (inst()->plotThread.joinable()) inst()->plotThread.join();
    serve();
    const long before = heapInUse();
    wiggle(kMotions / 10, 2000);
    EXPECT_LT(heapInUse() - before, 1L << 20);
    EXPECT_GT(fdCalls, 0);
    EXPECT_EQ(XQLength(d), 0);
    EXPECT_EQ(ui()->hover, -1);
    // Knob 0 at panel (290, 118) is at window (226, 92) at width 1400.
    XWarpPointer(e.dpy, None, zvh::editorWindow(e), 0, 0, 0, 0, 226, 92);
    XSync(e.dpy, False);
    const uint64_t paints = ui()->paintCount;
    serve();
    EXPECT_EQ(ui()->hover, 0);
    EXPECT_EQ(ui()->paintCount, paints + 1) << "the hover repaints";
    EXPECT_EQ(XQLength(d), 0);
}

// The plug-in's destroy with the editor still open gives the fd back before
// it closes the connection.
TEST_F(EditorFeedTest, DestroyWithTheEditorOpenUnregistersTheFd) {
    h.offerTimer = false;
    openEditor();
    ASSERT_EQ(h.fds.size(), 1u);
    e.created = false;  // no gui destroy: the plug-in goes with its editor
    zvh::close(h);
    EXPECT_TRUE(h.fds.empty());
    EXPECT_EQ(h.fdUnregisters, 1);
}

}  // namespace
