// Complex nodal analysis at one frequency. The stamping order, the pivot
// choice and the elimination order below fix the result to the last bit.
//
// Complex arithmetic is std::complex<double> as GCC compiles it without
// fast-math: products use (ac - bd, ad + bc) and fall back to the
// infinity-recovering routine only when that result is NaN; every quotient
// (reciprocals included) is a full complex division (__divdc3).
#include "ac.h"

#include <cstddef>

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

std::complex<double> acResponse(const Net& net,
                                const std::vector<std::vector<double>>& blocks,
                                const std::vector<std::pair<int, int>>& pairs,
                                double f, int in, int a, int b) {
    const int n = net.nNodes;
    const double w = f * 6.283185307179586;  // rad/s
    NodeMat Y(n);
    std::vector<C> I(static_cast<std::size_t>(n));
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

    // Back substitution; V(k) replaces I(k).
    for (int k = n - 1; k >= 0; --k) {
        C s = I[static_cast<std::size_t>(k)];
        for (int j = k + 1; j < n; ++j) s -= y[e(k, j)] * I[static_cast<std::size_t>(j)];
        I[static_cast<std::size_t>(k)] = s / y[e(k, k)];
    }

    const C va = a != 0 ? I[static_cast<std::size_t>(a - 1)] : C(0.0, 0.0);
    const C vb = b != 0 ? I[static_cast<std::size_t>(b - 1)] : C(0.0, 0.0);
    return va - vb;
}

}  // namespace dk
