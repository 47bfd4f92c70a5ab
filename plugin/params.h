// The plug-in's 23 parameters, fixed once for the host interface, the state
// text, the amplifier mapping and the editor. Values are held in the units of
// their row (knob positions 0..10, millivolts, dB, list indices); the plug-in
// never normalises them.
#pragma once

#include <atomic>
#include <cstdint>

#include "parts.h"

// One row of PD. A row with value names is a stepped list whose value is an
// index 0..count-1 held as a double.
struct ParamDesc {
    const char* name;
    double min;
    double max;
    double def;
    const char* const* valueNames;  // null for a continuous parameter
    int32_t count;                  // number of value names, 0 when none
};

// Parameter numbers: the rows of PD, the CLAP parameter ids, the keys of the
// state text and the editor's indices.
enum ParamIndex : int32_t {
    P_PAD = 0,
    P_VOLUME,
    P_LOCUT,
    P_CONTOUR,
    P_HIBOOST,
    P_TREBLE,
    P_HIMID,
    P_LOMID,
    P_BASS,
    P_BOOST,
    P_BSW,
    P_BIAMP,
    P_BIAMPFREQ,
    P_HIMASTER,
    P_LOMASTER,
    P_PWR,
    P_SPEAKER,
    P_LEVEL,
    P_OS,
    P_OUTDB,
    P_DIR,
    P_TAP,
    P_REF,
};

inline constexpr int32_t N_PARAMS = 23;

extern const char* const N_INOUT[2];
extern const char* const N_BSW[2];
extern const char* const N_BIAMP[2];
extern const char* const N_PWR[2];
extern const char* const N_ONOFF[2];
extern const char* const N_OS[3];
extern const char* const N_DIR[2];
extern const char* const N_TAP[3];
namespace vhin {
extern const char* const N_REF[2];
}

extern const ParamDesc PD[N_PARAMS];

// Oversampling factor wanted by parameter 18: its value rounded (halves away
// from zero) of 0 or less gives 1, 1 gives 2, more gives 4.
int desiredOs(const std::atomic<double>* params);

// The amplifier setting of the parameters: knobs divided by 10, switches on
// strictly above one half (NaN is off), taper 2 when p21 rounds to 2 or more,
// 1 when it rounds to 1, else 0.
zv::Setting toSetting(const std::atomic<double>* params);
