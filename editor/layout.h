// Where the controls sit, shared by input handling and drawing. Panel space is
// 1800 x 260 units at the top of the window (scale width / 1800); the lower
// strip is 1200 units wide below it (scale width / 1200).
#pragma once

namespace zvgui {

struct KnobPos {
    double x, y, r;
};
struct SwitchPos {
    double x, y;
};

// The nine panel knobs and the parameter each one sets.
inline constexpr KnobPos ZVKNOB[9] = {{290, 118, 42},  {690, 118, 42},  {800, 118, 42},
                                      {910, 118, 42},  {1020, 118, 42}, {1150, 118, 42},
                                      {1420, 118, 42}, {1545, 118, 42}, {1660, 118, 42}};
inline constexpr int KPARAM[9] = {1, 5, 6, 7, 8, 9, 12, 13, 14};

// The six panel toggle switches and their parameters.
inline constexpr SwitchPos ZVSW[6] = {{175, 122}, {405, 122}, {495, 122}, {585, 122}, {1245, 122}, {1335, 122}};
inline constexpr int SWP[6] = {0, 2, 3, 4, 10, 11};

// Boost LED and power LED.
inline constexpr SwitchPos ZVLED[2] = {{1150, 48}, {1760, 128}};

// Input jack socket (panel units).
inline constexpr SwitchPos ZVJACK = {80, 128};

// Strip x of knob 9 (INPUT, parameter 17) and knob 10 (OUTPUT, parameter 19), both at strip y 72.
inline constexpr double KN_X[2] = {1020, 1130};
inline constexpr double KN_Y = 72;
inline constexpr double KN_HIT2 = 1024;  // squared hit radius of the strip knobs (32)

// Panel knob hit radius squared: 54.6 units, 1.3 times the drawn radius.
inline constexpr double KNOB_HIT2 = 2981.16;
// A panel switch takes clicks within these distances of its centre.
inline constexpr double SW_HALF_W = 32, SW_HALF_H = 52;

// The five lower-strip levers: inclusive x range, strip y 26..148 inclusive.
struct LeverBox {
    double x0, x1;
    int param;
    bool threePos;  // click direction from the half of the box, else toggle
};
inline constexpr LeverBox LEVERS[5] = {
    {28, 116, 16, false}, {138, 226, 18, true}, {250, 338, 20, false}, {362, 450, 15, false}, {474, 562, 21, true}};
inline constexpr double LEVER_Y0 = 26, LEVER_Y1 = 148, LEVER_MID = 88;

// The input-reference line: |x - 1020| < 85 and 136 < y < 154 (strict), strip units.
inline constexpr double REF_X = 1020, REF_HALF = 85, REF_Y0 = 136, REF_Y1 = 154;

// The DRIVE meters, strip units: the heading and the names from DRIVE_X, row
// k with its top at METER_T0 + METER_DT * k, its well from METER_WELL_X and
// METER_WELL_W wide, its value text from METER_VALUE_X. They sit left enough
// that the two lowest rows' values, which share their height with the INPUT
// knob's name and value text, end before those texts begin.
inline constexpr double DRIVE_X = 615, METER_T0 = 35, METER_DT = 20;
inline constexpr double METER_WELL_X = 700, METER_WELL_W = 170, METER_VALUE_X = 880;

// Parameter of control k: panel knobs through KPARAM, 9 INPUT, 10 OUTPUT.
inline constexpr int knobParam(int k) { return k <= 8 ? KPARAM[k] : (k == 9 ? 17 : 19); }

}  // namespace zvgui
