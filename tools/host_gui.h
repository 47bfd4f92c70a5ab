// The host side of an embedded editor: a top-level X window of the host's own
// as the parent, the gui calls in the order hosts make them, the plug-in's
// timers, and a PNG snapshot of what the editor painted. Main thread only.
#pragma once

#include <X11/Xlib.h>

#include <string>

#include "clap_host.h"

namespace zvh {

struct Editor {
    Display* dpy = nullptr;  // the host's own X connection (the default display)
    Window parent = 0;       // top-level window the editor lives in
    Colormap colormap = 0;   // the parent's own, when it has a visual other than the default
    Atom wmDelete = 0;
    bool offscreen = false;  // the parent bypasses the window manager (no frame, no focus)
    bool created = false;    // gui create succeeded, destroy is owed
    std::string error;
};

// Opens the host's connection and a parent window of the plug-in's size, then
// calls create, get_size, set_parent and show, and maps the parent. With
// offscreen the parent is an override-redirect window at (0, 0) that no
// window manager frames, moves or focuses: meant for a virtual X server.
bool openEditor(Host& h, Editor& e, bool offscreen = false);

// One round of the plug-in's timers (every registered one, once), then of
// its registered fds (on_fd for each that is ready now), then the flush
// requests it made (served while inactive; the next process call flushes
// while active).
void tickEditor(Host& h);

// on_fd for each registered fd that is ready now; the number of calls made.
int serveFds(Host& h);

// The first child of the parent (the editor's window), 0 when there is none.
Window editorWindow(const Editor& e);

// Writes what the editor paints as a PNG file of the parent's size, on a
// screen of any size and visual: the offscreen parent is moved over the
// screen a part at a time and the editor is asked to paint each (by show).
bool snapshot(Host& h, Editor& e, const std::string& path);

// Ticks every 33 ms and follows the parent's size until the window is
// closed. Returns 0 on a clean close.
int runEditor(Host& h, Editor& e);

// gui destroy, then the parent window and the host's connection.
void closeEditor(Host& h, Editor& e);

}  // namespace zvh
