/*
 * Declares the value-name lists and the PD table of all 23 parameters, and turns the shared atomic
 * parameter array into the values the amplifier needs. desiredOs picks the oversampling factor,
 * and toSetting builds a zv::Setting from the knob, switch and taper rows.
 */
#include "params.h"

#include <cmath>

// A list's entry index is the parameter's value, so each array's length must equal the count
// column of the PD rows that point to it.
const char* const N_INOUT[2] = {"Out", "In"};
const char* const N_BSW[2] = {"Off (preset level)", "On"};
const char* const N_BIAMP[2] = {"Full range", "Bi-amp"};
const char* const N_PWR[2] = {"Linear (no clipping)", "On (clipping at 300 W / 100 W)"};
const char* const N_ONOFF[2] = {"Off", "On"};
const char* const N_OS[3] = {"1x", "2x", "4x"};
const char* const N_DIR[2] = {"Speaker outputs (300 W + 100 W amps)", "Direct out (post EQ, pre boost)"};
const char* const N_TAP[3] = {"Log 15 % (original)", "Log 10 %", "Linear"};
namespace vhin {
const char* const N_REF[2] = {"Peak of your playing (auto)", "0 dBFS (fixed, before this version)"};
}

// Knobs are panel positions 0..10; 17 is the instrument's peak level in mV
// that digital full scale stands for; 19 is the output level in dB.
const ParamDesc PD[N_PARAMS] = {
    {"-10 dB input pad", 0, 1, 0, N_INOUT, 2},
    {"Volume", 0, 10, 5, nullptr, 0},
    {"Lo Cut", 0, 1, 0, N_INOUT, 2},
    {"Mid Contour", 0, 1, 0, N_INOUT, 2},
    {"Hi Boost", 0, 1, 0, N_INOUT, 2},
    {"Treble", 0, 10, 5, nullptr, 0},
    {"Hi Mid", 0, 10, 5, nullptr, 0},
    {"Lo Mid", 0, 10, 5, nullptr, 0},
    {"Bass", 0, 10, 5, nullptr, 0},
    {"Boost", 0, 10, 5, nullptr, 0},
    {"Boost switch (footswitch)", 0, 1, 1, N_BSW, 2},
    {"Bi-Amp", 0, 1, 0, N_BIAMP, 2},
    {"Bi-Amp frequency", 0, 10, 5, nullptr, 0},
    {"Hi Master (100 W amp)", 0, 10, 5, nullptr, 0},
    {"Lo Master (300 W amp)", 0, 10, 5, nullptr, 0},
    {"Power amps", 0, 1, 1, N_PWR, 2},
    {"Speaker (15\" CB158, vented box, estimated)", 0, 1, 0, N_ONOFF, 2},
    {"Instrument level (mV peak)", 1, 5000, 100, nullptr, 0},
    {"Oversampling (distortion)", 0, 2, 1, N_OS, 3},
    {"Output level (dB)", -36, 24, 0, nullptr, 0},
    {"Output", 0, 1, 0, N_DIR, 2},
    {"Volume pot taper", 0, 2, 0, N_TAP, 3},
    {"Input reference", 0, 1, 0, vhin::N_REF, 2},
};

int desiredOs(const std::atomic<double>* params) {
    // A NaN value stays NaN after rounding, so both tests fail and the factor is 4.
    const double r = std::round(params[P_OS].load());
    if (r <= 0) return 1;
    if (r == 1) return 2;
    return 4;
}

zv::Setting toSetting(const std::atomic<double>* params) {
    // Knob positions 0..10 become 0..1; Volume at its default of 5 gives 0.5.
    auto knob = [&](int i) { return params[i].load() / 10; };
    // A switch counts as on only when its value is strictly above 0.5.
    auto on = [&](int i) { return params[i].load() > 0.5; };
    // Only the knob, switch and taper rows are read here; level, oversampling, output dB, power,
    // speaker, output and reference rows are not part of the setting.
    zv::Setting s;
    s.volume = knob(P_VOLUME);
    s.treble = knob(P_TREBLE);
    s.hiMid = knob(P_HIMID);
    s.loMid = knob(P_LOMID);
    s.bass = knob(P_BASS);
    s.boost = knob(P_BOOST);
    s.biAmpFreq = knob(P_BIAMPFREQ);
    s.hiMaster = knob(P_HIMASTER);
    s.loMaster = knob(P_LOMASTER);
    s.pad = on(P_PAD);
    s.loCut = on(P_LOCUT);
    s.midContour = on(P_CONTOUR);
    s.hiBoost = on(P_HIBOOST);
    s.boostOn = on(P_BSW);
    s.biAmp = on(P_BIAMP);
    const double t = std::round(params[P_TAP].load());
    // The value is rounded first, so 1.6 gives 2 and 0.4 gives 0; NaN fails both tests and gives
    // 0.
    s.taper = t >= 2 ? 2 : t == 1 ? 1 : 0;
    return s;
}
