// The editor record: one embedded X11 child window showing the front panel
// and the lower strip. It reaches the plug-in only through the six function
// objects installed by the plug-in's gui create; everything here runs on the
// host's main thread with the plug-in's editor mutex held.
#pragma once

#include <X11/Xlib.h>
#include <cairo/cairo.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zvgui {

struct Gui {
    Display* dpy = nullptr;                 // the plug-in's connection, not owned
    Window win = 0;                         // the child window; 0 none
    cairo_surface_t* winSurface = nullptr;  // xlib surface of win; owned
    cairo_surface_t* panel = nullptr;       // decoded panel image, RGB24 1800 x 260; owned
    int width = 0;                          // window width in pixels

    std::function<double(int)> getParam;
    std::function<void(int, double)> setParam;
    std::function<std::string()> statusText;
    std::function<void(int, bool)> gesture;  // begin (true) or end a host gesture
    double learnedPeakDb = -999.0;           // learned input peak in dB; -999 none
    std::function<void()> resetPeak;
    double meters[5] = {};                   // peak-held drive meters
    bool running = false;                    // active and not idle
    int osIndex = 0;                         // running factor as lever position 0/1/2
    std::function<void(std::vector<double>&, std::vector<double>&)> plotCurves;
    std::vector<double> curveNow;            // response of the current setting, dB
    std::vector<double> curveRef;            // response of the reference setting, dB
    std::string plotKey;                     // parameter key of the last curve request
    double lastPlotTime = 0.0;               // steady-clock seconds of that request
    bool plotPending = false;                // a curve request is held back

    int dragKnob = -1;                       // knob being dragged 0..10, -1 none
    double dragStartY = 0.0;                 // window y where the drag started
    double dragStartVal = 0.0;               // knob position 0..10 then
    int hover = -1;                          // knob 0..10, panel switch 20 + i, -1 none
    bool hoverShown = false;
    double lastClickTime = 0.0;              // X time of the last knob click, seconds
    int lastClickKnob = -2;                  // -2 none
    cairo_surface_t* scaledPanel = nullptr;  // panel scaled to the window width; owned
    double scaledPanelScale = 0.0;
    std::string lastSignature;               // signature of the last pump paint

    // What the host last asked for with show and hide: a window made by a
    // later set_parent is mapped when shown, and announces itself to XEmbed
    // hosts as mapped unless hidden.
    bool shown = false;
    bool hidden = false;

    // Counters for tests and benchmarks; they change nothing that is drawn.
    uint64_t paintCount = 0;                 // paints made by paintNow
    uint64_t panelScales = 0;                // times scaledPanel was remade
    // Monotonic seconds for the curve request's hold-back; the steady clock when empty.
    std::function<double()> plotClock;

    // Destroys the window, its surface and the scaled panel; keeps the panel.
    void closeWindow();
    // Draws the whole editor into a group and copies it to the window at once.
    void paintNow();
    // Paints the whole editor into cr (pixels; the window origin at 0, 0).
    void drawTo(cairo_t* cr);
    // Drains the X queue, handles the editor's events, repaints when needed.
    void pump();
    int hitKnob(double x, double y) const;
    double knobVal(int k) const;
    void setKnob(int k, double position);
    void moveSwitch(int p, int direction);
    std::string signature() const;
};

// The panel picture decoded into a new RGB24 image surface (caller owns it);
// null when the embedded JPEG does not decode.
cairo_surface_t* decodePanel();

// Finishes cairo's state for a display connection, so that its last requests
// go out before the connection is synchronised and closed. cairo 1.16 still
// keeps its per-display record once text was drawn there (tests/lsan.supp).
void finishDisplay(Display* d);

}  // namespace zvgui
