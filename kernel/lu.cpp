/*
 * Factorises small dense matrices in place and solves with the factors. Sizes 1 to kMaxFixed go
 * through tables of per-size template instances, and every other size goes to the generic loops.
 * luFix and lusFix repeat luLoop and lusLoop step for step, so each path gives the same bits. The
 * solve reads only the L multipliers, the U entries and piv left by a successful factorisation of
 * the same buffers.
 */
#include "lu.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace dk {

namespace {

// Smallest pivot magnitude accepted; exactly 1e-300 passes, a NaN passes.
constexpr double kTiny = 1e-300;
// Sizes above this, and n <= 0, take luLoop and lusLoop; each added size adds one instance of each
// template.
constexpr int kMaxFixed = 32;

// Calls f(integral_constant<int, i>) for i = B .. E-1 in ascending order.
template <int B, int E, class F>
inline __attribute__((always_inline)) void unroll(F&& f) {
    if constexpr (B < E) {
        f(std::integral_constant<int, B>{});
        unroll<B + 1, E>(f);
    }
}

// Exchanges two whole rows of N entries.
template <int N>
inline __attribute__((always_inline)) void swapRows(double* x, double* y) {
    unroll<0, N>([&](auto J) {
        constexpr int j = J;
        const double t = x[j];
        x[j] = y[j];
        y[j] = t;
    });
}

// Factorisation with the size fixed at compile time. Same operations on
// every entry in the same order as luLoop.
template <int N>
bool luFix(double* a, int* piv) {
    for (int k = 0; k < N; ++k) {
        double* rk = a + k * N;
        // First maximum wins; a NaN magnitude never replaces the choice.
        double best = std::fabs(rk[k]);
        int p = k;
        for (int i = k + 1; i < N; ++i) {
            const double m = std::fabs(a[i * N + k]);
            if (m > best) {
                best = m;
                p = i;
            }
        }
        // The test comes before piv[k] is written and before the swap, so on failure piv holds
        // only steps 0 to k-1.
        if (best < kTiny) return false;
        piv[k] = p;
        // Whole rows are exchanged, including multipliers already stored left of column k, so L
        // read in place satisfies P A = L U.
        if (p != k) swapRows<N>(rk, a + p * N);
        // The last column has nothing below it to eliminate, so no reciprocal is formed; the solve
        // divides by this diagonal entry.
        if (k == N - 1) return true;
        const double r = 1.0 / rk[k];
        for (int i = k + 1; i < N; ++i) {
            double* ri = a + i * N;
            // Multiplying by one reciprocal per column, as luLoop does, keeps the two paths
            // bit-identical.
            const double l = ri[k] * r;
            ri[k] = l;
            // A zero multiplier leaves the row unchanged; a NaN multiplier compares false and is
            // applied.
            if (l == 0.0) continue;
            // row_i -= l * row_k, two entries at a time
            int j = k + 1;
            // Pairing only interleaves independent entries, and each entry still gets one multiply
            // and subtract. For example, with N = 5 and k = 1, the pair j = 2, 3 runs here and j =
            // 4 falls to the tail.
            for (; j + 1 < N; j += 2) {
                ri[j] = ri[j] - rk[j] * l;
                ri[j + 1] = ri[j + 1] - rk[j + 1] * l;
            }
            if (j < N) ri[j] = ri[j] - rk[j] * l;
        }
    }
    return true;
}

// Solve with the size fixed at compile time; up to four unknowns without loops.
template <int N>
void lusFix(const double* lu, const int* piv, double* b) {
    // For up to four unknowns every index is a constant and the loops vanish. Both branches apply
    // the swaps, then the forward step, then the backward step, in lusLoop's order.
    if constexpr (N <= 4) {
        unroll<0, N>([&](auto K) {
            constexpr int k = K;
            const int p = piv[k];
            if (p != k) {
                const double t = b[k];
                b[k] = b[p];
                b[p] = t;
            }
        });
        // b -= L b, column by column
        unroll<0, N - 1>([&](auto K) {
            constexpr int k = K;
            unroll<k + 1, N>([&](auto I) {
                constexpr int i = I;
                b[i] = b[i] - lu[i * N + k] * b[k];
            });
        });
        // b = U^-1 b, last row first
        unroll<0, N>([&](auto R) {
            constexpr int i = N - 1 - R;
            double s = b[i];
            unroll<i + 1, N>([&](auto J) {
                constexpr int j = J;
                s = s - lu[i * N + j] * b[j];
            });
            b[i] = s / lu[i * N + i];
        });
    } else {
        for (int k = 0; k < N; ++k) {
            const int p = piv[k];
            if (p != k) {
                const double t = b[k];
                b[k] = b[p];
                b[p] = t;
            }
        }
        for (int k = 0; k < N - 1; ++k) {
            const double bk = b[k];
            for (int i = k + 1; i < N; ++i) b[i] = b[i] - lu[i * N + k] * bk;
        }
        for (int i = N - 1; i >= 0; --i) {
            const double* ri = lu + i * N;
            double s = b[i];
            for (int j = i + 1; j < N; ++j) s = s - ri[j] * b[j];
            b[i] = s / ri[i];
        }
    }
}

using LuFn = bool (*)(double*, int*);
using LusFn = void (*)(const double*, const int*, double*);

// Expands to luFix<1> through luFix<kMaxFixed>, built at compile time.
template <std::size_t... I>
constexpr std::array<LuFn, sizeof...(I)> luTable(std::index_sequence<I...>) {
    return {&luFix<static_cast<int>(I) + 1>...};
}
template <std::size_t... I>
constexpr std::array<LusFn, sizeof...(I)> lusTable(std::index_sequence<I...>) {
    return {&lusFix<static_cast<int>(I) + 1>...};
}

// Entry i serves size i + 1.
constexpr std::array<LuFn, kMaxFixed> kLu = luTable(std::make_index_sequence<kMaxFixed>{});
constexpr std::array<LusFn, kMaxFixed> kLus = lusTable(std::make_index_sequence<kMaxFixed>{});

}  // namespace

