// One nonlinear device of a compiled circuit and the callback that evaluates it.
#pragma once

namespace dk {

struct Dev {
    int kind = 0;               // equation selector; only the callback reads it
    int off = 0;                // first port; the device owns ports off .. off+n-1
    int n = 0;                  // port count, at most 4 (n*n <= 16)
    const double* prm = nullptr;  // parameters, not owned
    double scale = 1.0;         // unused by the kernel
    bool integ = false;         // integrate the first port voltage every sample
    double integral = 0.0;      // running integral of the first port voltage (V s)
    double lastV = 0.0;         // first port voltage of the previous sample (V)
    double halfT = 0.0;         // T/2 (s), written by Runner::set for integrating devices
    int nAcc = 0;               // clamped accumulators in use, 0..8
    double acc[8] = {};         // clamped accumulators of the integral
    double lim[8] = {};         // acc[j] stays within -lim[j] .. +lim[j]
};

// Writes the n port currents (A, flowing from each port's first terminal
// through the device to its second) into i, and all n*n entries of the
// row-major Jacobian di_r/dv_c (S) into jac (16 doubles, caller-owned).
using DevFn = void (*)(const Dev& dev, const double* v, double* i, double* jac);

}  // namespace dk
