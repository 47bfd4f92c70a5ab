// Device equations of the preamp's nonlinear parts: port currents and their
// Jacobian for the kernel's Newton solver (dk::DevFn).
#pragma once

#include "dev.h"

namespace zv {

// Kinds: 0 symmetric clamp at +-12.7 V (one port, prm unused);
// 1 op-amp output rail limiter (one port, prm[0] = rail voltage);
// 2 and any other value: n-channel JFET with gate diode (port 0 gate-source,
// port 1 drain-source; prm = Idss (A), Vto (V), lambda (1/V)).
// Reads only dev.kind and dev.prm; stateless, allocation-free, finite for
// any finite port voltage.
void devFn(const dk::Dev& dev, const double* v, double* i, double* jac);

// The same equations with both clamp exponentials evaluated at every voltage,
// also where devFn takes a diode far below conduction as open (under 1e-32
// A): the reference that the open limit is compared against.
void devFnFullExp(const dk::Dev& dev, const double* v, double* i, double* jac);

}  // namespace zv
