// Screenshots of the whole editor for the eye, written into the build folder,
// and the layout rule they must keep: every text inside the window, no two
// texts on top of each other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "editor_rig.h"
#include "layout.h"
#include "params.h"

namespace {

using zvtest::DrawnText;
using zvtest::EditorRig;

// A response shaped like a bass amp's, in dB re 1 kHz: bass hump, mid dip,
// presence, low cut and a speaker's treble roll-off; depth scales the tone stack.
std::vector<double> fakeCurve(double depth) {
    auto v = [depth](double f) {
        const double l = std::log(f);
        auto bump = [l](double fc, double w) { return std::exp(-std::pow(l - std::log(fc), 2) / w); };
        return depth * (7 * bump(70, 0.9) - 6 * bump(600, 0.7) + 4 * bump(3500, 0.5)) -
               14 * std::fmax(0, std::log(35 / f)) - 16 * std::fmax(0, std::log(f / 5000));
    };
    std::vector<double> c(120);
    for (int i = 0; i < 120; ++i) c[i] = v(20 * std::pow(1000.0, i / 119.0)) - v(1000);
    return c;
}

void defaultState(EditorRig& r) {
    r.curveNow = fakeCurve(1.0);
    r.curveRef = fakeCurve(0.35);
    r.gui.running = true;
    r.gui.osIndex = 1;
    r.gui.learnedPeakDb = -6.3;
    const double m[5] = {0.35, 0.52, 0.18, 42, 11.5};
    std::copy(m, m + 5, r.gui.meters);
}

// Every panel switch and strip lever the other way, knobs turned, hot meters,
// the fixed input reference, a knob dragged and a switch hovered.
void flippedState(EditorRig& r) {
    defaultState(r);
    for (int p : {P_PAD, P_LOCUT, P_CONTOUR, P_HIBOOST, P_BSW, P_BIAMP, P_SPEAKER, P_DIR, P_PWR})
        r.params[p] = r.params[p] > 0.5 ? 0 : 1;
    r.params[P_OS] = 2;
    r.params[P_TAP] = 2;
    r.params[P_REF] = 1;
    const double knobs[9] = {8.5, 3, 7, 2, 9, 10, 0, 6.5, 4};
    for (int k = 0; k < 9; ++k) r.params[zvgui::KPARAM[k]] = knobs[k];
    r.params[P_LEVEL] = 2400;
    r.params[P_OUTDB] = -7.5;
    r.curveNow = fakeCurve(1.8);
    const double m[5] = {1.22, 0.81, 0.55, 338, 96};
    std::copy(m, m + 5, r.gui.meters);
    r.gui.dragKnob = 2;
    r.gui.hover = 24;
}

bool overlap(const DrawnText& a, const DrawnText& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

TEST(DrawShots, WholeEditorAtThreeWidthsKeepsItsTextsApartAndInside) {
    const std::string dir = ZV_SHOT_DIR;
    std::filesystem::create_directories(dir);
    struct Shot {
        const char* name;
        int width;
        void (*state)(EditorRig&);
    };
    const Shot shots[] = {{"default-1400", 1400, defaultState},
                          {"flipped-1400", 1400, flippedState},
                          {"default-700", 700, defaultState},
                          {"flipped-2600", 2600, flippedState}};
    for (const Shot& s : shots) {
        SCOPED_TRACE(s.name);
        EditorRig r(s.width);
        s.state(r);
        r.paint();
        ASSERT_FALSE(r.texts.empty());
        const std::string path = dir + "/editor-" + s.name + ".png";
        ASSERT_TRUE(r.write(path));
        std::printf("editor screenshot: %s\n", path.c_str());
        for (std::size_t i = 0; i < r.texts.size(); ++i) {
            const DrawnText& a = r.texts[i];
            EXPECT_TRUE(a.x0 >= 0 && a.y0 >= 0 && a.x1 <= s.width && a.y1 <= r.height()) << a.s;
            for (std::size_t j = i + 1; j < r.texts.size(); ++j)
                EXPECT_FALSE(overlap(a, r.texts[j])) << "\"" << a.s << "\" and \"" << r.texts[j].s << "\"";
        }
    }
}

}  // namespace
