// DK compiler: netlist + sample rate -> discrete state-space system.
//
// Every capacitor and inductor is replaced by its trapezoidal companion model
// (conductance 2C/T, or the block (T/2) L^-1 for coupled windings, in
// parallel with a history current); the nodal conductance matrix is
// assembled and inverted once and the nine transfer matrices of Sys are read
// off the inverse.
//
// The compiler keeps the last netlist and its inverse. When a later netlist
// has the same topology and rate and only a few resistor values differ, the
// inverse is updated by rank-one (Sherman-Morrison) corrections instead of
// inverting again; after maxUpdates such compiles the next one inverts anew.
// Runs on whichever thread owns the circuit core; holds no shared state.
// compileInPlace keeps its result and every piece of working storage in the
// compiler: once a netlist of the same topology has been compiled (or
// reserveFor has run), it allocates nothing.
#pragma once

#include <utility>
#include <vector>

#include "mat.h"
#include "net.h"
#include "sys.h"

namespace dk {

struct Compiler {
    Net last;             // netlist of the last full compile, with later incremental values
    Mat inv;              // inverse of the nodal matrix of last
    double fs = 0.0;      // sample rate of the cache (Hz)
    bool valid = false;   // last and inv may be used
    int updates = 0;      // incremental compiles since the last full inversion
    int maxUpdates = 16;  // incremental compiles allowed in a row
    int maxChanged = 12;  // most changed resistors one incremental compile handles
    int simd = -1;        // row operations: -1 by CPU, 2 AVX2, 1 SSE2, 0 the reference loops
                          // (invert, scalar rank-one updates); the results are the same

    // Working storage, reused from compile to compile.
    Sys result;                                  // output of compileInPlace
    std::vector<std::pair<int, int>> branches;   // state-branch list
    Mat A;                                       // nodal matrix
    Mat work;                                    // inversion scratch
    Mat indWork;                                 // inversion scratch of the inductors
    std::vector<int> changed;                    // changed resistor indices
    std::vector<double> w1, w2;                  // rank-one update vectors

    // Compiles net at fs (Hz). A singular nodal matrix gives a system with
    // only its head (sizes, T, capG, indG, indOff) and empty matrices, and
    // invalidates the cache.
    Sys compile(const Net& net, double fs);
    // The same compile into out, reusing out's storage.
    void compile(const Net& net, double fs, Sys& out);
    // The same compile into result; returns result.
    const Sys& compileInPlace(const Net& net, double fs);
    // Sizes all working storage for net's topology by compiling it into
    // result, then drops the cache (valid false, updates 0, fs 0).
    void reserveFor(const Net& net, double fs);

    // Whether b may reuse the cache built for a: same nodes, element counts,
    // resistor terminals and every value other than resistances (exact).
    static bool sameTopo(const Net& a, const Net& b);
};

// Head of sys (sizes, T = 1/fs, capG, indG, indOff), the state-branch list
// (capacitors, then inductor windings) and the n x n nodal matrix A.
void compileHead(const Net& net, double fs, Sys& sys, std::vector<std::pair<int, int>>& branches, Mat& A);

// Gauss-Jordan inversion in place with partial pivoting (first maximum wins).
// False when a pivot magnitude is below 1e-300; M then holds the partial
// elimination. A non-square M is rejected with false and left unchanged.
bool invert(Mat& M);
// The same inversion with R as scratch (n x n; it keeps M's old storage), so
// that nothing is allocated when both already hold n x n entries.
bool invert(Mat& M, Mat& R);
// The same inverse, bit for bit, faster: entries of M that no later step
// reads (columns at and left of the pivot column) are not updated, and the
// row operations run in SIMD lanes (simd 2 AVX2 when the CPU has it, 1 SSE2,
// 0 scalar, -1 picks by CPU). On false, M is not the partial elimination of
// invert. The compiler inverts its nodal matrix with it.
bool invertFast(Mat& M, Mat& R, int simd = -1);

// Writes the nine transfer matrices from the inverse of the nodal matrix and
// finishes sys (ViT and the sparse forms).
void compileTail(const Net& net, Sys& sys, const std::vector<std::pair<int, int>>& branches, const Mat& inv);

}  // namespace dk
