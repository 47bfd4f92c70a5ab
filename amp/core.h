// One runnable preamp circuit at one sample rate: component values, the
// setting last applied, its netlist, the runner that steps it, the builder's
// output that the runner's devices point into, and a private compile cache.
//
// A value type used by one thread at a time. Copies carry everything but the
// compile cache (a copy-constructed core sizes an empty one for its circuit),
// and their device parameter pointers always point into their own `built`.
#pragma once

#include "build.h"
#include "compiler.h"
#include "net.h"
#include "parts.h"
#include "runner.h"

namespace zv {

// Newton tolerance of the preamp circuit (V, largest port residual). The
// kernel's default of 1e-5 V leaves solver noise near -80 dBFS in the output
// and grit on quiet notes; 1e-8 V keeps the deviation from a fully converged
// solution near -130 dBFS peak and below -80 dBc at 0.1 mV input, for about
// a fifth more CPU than 1e-5 V and within a few per cent of 1e-10 V.
inline constexpr double kNewtonTol = 1e-8;

struct Core {
    double rate = 48000.0;  // sample rate of every compile (Hz): host rate times factor
    Parts parts;            // component values used by every build
    Setting setting;        // the setting last applied
    dk::Net net;            // the current netlist, a copy of built.net
    dk::Runner runner;      // the solver the amplifier steps
    Built built;            // output of the last build; runner.devs point into it
    double jdRef = 0.0;     // JFET drain voltage at the operating point (V), boost meter reference
    dk::Compiler compiler;  // compile cache; never copied

    Core() = default;
    Core(const Core& o);
    Core& operator=(const Core& o);

    // Builds, compiles and seeds the circuit at rate (Hz) from a DC guess of
    // the boost stage's operating point.
    void init(double rate, const Parts& parts, const Setting& setting);
    // Rebuilds and recompiles for setting and installs it in the runner,
    // keeping the running state when the sizes are unchanged. Runs on the
    // audio thread for knob glides and switch changes; allocates nothing once
    // this core (or the core it was copied from) has applied a setting.
    void apply(const Setting& setting);
    // Runs on from here as o does: o's setting and runner (compiled system and
    // state), with the devices pointing into this core's own built, whose
    // device parameters depend on the parts alone. net and built keep this
    // core's last build. For a core that has been assigned a core with o's
    // parts once; allocates nothing when the runners' sizes match.
    void takeRunner(const Core& o);
};

}  // namespace zv
