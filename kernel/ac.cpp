// Complex nodal analysis at one frequency. The stamping order, the pivot
// choice and the elimination order below fix the result to the last bit.
//
// Complex arithmetic is std::complex<double> as GCC compiles it without
// fast-math: products use (ac - bd, ad + bc) and fall back to the
// infinity-recovering routine only when that result is NaN; every quotient
// (reciprocals included) is a full complex division (__divdc3).
#include "ac.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include "sys.h"

namespace dk {

namespace {

using C = std::complex<double>;

// Row-major n x n complex matrix addressed by node numbers 1..n.
struct NodeMat {
    int n = 0;
    std::vector<C> y;

    explicit NodeMat(int nodes)
        : n(nodes), y(static_cast<std::size_t>(nodes) * static_cast<std::size_t>(nodes)) {}

    C& at(int p, int q) {
        return y[static_cast<std::size_t>(p - 1) * static_cast<std::size_t>(n) +
                 static_cast<std::size_t>(q - 1)];
    }

    // Admittance v between nodes p and q.
    void twoNode(int p, int q, C v) {
        if (p != 0) at(p, p) += v;
        if (q != 0) at(q, q) += v;
        if (p != 0 && q != 0) {
            at(p, q) -= v;
            at(q, p) -= v;
        }
    }

