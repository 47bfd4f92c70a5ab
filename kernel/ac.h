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

// The same response for several node pairs at once: out[t] = V(taps[t].first)
// - V(taps[t].second), each bit-identical to acResponse for that pair. One
// solve serves every pair, and the elimination is faster: the pivot search
// compares squared moduli and takes the complex absolute value only where
// they are too close to decide (or not normal numbers), and the row updates
// run two lanes per complex entry (SSE2) or four (AVX2 when the CPU has it;
// simd 1 forces SSE2, 0 the plain loop, -1 picks by CPU).
void acResponses(const Net& net, const std::vector<std::vector<double>>& blocks,
                 const std::vector<std::pair<int, int>>& pairs, double f, int in,
                 const std::pair<int, int>* taps, int ntaps, std::complex<double>* out, int simd = -1);

}  // namespace dk
