#include "devices.h"

#include <cmath>

namespace zv {

namespace {

constexpr double kE15 = 3269017.3724721107;    // e^15
constexpr double kE22 = 3584912846.131592;     // e^22
constexpr double kGateSlopeCont = 0.11949709487105306;  // e^22 * 1e-12 / 0.03

// Below this exponent a clamp diode counts as open: its current would be
// under 1e-32 A, far too little to move any node voltage measurably.
// Signals keep both diodes there nearly all the time, so most evaluations
// need no exp at all.
constexpr double kClampOpen = -60.0;

// One clamp diode at exponent u: e = exp(u) and its slope g, continued as
// the tangent above u = 15 so it stays finite; both 0 when the diode is open.
inline void diode(double u, double& e, double& g) {
    if (u < kClampOpen) {
        e = g = 0.0;
    } else if (u <= 15.0) {
        e = std::exp(u);
        g = e;
    } else {
        e = (u + 1.0 - 15.0) * kE15;
        g = kE15;
    }
}

// Clamp: two 1 uA diodes of 50 mV slope, back to back at +-12.7 V.
void clamp(const double* v, double* i, double* jac) {
    const double d1 = v[0] - 12.7;
    const double d2 = -v[0] - 12.7;
    // Both quotients below kClampOpen: d / 0.05 is monotonic in d and
    // -3.01 / 0.05 = -60.2, so the test on d needs no division.
    if (d1 < -3.01 && d2 < -3.01) {
        i[0] = 0.0;
        jac[0] = 0.0;
        return;
    }
    const double u1 = d1 / 0.05;
    const double u2 = d2 / 0.05;
    double e1, g1, e2, g2;
    diode(u1, e1, g1);
    diode(u2, e2, g2);
    i[0] = (e1 - e2) * 1e-6;
    jac[0] = (g1 + g2) * 1e-6 / 0.05;
}

// The clamp with both exponentials at every voltage (no open limit).
void clampFullExp(const double* v, double* i, double* jac) {
    const double u1 = (v[0] - 12.7) / 0.05;
    const double u2 = (-v[0] - 12.7) / 0.05;
    const double e1 = u1 <= 15.0 ? std::exp(u1) : (u1 + 1.0 - 15.0) * kE15;
    const double g1 = u1 <= 15.0 ? e1 : kE15;
    const double e2 = u2 <= 15.0 ? std::exp(u2) : (u2 + 1.0 - 15.0) * kE15;
    const double g2 = u2 <= 15.0 ? e2 : kE15;
    i[0] = (e1 - e2) * 1e-6;
    jac[0] = (g1 + g2) * 1e-6 / 0.05;
}

// Softplus and its derivative (the logistic), cut off where they reach
// their asymptotes in double precision.
void softplus(double u, double& sp, double& sg) {
    if (u > 35.0) {
        sp = u;
        sg = 1.0;
    } else if (u < -40.0) {
        sp = 0.0;
        sg = 0.0;
    } else {
        const double e = std::exp(u);
        sp = std::log1p(e);
        sg = e / (1.0 + e);
    }
}

// Rail limiter: a smooth 10 kS conductance to each rail +-Vr, 2 mV knee.
void rail(const double* prm, const double* v, double* i, double* jac) {
    const double vr = prm[0];
    const double d1 = v[0] - vr;
    const double d2 = -v[0] - vr;
    // Well inside both rails: d / 0.002 is below -40 for either side (the
    // quotient is monotonic in d and -0.0801 / 0.002 = -40.05), so both
    // softplus terms are exactly 0 and the divisions can be skipped.
    if (d1 < -0.0801 && d2 < -0.0801) {
        i[0] = 0.0;
        jac[0] = 0.0;
        return;
    }
    const double u1 = d1 / 0.002;
    const double u2 = d2 / 0.002;
    double sp1, sg1, sp2, sg2;
    softplus(u1, sp1, sg1);
    softplus(u2, sp2, sg2);
    i[0] = 20.0 * (sp1 - sp2);
    jac[0] = (sg1 + sg2) / 1e-4;
}

// JFET: square-law channel (symmetric in drain and source) plus a 1 pA gate
// diode of 30 mV slope on gate-source.
void jfet(const double* prm, const double* v, double* i, double* jac) {
    const double idss = prm[0];
    const double vto = prm[1];
    const double lambda = prm[2];
    const double vgs = v[0];
    const double vds = v[1];
    jac[1] = 0.0;
    jac[2] = 0.0;
    jac[3] = 0.0;

    const double u = vgs / 0.03;
    double e;
    if (u > 22.0) {
        e = (u + 1.0 - 22.0) * kE22;
        jac[0] = kGateSlopeCont;
    } else {
        e = std::exp(u);
        jac[0] = e * 1e-12 / 0.03;
    }
    i[0] = (e - 1.0) * 1e-12;

    // With vds < 0 source and drain swap roles.
    const bool rev = vds < 0.0;
    const double vg = rev ? vgs - vds : vgs;
    const double vd = rev ? -vds : vds;
    const double vov = vg - vto;
    if (vov <= 0.0) {
        i[1] = 0.0;
        return;
    }
    const double beta = idss / (vto * vto);
    const double m = 1.0 + lambda * vd;
    double id, gm, gds;
    if (vd < vov) {
        id = m * beta * (2.0 * vov * vd - vd * vd);
        gm = 2.0 * beta * vd * m;
        gds = beta * (2.0 * vov - 2.0 * vd) * m + lambda * beta * (2.0 * vov * vd - vd * vd);
    } else {
        id = m * beta * (vov * vov);
        gm = 2.0 * beta * vov * m;
        gds = lambda * beta * (vov * vov);
    }
    if (rev) {
        // i = -id(vgs - vds, -vds): d/dvgs = -gm, d/dvds = gm + gds.
        i[1] = -id;
        jac[2] = -gm;
        jac[3] = gm + gds;
    } else {
        i[1] = id;
        jac[2] = gm;
        jac[3] = gds;
    }
}

}  // namespace

void devFn(const dk::Dev& dev, const double* v, double* i, double* jac) {
    switch (dev.kind) {
        case 0:
            clamp(v, i, jac);
            break;
        case 1:
            rail(dev.prm, v, i, jac);
            break;
        default:
            jfet(dev.prm, v, i, jac);
            break;
    }
}

void devFnFullExp(const dk::Dev& dev, const double* v, double* i, double* jac) {
    if (dev.kind == 0)
        clampFullExp(v, i, jac);
    else
        devFn(dev, v, i, jac);
}

}  // namespace zv
