// Small-signal AC analysis: the complex voltage between two nodes of a
// netlist at one frequency, for 1 V on the sources of one input number, with
// every nonlinear device replaced by its conductance block at the operating
// point (taken from the runner's Jacobian store by the caller).
#pragma once

#include <complex>
#include <utility>
#include <vector>

#include "net.h"

namespace dk {

// V(a) - V(b) in volts per volt of input `in` at f hertz (V(0) = 0).
//
// blocks[l] is the m x m row-major conductance block of the device whose
// (first port, port count) is pairs[l] = (o, m): entry (r, c) is
// di_(o+r)/dv_(o+c) in siemens. pairs.size() sets the number of blocks.
// Sources of other inputs stay as their conductance to ground; input-driven
// current sources of `in` inject g per volt of input.
//
// Nothing is validated (node and port numbers must exist, blocks must be
// large enough); a singular system gives infinities or NaN. Reads only its
// arguments and allocates its own scratch, so concurrent calls are safe.
std::complex<double> acResponse(const Net& net,
                                const std::vector<std::vector<double>>& blocks,
                                const std::vector<std::pair<int, int>>& pairs,
                                double f, int in, int a, int b);

}  // namespace dk
