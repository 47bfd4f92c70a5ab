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

#include <cstdint>
#include <vector>

#include "mat.h"

namespace dk {

struct Sys {
    // Compressed sparse rows with an optional dense copy. Entries are stored
    // in ascending column order exactly when they compare unequal to zero
    // (NaN stored, +0 and -0 not).
    struct Csr {
        std::vector<int> rowptr;  // rows + 1 entries, or none in an emptied form
        std::vector<int> col;
        std::vector<double> val;
        int cols = 0;
        bool dense = false;
        std::vector<double> full;  // rows * cols, row-major, when dense

        // Lane layout made by fin: rows that share a column pattern (sparse
        // path) or runs of consecutive rows (dense path) are summed side by
        // side, one row per SIMD lane, each lane in exactly its row's order.
        struct Panel {
            int nv = 0;      // vectors of 4 lanes, 1 to 3; 0: a lone row, run by the plain loop
            int nrow = 0;    // rows in use, at most 4 nv (1 when nv is 0)
            int nk = 0;      // stored entries per row (sparse) or columns (dense)
            int colOff = 0;  // first entry of the shared column list in pkCol (sparse)
            int rowOff = 0;  // first row index in pkRow
            int row0 = -1;   // first row when the panel's rows are consecutive, else -1
            int valOff = 0;  // first value in pkVal: nk groups of 4 nv lanes, k-major
        };
        std::vector<Panel> panels;  // empty until fin; then covers every row once
        std::vector<int> pkCol;
        std::vector<int> pkRow;
        std::vector<double> pkVal;  // unused lanes hold 0 and are never stored
        // Scratch of the layout builder. Not copied: a copy only reserves it.
        std::vector<int> wGrp;
        std::vector<std::uint64_t> wHash;
        std::vector<char> wUsed;

        // Copies keep (or take) capacity for the largest form of the source's
        // shape (every entry stored, the largest lane layout), so that copies
        // and later fin / pack calls of the same shape allocate nothing, however
        // many entries compare unequal to zero.
        Csr() = default;
        Csr(const Csr& o);
        Csr& operator=(const Csr& o);
        Csr(Csr&&) = default;
        Csr& operator=(Csr&&) = default;
        // Reserves that capacity for a form of rows x cols.
        void reserve(int rows, int cols);

        int rowCount() const { return rowptr.empty() ? 0 : static_cast<int>(rowptr.size()) - 1; }
        // Empties the entries, the dense copy and the lane layout, keeping
        // their storage.
        void clear();
        // Records the column count; keeps a dense copy when allowed, at least 8
        // columns wide and at least 60 % filled; builds the lane layout unless
        // lanes is false (then apply runs the plain loop). Must follow every
        // change of the entries.
        void fin(int cols, bool allowDense, bool lanes = true);
        // (Re)builds the lane layout for the present entries and dense copy.
        void pack();
        // y = M x. The summation order is fixed (see sys.cpp); nothing
        // allocated; x and y must not overlap. Uses the lane layout when fin
        // made one, with AVX2 when the CPU has it; bit-identical to applyPlain.
        void apply(const double* x, double* y) const;
        // The plain row-by-row loop over the entries (or the dense copy).
        void applyPlain(const double* x, double* y) const;
        // The lane layout with a chosen instruction set (avx2 only when
        // hasAvx2()); writes nothing when fin made no layout.
        void applyPacked(bool avx2, const double* x, double* y) const;
        static bool hasAvx2();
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