    // Current v * (V(s) - V(t)) leaving node p and entering node q.
    void controlled(int p, int q, int s, int t, C v) {
        if (p != 0 && s != 0) at(p, s) += v;
        if (p != 0 && t != 0) at(p, t) -= v;
        if (q != 0 && s != 0) at(q, s) -= v;
        if (q != 0 && t != 0) at(q, t) += v;
    }
};

bool isZero(C z) { return z.real() == 0.0 && z.imag() == 0.0; }

// W = (j w L)^-1 by Gauss-Jordan elimination beside the identity; first
// maximum modulus pivots, no threshold.
std::vector<C> windingAdmittance(const Mat& L, double w) {
    const int m = L.rows;
    const auto idx = [m](int r, int c) {
        return static_cast<std::size_t>(r) * static_cast<std::size_t>(m) + static_cast<std::size_t>(c);
    };
    std::vector<C> Z(idx(m, 0));
    std::vector<C> W(idx(m, 0));
    for (int r = 0; r < m; ++r) {
        for (int c = 0; c < m; ++c) {
            const double l = L(r, c);
            Z[idx(r, c)] = C(l * 0.0, l * w);
        }
        W[idx(r, r)] = C(1.0, 0.0);
    }
    for (int k = 0; k < m; ++k) {
        int piv = k;
        double best = std::abs(Z[idx(k, k)]);
        for (int i = k + 1; i < m; ++i) {
            const double mag = std::abs(Z[idx(i, k)]);
            if (mag > best) {
                best = mag;
                piv = i;
            }
        }
        if (piv != k) {
            for (int c = 0; c < m; ++c) {
                std::swap(Z[idx(k, c)], Z[idx(piv, c)]);
                std::swap(W[idx(k, c)], W[idx(piv, c)]);
            }
        }
        const C s = C(1.0, 0.0) / Z[idx(k, k)];
        for (int c = 0; c < m; ++c) {
            Z[idx(k, c)] *= s;
            W[idx(k, c)] *= s;
        }
        for (int i = 0; i < m; ++i) {
            if (i == k) continue;
            const C z = Z[idx(i, k)];
            for (int c = 0; c < m; ++c) {
                Z[idx(i, c)] -= z * Z[idx(k, c)];
                W[idx(i, c)] -= z * W[idx(k, c)];
            }
        }
    }
    return W;
}

}  // namespace

namespace {

// Steps 1 to 3: the nodal matrix Y and the injected currents I at f.
void stampAll(const Net& net, const std::vector<std::vector<double>>& blocks,
              const std::vector<std::pair<int, int>>& pairs, double f, int in, NodeMat& Y, std::vector<C>& I) {
    const int n = net.nNodes;
    const double w = f * 6.283185307179586;  // rad/s
    const auto cur = [&I](int node) -> C& { return I[static_cast<std::size_t>(node - 1)]; };

    // Resistors: conductance 1/R.
    for (const Net::R2& r : net.rs) Y.twoNode(r.a, r.b, C(1.0 / r.v, 0.0));
    // Capacitors: admittance j w C.
    for (const Net::R2& c : net.cs) Y.twoNode(c.a, c.b, C(0.0, w * c.v));
    // Sources: Norton form, 1/r to ground; the driven input injects 1 V / r.
    for (const Net::Src& s : net.srcs) {
        if (s.node == 0) continue;
        const double g = 1.0 / s.r;
        C& d = Y.at(s.node, s.node);
        d.real(d.real() + g);
        if (s.in == in) {
            C& i = cur(s.node);
            i.real(i.real() + g);
        }
    }
    // Current sources of the driven input: g per volt, leaving a, entering b.
    for (const Net::ISrc& s : net.isrcs) {
        if (s.in != in) continue;
        if (s.a != 0) {
            C& i = cur(s.a);
            i.real(i.real() - s.g);
        }
        if (s.b != 0) {
            C& i = cur(s.b);
            i.real(i.real() + s.g);
        }
    }
    // Voltage-controlled current sources.
    for (const Net::VC& v : net.vcs) Y.controlled(v.a, v.b, v.c, v.d, C(v.g, 0.0));
    // Coupled inductors: winding admittances (j w L)^-1 between the winding pairs.
    for (const Net::Ind& ind : net.inds) {
        const int m = ind.L.rows;
        if (m <= 0) continue;
        const std::vector<C> W = windingAdmittance(ind.L, w);
        for (int p = 0; p < m; ++p) {
            for (int q = 0; q < m; ++q) {
                const std::pair<int, int>& out = ind.pairs[static_cast<std::size_t>(p)];
                const std::pair<int, int>& ctl = ind.pairs[static_cast<std::size_t>(q)];
                Y.controlled(out.first, out.second, ctl.first, ctl.second,
                             W[static_cast<std::size_t>(p) * static_cast<std::size_t>(m) +
                               static_cast<std::size_t>(q)]);
            }
        }
    }
    // Device blocks: port current o+r per volt on port o+c; exact zeros skipped.
    for (std::size_t l = 0; l < pairs.size(); ++l) {
        const int o = pairs[l].first;
        const int m = pairs[l].second;
        if (m <= 0) continue;
        const std::vector<double>& blk = blocks[l];
        for (int r = 0; r < m; ++r) {
            for (int c = 0; c < m; ++c) {
                const double g = blk[static_cast<std::size_t>(r) * static_cast<std::size_t>(m) +
                                     static_cast<std::size_t>(c)];
                if (g == 0.0) continue;
                const Net::Port& pr = net.ports[static_cast<std::size_t>(o + r)];
                const Net::Port& pc = net.ports[static_cast<std::size_t>(o + c)];
                Y.controlled(pr.a, pr.b, pc.a, pc.b, C(g, 0.0));
            }
        }
    }

    // A floating node gets a tiny conductance to ground.
    for (int k = 1; k <= n; ++k) {
        if (isZero(Y.at(k, k))) Y.at(k, k) = C(1e-12, 0.0);
    }
}

// Back substitution on the eliminated Y (row-major, n x n); V(k) replaces I(k).
void backSubstitute(const C* y, int n, std::vector<C>& I) {
    const auto e = [n](int r, int c) {
        return static_cast<std::size_t>(r) * static_cast<std::size_t>(n) + static_cast<std::size_t>(c);
    };
    for (int k = n - 1; k >= 0; --k) {
        C s = I[static_cast<std::size_t>(k)];
        for (int j = k + 1; j < n; ++j) s -= y[e(k, j)] * I[static_cast<std::size_t>(j)];
        I[static_cast<std::size_t>(k)] = s / y[e(k, k)];
    }
}

// V(a) - V(b) from the node voltages, V(0) = 0.
C between(const std::vector<C>& V, int a, int b) {
    const C va = a != 0 ? V[static_cast<std::size_t>(a - 1)] : C(0.0, 0.0);
    const C vb = b != 0 ? V[static_cast<std::size_t>(b - 1)] : C(0.0, 0.0);
    return va - vb;
}

}  // namespace

std::complex<double> acResponse(const Net& net,
                                const std::vector<std::vector<double>>& blocks,
                                const std::vector<std::pair<int, int>>& pairs,
                                double f, int in, int a, int b) {
    const int n = net.nNodes;
    NodeMat Y(n);
    std::vector<C> I(static_cast<std::size_t>(n));
    stampAll(net, blocks, pairs, f, in, Y, I);

    // Forward elimination (0-based rows/columns from here on).
    C* y = Y.y.data();
    const auto e = [n](int r, int c) {
        return static_cast<std::size_t>(r) * static_cast<std::size_t>(n) + static_cast<std::size_t>(c);
    };
    for (int k = 0; k < n; ++k) {
        int piv = k;
        double best = std::abs(y[e(k, k)]);
        for (int i = k + 1; i < n; ++i) {
            const double mag = std::abs(y[e(i, k)]);
            if (mag > best) {
                best = mag;
                piv = i;
            }
        }
        if (piv != k) {
            for (int j = 0; j < n; ++j) std::swap(y[e(k, j)], y[e(piv, j)]);
            std::swap(I[static_cast<std::size_t>(k)], I[static_cast<std::size_t>(piv)]);
        }
        const C h = C(1.0, 0.0) / y[e(k, k)];
        if (k == n - 1) break;
        for (int i = k + 1; i < n; ++i) {
            const C q = h * y[e(i, k)];
            if (isZero(q)) continue;
            for (int j = k; j < n; ++j) y[e(i, j)] -= q * y[e(k, j)];
            I[static_cast<std::size_t>(i)] -= q * I[static_cast<std::size_t>(k)];
        }
    }

    backSubstitute(y, n, I);
    return between(I, a, b);
}

namespace {

inline double sqMod(C z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Squared moduli in this range carry a relative error of a few units in the
// last place, far below the margin of the comparison.
inline bool plainSq(double s) { return s >= 1e-290 && s <= 1e290; }

// The pivot row of column k that acResponse picks (largest |Y(i,k)|, first
// maximum, NaN never wins). A candidate whose squared modulus differs from
// the best one's by more than 1e-12 relative compares as the moduli would;
// only closer ones, and any modulus outside the plain range, are decided on
// std::abs itself.
int pivotRow(const C* y, int n, int k) {
    int piv = k;
    double bestS = sqMod(y[static_cast<std::size_t>(k) * n + k]);
    double bestAbs = 0.0;
    bool haveAbs = false;
    bool bestZero = isZero(y[static_cast<std::size_t>(k) * n + k]);
    for (int i = k + 1; i < n; ++i) {
        const C z = y[static_cast<std::size_t>(i) * n + k];
        if (isZero(z)) continue;  // a modulus of 0 never wins
        const double sq = sqMod(z);
        if (bestZero && std::isfinite(z.real()) && std::isfinite(z.imag())) {
            // Any finite non-zero entry has a modulus above 0.
            piv = i;
            bestS = sq;
            bestZero = false;
            haveAbs = false;
            continue;
        }
        if (plainSq(sq) && plainSq(bestS)) {
            if (sq > bestS * (1.0 + 1e-12)) {
                piv = i;
                bestS = sq;
                haveAbs = false;
                continue;
            }
            if (sq < bestS * (1.0 - 1e-12)) continue;
        }
        if (!haveAbs) {
            bestAbs = std::abs(y[static_cast<std::size_t>(piv) * n + k]);
            haveAbs = true;
        }
        const double mag = std::abs(z);
        if (mag > bestAbs) {
            piv = i;
            bestS = sq;
            bestAbs = mag;
            bestZero = false;
        }
    }
    return piv;
}

// r[j] -= q * k[j] for j < cnt, lane by lane as std::complex computes it:
// product (qr kr - qi ki, qr ki + qi kr), the library's infinity-recovering
// product where both of its parts are NaN, then the subtraction.
typedef double V2 __attribute__((vector_size(16)));

inline V2 ld2(const C* p) {
    V2 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void rowUpdatePlain(C* r, const C* k, C q, int cnt) {
    for (int j = 0; j < cnt; ++j) r[j] -= q * k[j];
}

void rowUpdateSse2(C* r, const C* k, C q, int cnt) {
    const V2 qr = {q.real(), q.real()}, qi = {q.imag(), q.imag()}, flip = {-1.0, 1.0};
    for (int j = 0; j < cnt; ++j) {
        const V2 kv = ld2(k + j);
        const V2 swapped = {kv[1], kv[0]};
        const V2 prod = qr * kv + (qi * swapped) * flip;
        if (prod[0] != prod[0] && prod[1] != prod[1]) {
            r[j] -= q * k[j];
            continue;
        }
        const V2 out = ld2(r + j) - prod;
        __builtin_memcpy(static_cast<void*>(r + j), &out, sizeof out);
    }
}

#pragma GCC push_options
#pragma GCC target("avx2")
typedef double V4 __attribute__((vector_size(32)));
typedef long long M4 __attribute__((vector_size(32)));

[[gnu::noinline]] void rowUpdateAvx2(C* r, const C* k, C q, int cnt) {
    const V4 qr = {q.real(), q.real(), q.real(), q.real()};
    const V4 qi = {q.imag(), q.imag(), q.imag(), q.imag()};
    const V4 flip = {-1.0, 1.0, -1.0, 1.0};
    int j = 0;
    for (; j + 1 < cnt; j += 2) {
        V4 kv;
        __builtin_memcpy(&kv, k + j, sizeof kv);
        const V4 swapped = {kv[1], kv[0], kv[3], kv[2]};
        const V4 prod = qr * kv + (qi * swapped) * flip;
        const M4 nan = prod != prod;
        if ((nan[0] & nan[1]) | (nan[2] & nan[3])) {
            r[j] -= q * k[j];
            r[j + 1] -= q * k[j + 1];
            continue;
        }
        V4 rv;
        __builtin_memcpy(&rv, r + j, sizeof rv);
        rv = rv - prod;
        __builtin_memcpy(static_cast<void*>(r + j), &rv, sizeof rv);
    }
    if (j < cnt) r[j] -= q * k[j];
}
#pragma GCC pop_options

// The elimination and back substitution of acResponse on Y and I.
void solveFast(NodeMat& Y, std::vector<C>& I, int simd) {
    const int n = Y.n;
    if (simd < 0) simd = Sys::Csr::hasAvx2() ? 2 : 1;
    C* y = Y.y.data();
    const auto e = [n](int r, int c) {
        return static_cast<std::size_t>(r) * static_cast<std::size_t>(n) + static_cast<std::size_t>(c);
    };
    for (int k = 0; k < n; ++k) {
        const int piv = pivotRow(y, n, k);
        if (piv != k) {
            for (int j = 0; j < n; ++j) std::swap(y[e(k, j)], y[e(piv, j)]);
            std::swap(I[static_cast<std::size_t>(k)], I[static_cast<std::size_t>(piv)]);
        }
        const C h = C(1.0, 0.0) / y[e(k, k)];
        if (k == n - 1) break;
        for (int i = k + 1; i < n; ++i) {
            const C q = h * y[e(i, k)];
            if (isZero(q)) continue;
            C* ri = y + e(i, k);
            const C* rk = y + e(k, k);
            if (simd >= 2)
                rowUpdateAvx2(ri, rk, q, n - k);
            else if (simd == 1)
                rowUpdateSse2(ri, rk, q, n - k);
            else
                rowUpdatePlain(ri, rk, q, n - k);
            I[static_cast<std::size_t>(i)] -= q * I[static_cast<std::size_t>(k)];
        }
    }
    backSubstitute(y, n, I);
}

}  // namespace

void acResponses(const Net& net, const std::vector<std::vector<double>>& blocks,
                 const std::vector<std::pair<int, int>>& pairs, double f, int in,
                 const std::pair<int, int>* taps, int ntaps, std::complex<double>* out, int simd) {
    const int n = net.nNodes;
    NodeMat Y(n);
    std::vector<C> I(static_cast<std::size_t>(n));
    stampAll(net, blocks, pairs, f, in, Y, I);
    solveFast(Y, I, simd);
    for (int t = 0; t < ntaps; ++t) out[t] = between(I, taps[t].first, taps[t].second);
}

}  // namespace dk
