// Screenshots of the whole editor for the eye, written into the build folder,
// and the layout rule they must keep: every text inside the window, no two
// texts on top of each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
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

// Pixels between two ink boxes: the larger of the horizontal and the
// vertical gap, negative when they overlap.
double gap(const DrawnText& a, const DrawnText& b) {
    return std::max(std::max(a.x0, b.x0) - std::min(a.x1, b.x1), std::max(a.y0, b.y0) - std::min(a.y1, b.y1));
}

// The widest texts each control and meter can show. The status line has the
// widest figures its format can take; the meters read far beyond their
// scales; the learned peak is the lowest a float input can give.
void widestA(EditorRig& r) {
    defaultState(r);
    r.gui.statusText = [] {
        return std::string("CPU 999 % of one core \xC2\xB7 4x oversampling \xC2\xB7 1536000 Hz \xC2\xB7 idle (silent input)");
    };
    r.params[P_LEVEL] = 5000;   // "5000 mV · +13.2 dBu"
    r.params[P_OUTDB] = -36;    // "-36.0 dB"
    r.params[P_DIR] = 0;        // "both amps summed"
    r.params[P_PWR] = 1;        // "rated power limit"
    r.params[P_SPEAKER] = 0;    // "OFF" bold
    r.params[P_OS] = 2;         // "4x", against aliasing
    r.gui.osIndex = 2;
    r.params[P_TAP] = 0;        // "LOG 15 %" bold
    r.params[P_REF] = 0;
    r.gui.learnedPeakDb = -897.7;
    for (double& m : r.gui.meters) m = 1e300;
    r.curveNow = fakeCurve(6.0);  // labels from -45 to +45 dB
}

// The other texts of the same controls at their widest.
void widestB(EditorRig& r) {
    widestA(r);
    r.params[P_OUTDB] = 24;      // "+24.0 dB"
    r.params[P_DIR] = 1;         // "post EQ, pre boost", "DIRECT" bold
    r.params[P_PWR] = 0;         // "no limit", "LINEAR" bold
    r.params[P_OS] = 1;          // "switching ..."
    r.params[P_TAP] = 1;         // "LOG 10 %" bold
    r.params[P_REF] = 1;         // "at 0 dBFS (old) · click: auto"
    const double m[5] = {9.994, 9.994, 9.994, 9999.4, 9999.4};
    std::copy(m, m + 5, r.gui.meters);
    r.curveNow = fakeCurve(-6.0);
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
                          {"flipped-2600", 2600, flippedState},
                          {"widest-1400", 1400, widestA},
                          {"widest-700", 700, widestB}};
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

// No two texts come closer than 4 px, at any width the host may give and with
// the widest value texts, and every text stays inside the window.
TEST(DrawShots, TextsKeepFourPixelsApartAtEveryWidthWithTheWidestValues) {
    void (*const states[])(EditorRig&) = {widestA, widestB};
    // The closest approach of each pair of texts that came too close, and where.
    std::map<std::string, std::pair<double, int>> close;
    int painted = 0;
    // Steps of 4 near the narrow end, where the texts come closest, then of 20.
    for (int width = 700; width <= 2800; width += width < 800 ? 4 : 20) {
        for (auto* state : states) {
            EditorRig r(width, false);
            state(r);
            r.paintTexts();
            ++painted;
            ASSERT_GT(r.texts.size(), 60u);
            for (std::size_t i = 0; i < r.texts.size(); ++i) {
                const DrawnText& a = r.texts[i];
                EXPECT_TRUE(a.x0 >= 0 && a.y0 >= 0 && a.x1 <= width && a.y1 <= r.height())
                    << "width " << width << ": \"" << a.s << "\" outside";
                for (std::size_t j = i + 1; j < r.texts.size(); ++j) {
                    const double d = gap(a, r.texts[j]);
                    if (d >= 4.0) continue;
                    auto [it, fresh] = close.try_emplace("\"" + a.s + "\" and \"" + r.texts[j].s + "\"", d, width);
                    if (!fresh && d < it->second.first) it->second = {d, width};
                }
            }
        }
    }
    EXPECT_EQ(painted, 2 * (25 + 101));
    for (const auto& [pair, at] : close)
        ADD_FAILURE() << pair << ": " << at.first << " px apart at width " << at.second;
}

}  // namespace
