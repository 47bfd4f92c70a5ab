// Compiled system: the discrete state-space model of a netlist at one sample
// rate, with the sparse row forms the runner multiplies every sample.
//
//   vb = Xx x + Xu u + Xi i     state-branch voltages
//   v  = Vx x + Vu u + Vi i     port voltages
//   y  = Yx x + Yu u + Yi i     outputs
//
// x: trapezoidal history current of each state branch (capacitors, then
// inductor windings); u: inputs; i: port currents.
#pragma once

#include <vector>

#include "mat.h"

namespace dk {

struct Sys {
    // Compressed sparse rows with an optional dense copy. Entries are stored
    // in ascending column order exactly when they compare unequal to zero
    // (NaN stored, +0 and -0 not).
    struct Csr {
        std::vector<int> rowptr;  // rows + 1 entries; empty for a form without rows
        std::vector<int> col;
        std::vector<double> val;
        int cols = 0;
        bool dense = false;
        std::vector<double> full;  // rows * cols, row-major, when dense

        int rowCount() const { return rowptr.empty() ? 0 : static_cast<int>(rowptr.size()) - 1; }
        // Records the column count; keeps a dense copy when allowed, at least 8
        // columns wide and at least 60 % filled.
        void fin(int cols, bool allowDense);
        // y = M x. The summation order is fixed (see sys.cpp); nothing allocated.
        void apply(const double* x, double* y) const;
    };

    int n = 0;
    int m = 0;
    int p = 0;
    int nin = 0;
    int nout = 0;
    int nc = 0;
    double T = 0.0;
    Mat Xx, Xu, Xi;
    Mat Vx, Vu, Vi;
    Mat Yx, Yu, Yi;
    std::vector<double> capG;  // 2C/T per capacitor (S)
    std::vector<Mat> indG;     // (T/2) L^-1 per inductor
    std::vector<int> indOff;   // state index of each inductor's first winding
    Mat ViT;                   // transpose of Vi
    Csr csrV;                  // [Vx Vu]
    Csr csrVi;                 // Vi
    Csr csrX;                  // [Xx Xu Xi]
    Csr csrY;                  // [Yx Yu Yi]

    // Builds ViT and the four sparse forms from the nine matrices.
    void finish();
};

}  // namespace dk
