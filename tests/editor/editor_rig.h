// An editor record drawn into cairo image surfaces, without X and without a
// plug-in: its callbacks are fakes over a parameter array that starts at the
// table's defaults, and every text it draws is recorded with its ink box.
#pragma once

#include <cairo/cairo.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gui.h"

namespace zvtest {

struct Rgb {
    int r, g, b;
    double luma() const { return 0.299 * r + 0.587 * g + 0.114 * b; }
};

// A text as drawn: its string, source colour and ink box in window pixels.
struct DrawnText {
    std::string s;
    double x0, y0, x1, y1;
    double r, g, b;  // solid source colour, 0..1
    double size;     // font size in the units of the context
    bool bold;
    Rgb colour() const { return {int(std::lround(r * 255)), int(std::lround(g * 255)), int(std::lround(b * 255))}; }
    double cx() const { return (x0 + x1) / 2; }
};

// Records every text the editor draws into cr (see zvgui::TextProbe); the
// probe must outlive the drawing.
void recordTexts(cairo_t* cr, std::function<void(cairo_t*, const char*)>& probe, std::vector<DrawnText>& out);

struct EditorRig {
    double params[23];
    zvgui::Gui gui;
    cairo_surface_t* shot = nullptr;  // the last paint
    std::vector<DrawnText> texts;     // the texts of the last paint
    int plotCalls = 0;                // plotCurves calls
    std::vector<double> curveNow, curveRef;  // what the fake plotCurves hands out
    double clock = 0;                 // the plot's clock, seconds

    explicit EditorRig(int width = 1400, bool withPanel = true);
    ~EditorRig();
    EditorRig(const EditorRig&) = delete;
    EditorRig& operator=(const EditorRig&) = delete;

    int height() const;  // the window height at the editor's aspect 1800 : 935
    void resize(int width);
    // Paints the whole editor into a new surface of the window's size.
    void paint();
    // Records the texts of a paint into a 1 x 1 surface: the same texts and
    // places as paint(), without the cost of filling the window.
    void paintTexts();
    Rgb at(double x, double y) const;  // pixel at window point, rounded down
    // The window pixel of a panel point and of a lower-strip point.
    double px(double u) const { return u * gui.width / 1800.0; }
    double sx(double u) const { return u * gui.width / 1200.0; }
    double sy(double u) const { return 260.0 * gui.width / 1800.0 + u * gui.width / 1200.0; }
    Rgb atPanel(double x, double y) const { return at(px(x), px(y)); }
    Rgb atStrip(double x, double y) const { return at(sx(x), sy(y)); }
    // The recorded texts equal to s.
    std::vector<DrawnText> find(const std::string& s) const;
    bool write(const std::string& path) const;

  private:
    void paintInto(int w, int h);
};

// Colour distance, the largest component difference.
int dist(Rgb a, Rgb b);
inline Rgb rgb(int r, int g, int b) { return {r, g, b}; }

}  // namespace zvtest
