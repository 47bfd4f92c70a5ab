// Mouse input and the repaint rule: the event pump turns the window's X
// events into parameter changes through the editor callbacks, and paints at
// most once per pass, when an event asked for it or the visible state (its
// signature) changed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "gui.h"
#include "layout.h"

namespace zvgui {

namespace {

// Knob positions a double click returns to: mid travel, 100 mV, 0 dB.
constexpr double RESET_PANEL = 5.0;
constexpr double RESET_INPUT = 5.406910566064481;  // 10 ln 100 / ln 5000
constexpr double RESET_OUTPUT = 6.0;
// This is compared with X event times after they are converted from milliseconds.
constexpr double DOUBLE_CLICK = 0.35;  // seconds

struct Pt {
    double x, y;
};

Pt panelPt(const Gui& g, double x, double y) {
    // This is the inverse of drawTo's panel scaling: pixels divided by width / 1800 give panel
    // units.
    const double e = g.width / 1800.0;
    return {x / e, y / e};
}

Pt stripPt(const Gui& g, double x, double y) {
    // The panel's height in pixels, 260 * e, is removed first, then the result is divided by s.
    // Example: at width 1200, a click at (600, 200) lands at strip (600, 26.7).
    const double e = g.width / 1800.0, s = g.width / 1200.0;
    return {x / s, (y - 260 * e) / s};
}

bool onRefLine(Pt p) { return std::fabs(p.x - REF_X) < REF_HALF && REF_Y0 < p.y && p.y < REF_Y1; }

// The panel switch whose click area holds p, or -1.
int panelSwitch(Pt p) {
    for (int i = 0; i < 6; ++i)
        if (std::fabs(p.x - ZVSW[i].x) <= SW_HALF_W && std::fabs(p.y - ZVSW[i].y) <= SW_HALF_H) return i;
    return -1;
}

// The lever whose box holds p, or null.
const LeverBox* lever(Pt p) {
    if (p.y < LEVER_Y0 || p.y > LEVER_Y1) return nullptr;
    for (const LeverBox& b : LEVERS)
        if (p.x >= b.x0 && p.x <= b.x1) return &b;
    return nullptr;
}

}  // namespace

int Gui::hitKnob(double x, double y) const {
    // Panel knobs are tested first and return 0..8. The strip knobs return 9 and 10, matching the
    // drag and hover codes used when drawing.
    const Pt p = panelPt(*this, x, y);
    for (int k = 0; k < 9; ++k) {
        const double dx = p.x - ZVKNOB[k].x, dy = p.y - ZVKNOB[k].y;
        if (dx * dx + dy * dy <= KNOB_HIT2) return k;
    }
    const Pt s = stripPt(*this, x, y);
    for (int k = 0; k < 2; ++k) {
        const double dx = s.x - KN_X[k], dy = s.y - KN_Y;
        if (dx * dx + dy * dy <= KN_HIT2) return 9 + k;
    }
    return -1;
}

double Gui::knobVal(int k) const {
    // Every knob position is 0..10. Panel knobs return their parameter directly. INPUT inverts the
    // logarithmic level map of parameter 17, clamped to 1..5000, and OUTPUT maps parameter 19
    // linearly from -36..24 dB.
    if (k <= 8) return getParam(KPARAM[k]);
    if (k == 9) {
        const double v = std::clamp(getParam(17), 1.0, 5000.0);
        return 10 * std::log(v) / std::log(5000.0);
    }
    return (getParam(19) + 36) / 60 * 10;
}

void Gui::setKnob(int k, double position) {
    // The position is clamped to 0..10 and snapped per knob: panel knobs to 0.1, INPUT to whole mV
    // of 5000^(pos / 10), OUTPUT to 0.5 dB. Example: INPUT at 5 gives 5000^0.5 = 70.7, stored as
    // 71.
    const double pos = std::clamp(position, 0.0, 10.0);
    if (k <= 8) {
        setParam(KPARAM[k], std::round(pos * 10) / 10);
    } else if (k == 9) {
        setParam(17, std::clamp(std::round(std::pow(5000.0, pos / 10)), 1.0, 5000.0));
    } else {
        setParam(19, std::clamp(std::round((pos / 10 * 60 - 36) * 2) / 2, -36.0, 24.0));
    }
}

void Gui::moveSwitch(int p, int direction) {
    const double v = getParam(p);
    // Parameters 18 and 21 have three positions. A plain click (direction 0) steps up by one and
    // stops at 2 instead of wrapping; wheel directions step within 0..2.
    if (p == 18 || p == 21) {
        const long n = std::lround(v) + (direction == 0 ? 1 : direction);
        setParam(p, static_cast<double>(std::clamp(n, 0L, 2L)));
    } else if (p == 20) {
        setParam(p, direction == 0 ? (v <= 0.5 ? 1.0 : 0.0) : (direction > 0 ? 1.0 : 0.0));
    } else {
        setParam(p, direction == 0 ? (v <= 0.5 ? 1.0 : 0.0) : (direction < 0 ? 1.0 : 0.0));
    }
}

std::string Gui::signature() const {
    char buf[512];
    int len = 0;
    auto add = [&](const char* fmt, auto... args) {
        // Writing stops once len passes 510, and len is capped at 511, so a truncated snprintf
        // cannot carry len past the buffer.
        if (len > 510) return;
        const int n = std::snprintf(buf + len, sizeof buf - len, fmt, args...);
        if (n > 0) len = std::min(len + n, 511);
    };
    for (int i = 0; i < 23; ++i) add("%.4g|", getParam(i));
    add("%.1f|", learnedPeakDb);
    // Meters are quantised on a log scale so tiny changes do not repaint. 60 log10(1 + m) puts m =
    // 1 at 18 and m = 1.05 at 19, after clamping m to 0..999.
    for (double m : meters) add("%d|", static_cast<int>(std::lround(60 * std::log10(1 + std::clamp(m, 0.0, 999.0)))));
    int tick = 0;
    // While a curve request is held back, the time in tenths of a second enters the signature. The
    // pump then repaints about ten times a second, and each paint lets drawTo retry the request.
    if (plotPending) {
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        tick = static_cast<int>(now * 10);
    }
    add("%d|%d|%d|%d|%d|%d|%d", running ? 1 : 0, osIndex, dragKnob, hover, hoverShown ? 1 : 0, width, tick);
    std::string s(buf, static_cast<size_t>(len));
    // The status text is part of the signature, so any change to it causes a repaint.
    if (statusText) s += statusText();
    return s;
}

void Gui::pump() {
    if (!dpy) return;
    bool repaint = false;
    // The queue is always drained, even with no window, so events never pile up on the connection.
    while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (win == 0) continue;
        // When the window is destroyed from outside, only the surface is released; the window
        // itself is already gone.
        if (ev.type == DestroyNotify && ev.xdestroywindow.window == win) {
            if (winSurface) cairo_surface_destroy(winSurface);
            winSurface = nullptr;
            win = 0;
            continue;
        }
        if (ev.xany.window != win) continue;
        switch (ev.type) {
            case ButtonPress: {
                const double x = ev.xbutton.x, y = ev.xbutton.y;
                const unsigned button = ev.xbutton.button;
                const Pt pp = panelPt(*this, x, y), sp = stripPt(*this, x, y);
                if (button == 1) {
                    const double t = ev.xbutton.time / 1000.0;
                    const int k = hitKnob(x, y);
                    // Hit tests run in order: the reference line, knobs, panel switches, then
                    // levers, and the first match takes the click. On the reference line, a click
                    // leaves the old mode, or in auto mode resets the learned peak.
                    if (onRefLine(sp)) {
                        if (getParam(22) > 0.5)
                            setParam(22, 0);
                        else if (resetPeak)
                            resetPeak();
                        repaint = true;
                    } else if (k >= 0) {
                        // A second click on the same knob within 0.35 s resets it and starts
                        // neither a drag nor a gesture. Any other knob click starts a drag from
                        // the current position and opens a host gesture for its parameter.
                        if (k == lastClickKnob && t - lastClickTime < DOUBLE_CLICK) {
                            setKnob(k, k <= 8 ? RESET_PANEL : (k == 9 ? RESET_INPUT : RESET_OUTPUT));
                        } else {
                            dragKnob = k;
                            dragStartY = y;
                            dragStartVal = knobVal(k);
                            if (gesture) gesture(knobParam(k), true);
                        }
                        hoverShown = true;
                        lastClickTime = t;
                        lastClickKnob = k;
                        repaint = true;
                    } else if (const int i = panelSwitch(pp); i >= 0) {
                        setParam(SWP[i], getParam(SWP[i]) > 0.5 ? 0 : 1);
                        repaint = true;
                    } else if (const LeverBox* b = lever(sp)) {
                        // On a three-position lever, a click at or below LEVER_MID steps up by one
                        // and a click above it steps down. Two-position levers toggle.
                        moveSwitch(b->param, b->threePos ? (sp.y >= LEVER_MID ? 1 : -1) : 0);
                        repaint = true;
                    }
                } else if (button == 4 || button == 5) {
                    // Buttons 4 and 5 are the wheel: up moves a knob by +0.2 and a lever by -1,
                    // and down does the opposite.
                    const int k = hitKnob(x, y);
                    if (k >= 0)
                        setKnob(k, knobVal(k) + (button == 4 ? 0.2 : -0.2));
                    else if (const LeverBox* b = lever(sp))
                        moveSwitch(b->param, button == 4 ? -1 : 1);
                    repaint = true;
                }
                break;
            }
            case ButtonRelease:
                if (ev.xbutton.button == 1 && dragKnob >= 0) {
                    if (gesture) gesture(knobParam(dragKnob), false);
                    dragKnob = -1;
                    repaint = true;
                }
                break;
            case MotionNotify: {
                const double x = ev.xmotion.x, y = ev.xmotion.y;
                if (dragKnob >= 0) {
                    // The rate per pixel makes a panel knob move 0.04 per panel unit and a strip
                    // knob 0.05 per strip unit at any window width, and moving upward raises the
                    // value. Example: at width 1800, a panel knob crosses its full range of 10 in
                    // 250 pixels.
                    const double rate = dragKnob <= 8 ? 0.04 / (width / 1800.0) : 0.05 / (width / 1200.0);
                    setKnob(dragKnob, dragStartVal + (dragStartY - y) * rate);
                    repaint = true;
                } else {
                    // Hover tries knobs first, then panel switches, which are coded 20 + i.
                    int h = hitKnob(x, y);
                    if (h < 0) {
                        const int i = panelSwitch(panelPt(*this, x, y));
                        h = i >= 0 ? 20 + i : -1;
                    }
                    if (h != hover) repaint = true;
                    hover = h;
                    hoverShown = hover >= 0;
                }
                break;
            }
            case LeaveNotify:
                if (hover >= 0) repaint = true;
                hover = -1;
                // During a drag, hoverShown is kept so the dragged knob stays marked.
                if (dragKnob < 0) hoverShown = false;
                break;
            case Expose:
                repaint = true;
                break;
            default:
                break;
        }
    }
    if (win == 0) return;
    std::string sig = signature();
    // At most one paint happens per pass, when an event asked for it or the signature changed. The
    // new signature is stored even when there is no surface to paint.
    if (repaint || sig != lastSignature) {
        lastSignature = std::move(sig);
        if (winSurface) paintNow();
    }
}

}  // namespace zvgui
