// Netlist builder of the preamp: one circuit per (Parts, Setting). Every
// setting yields the same elements in the same order; only resistor values
// differ, so the compiler can update its nodal inverse incrementally.
#pragma once

#include <vector>

#include "dev.h"
#include "net.h"
#include "parts.h"

namespace zv {

// Builder output. The devices' prm point into this object's own parameter
// fields: do not copy or move it while a runner uses those pointers (the
// owner re-points them after a copy).
struct Built {
    dk::Net net;
    std::vector<dk::Dev> devs;   // nine devices, in port order
    std::vector<int> devGroup;   // stage tag per device: 0,0,1,1,2,3,4,5,5
    double opampParams = 0.0;    // rail voltage (V), prm of every rail limiter
    double jfetParams[3] = {};   // Idss (A), Vto (V), lambda (1/V), prm of the JFET
    int jfetGatePort = 0;        // port of the JFET's gate-source; drain-source follows
    std::vector<int> nodeSeq;    // node number of every name the build resolved, in call order
};

// Appends the whole preamp to an empty (default-constructed) Built.
// Inputs: 0 instrument signal (V) at "in", 1 +V at "c92", 2 -V at "js".
// Outputs (all to ground): pin300, pin100, Z, u1o, x, y, y2, y3, jd.
// Runs on the audio thread on every rebuild: one pass of netlist appends.
void buildInto(Built& built, const Parts& parts, const Setting& setting);

// The same build into a Built that holds an earlier build (or is empty): the
// element lists are emptied with their storage kept, the node names and their
// numbers stay, and the names are not looked up again: every build names the
// same nodes in the same order, so the numbers of nodeSeq are taken in turn.
// The result equals a build into an empty Built, and nothing is allocated
// once the lists have held one build.
void rebuildInto(Built& built, const Parts& parts, const Setting& setting);

}  // namespace zv
