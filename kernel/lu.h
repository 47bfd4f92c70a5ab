// Dense LU factorisation with partial pivoting for small square systems.
// Sizes 1..32 run code specialised per size; every path gives results
// bit-identical to the generic loop.
//
// Layout: n x n doubles, row-major. After luAny, positions below the diagonal
// hold the multipliers of L (unit diagonal implied), positions on and above
// it hold U, and P A = L U with P given by piv: piv[k] is the row exchanged
// with row k at step k (piv[k] >= k), applied for k = 0, 1, ..., n-1.
// Nothing is allocated; buffers belong to the caller; no state is kept, so
// different buffers may be worked on from several threads at once.
#pragma once

namespace dk {

// Factorises the n x n row-major matrix a in place (L below the diagonal,
// unit diagonal implied; U on and above it) and records the row exchange of
// each step in piv. Returns false when a pivot magnitude falls below 1e-300;
// then piv[0 .. k) of the failing column k are written and a holds the
// partial elimination. n <= 0: true, nothing written.
bool luAny(int n, double* a, int* piv);

// Solves A x = b with the factors of luAny; b is overwritten by x.
void lusAny(int n, const double* lu, const int* piv, double* b);

// The generic loops that luAny/lusAny take for n > 32 (and n <= 0); the
// specialised sizes reproduce them bit for bit.
bool luLoop(int n, double* a, int* piv);
void lusLoop(int n, const double* lu, const int* piv, double* b);

}  // namespace dk