bool luLoop(int n, double* a, int* piv) {
    for (int k = 0; k < n; ++k) {
        double* rk = a + static_cast<std::ptrdiff_t>(k) * n;
        double best = std::fabs(rk[k]);
        int p = k;
        for (int i = k + 1; i < n; ++i) {
            const double m = std::fabs(a[static_cast<std::ptrdiff_t>(i) * n + k]);
            if (m > best) {
                best = m;
                p = i;
            }
        }
        if (best < kTiny) return false;
        piv[k] = p;
        if (p != k) {
            double* rp = a + static_cast<std::ptrdiff_t>(p) * n;
            for (int j = 0; j < n; ++j) {
                const double t = rk[j];
                rk[j] = rp[j];
                rp[j] = t;
            }
        }
        if (k == n - 1) return true;
        const double r = 1.0 / rk[k];
        for (int i = k + 1; i < n; ++i) {
            double* ri = a + static_cast<std::ptrdiff_t>(i) * n;
            const double l = ri[k] * r;
            ri[k] = l;
            if (l == 0.0) continue;
            for (int j = k + 1; j < n; ++j) ri[j] = ri[j] - rk[j] * l;
        }
    }
    return true;
}

// Order matters. For n = 2 and piv = {1, 1}: b0 and b1 swap, then b1 -= l10 b0, then b1 /= u11,
// then b0 = (b0 - u01 b1) / u00.
void lusLoop(int n, const double* lu, const int* piv, double* b) {
    for (int k = 0; k < n; ++k) {
        const int p = piv[k];
        if (p != k) {
            const double t = b[k];
            b[k] = b[p];
            b[p] = t;
        }
    }
    for (int k = 0; k < n - 1; ++k) {
        const double bk = b[k];
        for (int i = k + 1; i < n; ++i) b[i] = b[i] - lu[static_cast<std::ptrdiff_t>(i) * n + k] * bk;
    }
    for (int i = n - 1; i >= 0; --i) {
        const double* ri = lu + static_cast<std::ptrdiff_t>(i) * n;
        double s = b[i];
        for (int j = i + 1; j < n; ++j) s = s - ri[j] * b[j];
        b[i] = s / ri[i];
    }
}

// n = 0 or negative skips the table, and luLoop then returns true without touching a or piv.
bool luAny(int n, double* a, int* piv) {
    if (n >= 1 && n <= kMaxFixed) return kLu[static_cast<std::size_t>(n - 1)](a, piv);
    return luLoop(n, a, piv);
}

void lusAny(int n, const double* lu, const int* piv, double* b) {
    if (n >= 1 && n <= kMaxFixed) {
        kLus[static_cast<std::size_t>(n - 1)](lu, piv, b);
        return;
    }
    lusLoop(n, lu, piv, b);
}

}  // namespace dk
