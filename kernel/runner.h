// Runner: advances one compiled system by one sample at a time.
//
// Per sample it predicts the port voltages pv = Vx x + Vu u, solves the port
// equation v = pv + Vi i(v) by Newton iteration over groups of devices (block
// Gauss-Seidel over the tag groups, then the group of all devices, then a
// damped rescue), computes the state-branch voltages and outputs, and
// advances the trapezoidal history state of every capacitor and inductor.
//
// A plain value type used by one thread at a time; copies share nothing but
// the devices' parameter pointers. step() allocates nothing: every buffer is
// sized in set().
#pragma once

#include <vector>

#include "dev.h"
#include "sys.h"

namespace dk {

struct Runner {
    // First port and port count of one device of a group.
    struct Blk {
        int off = 0;
        int n = 0;
    };

    Sys sys;                      // installed copy of the compiled system
    std::vector<double> x;        // [m] history current of each state branch (A)
    std::vector<double> v;        // [p] port voltages (V): Newton iterate, then the solution
    std::vector<double> i;        // [p] port currents (A), written by the callback
    std::vector<double> vb;       // [m] state-branch voltages of the current sample (V)
    std::vector<double> pv;       // [p] predicted port voltages [Vx Vu][x; u]
    std::vector<double> jac;      // [16 p] device Jacobians, one row of 16 per port (S)
    std::vector<double> amat;     // [p p] Newton matrix scratch, row length = group size
    std::vector<double> dv;       // [p] right-hand side and Newton step, by group position
    std::vector<double> res;      // [p] residual v - target, by group position
    std::vector<double> target;   // [p] pv + Vi i for the present currents
    std::vector<double> iOld;     // [p] currents before the latest group re-evaluation
    std::vector<double> vLast;    // [p] port voltages of the previous sample
    std::vector<double> vBase;    // [p] line-search base, by group position
    bool damped = false;          // line search on; only step() sets it
    std::vector<Dev> devs;        // devices in the owner's order
    DevFn devFn = nullptr;        // device callback
    int maxIter = 12;             // Newton iterations per group solve
    int fullTries = 4;            // all-devices solves after the group passes
    int maxPasses = 6;            // passes over the tag groups per sample
    double tol = 1e-5;            // tolerance on the largest residual entry (V)
    double maxStep = 30.0;        // Newton step limit, largest entry (V)
    int fails = 0;                // unconverged samples plus diverged/singular solves
    bool denseCsr = true;         // set() asks for dense copies of well-filled forms
    bool luLarge = false;         // cached LU for groups of at least luMinSize ports
    int luMinSize = 8;
    bool dampFull = false;        // line search also in the all-devices tries
    bool luAlways = false;        // cached LU for every group
    double luRatio = 0.25;        // contraction a reused factorisation must achieve
    bool plainElim = false;       // fixed-size solver eliminates by the reference loop (for comparisons)
    std::vector<std::vector<double>> grpLU;  // per group: LU storage, size^2
    std::vector<std::vector<int>> grpPiv;    // per group: pivot rows, size
    std::vector<char> luValid;               // per group: stored factorisation reusable
    std::vector<std::vector<int>> grpDevs;   // device indices of each group
    std::vector<std::vector<int>> grpVars;   // port indices of each group, device order
    std::vector<int> devGroup;    // group tag of each device (from the owner)
    std::vector<int> probeIdx;    // capacitors whose current is sampled every step
    std::vector<double> probeVal; // sampled capacitor currents (A)
    std::vector<double> z;        // [m + nin + p] operand [x; u; i] of the sparse products
    std::vector<double> kiv;      // [p] Vi i
    std::vector<std::vector<Blk>> grpBlks;  // {off, n} of each group's devices
    std::vector<int> integDevs;   // devices with integ set

    // Derived by set() from the devices and the installed system (a change of
    // either needs another set):
    //
    // Layout of a group of 1 to 4 ports (and at most 4 devices) for the
    // fixed-size Newton solver: its ports, its devices and, per column of the
    // Newton matrix, the owning device's first port, the column within that
    // device and the device's port count. n = 0 for any other group.
    struct Plan {
        int n = 0;
        int ndev = 0;
        int q[4] = {};
        int dev[4] = {};
        int cOff[4] = {};
        int cJ[4] = {};
        int cW[4] = {};
        // Derived for the solver's inner loops: per column the first Jacobian
        // entry (jac index), per matrix entry (row-major, 4 per row) the
        // first Vi entry of its sum and the identity's entry.
        int cJac[4] = {};
        int aVi[16] = {};
        double aEye[16] = {};
        // The Jacobian entries the Newton matrix reads (jac indices). When
        // all are zero and unit is set (every Vi entry they meet is finite),
        // each product Vi J is a signed zero, every sum +0 and the matrix
        // exactly I, so the solver can skip building and eliminating it.
        int nzj = 0;
        int zj[16] = {};
        bool unit = false;
    };
    std::vector<Plan> grpPlan;    // per group
    std::vector<double> capG2;    // [nc] 2 capG of each capacitor (S)
    // [Xx Xu Xi] over [Yx Yu Yi] in one sparse form, so that rows of the two
    // that share a column pattern share their lanes; no rows when either form
    // is dense. Its product [vb; y] lands in xyOut.
    Sys::Csr csrXY;
    std::vector<double> xyOut;    // [m + nout]

    // Installs a compiled system; devs, devGroup and devFn must be in place.
    // Keeps x, v, i and jac when their sizes are unchanged.
    void set(const Sys& s);
    // One sample: reads in[0..nin), writes out[0..nout). Never fails;
    // unconverged samples are counted in fails. Without a complete installed
    // system (never set, or the head-only result of a failed compile) it
    // writes zeros to out, keeps its state and counts the sample in fails.
    void step(const double* in, double* out);
    // Newton solve of group g; returns the group's residual maximum at entry
    // (the current one on divergence).
    double solveGroup(int g);
    // The same solve by the general loop for any group size and mode (the
    // reference that the fixed-size solver for 1 to 4 ports must match).
    double solveGroupLoop(int g);
    // Newton matrix I - Vi J of group g, restricted to its ports (row-major).
    void buildA(int g, double* A) const;
};

// Solves a x = b in place by Gaussian elimination with partial pivoting (first
// maximum wins, NaN never wins); a is n x n row-major and is overwritten, b
// becomes x. False when a pivot magnitude is below 1e-300. Sizes 1..16 run
// fixed-size code with results bit-identical to gaussSolveLoop.
bool gaussSolve(int n, double* a, double* b);
// The same elimination as one general loop, for any n.
bool gaussSolveLoop(int n, double* a, double* b);

}  // namespace dk
