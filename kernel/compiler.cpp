#include "compiler.h"

#include <cmath>
#include <cstddef>

namespace dk {

namespace {

using Branches = std::vector<std::pair<int, int>>;

// Smallest pivot magnitude the inversion accepts.
constexpr double kTiny = 1e-300;
// Diagonal given to a node that no element reaches, so A stays invertible.
constexpr double kFloatingNode = 1e-12;
// Rank-one updates are refused for resistances below this (ohm): the
// correction loses too much accuracy against a strong conductance.
constexpr double kMinUpdateOhm = 10.0;
// |1 + dg K| at or below this means the update would nearly make A singular.
constexpr double kMinDenominator = 1e-9;

// x[c] = x[c] - p[c] q and y[c] = y[c] * s, element by element.
typedef double D2 __attribute__((vector_size(16), aligned(8), may_alias));

inline void subScaledSse2(double* x, const double* p, double q, int cnt) {
    const D2 qq = {q, q};
    int c = 0;
    for (; c + 1 < cnt; c += 2) {
        D2* xv = reinterpret_cast<D2*>(x + c);
        *xv = *xv - *reinterpret_cast<const D2*>(p + c) * qq;
    }
    if (c < cnt) x[c] = x[c] - p[c] * q;
}

inline void scaleSse2(double* x, double s, int cnt) {
    const D2 ss = {s, s};
    int c = 0;
    for (; c + 1 < cnt; c += 2) {
        D2* xv = reinterpret_cast<D2*>(x + c);
        *xv = *xv * ss;
    }
    if (c < cnt) x[c] = x[c] * s;
}

inline void subScaledScalar(double* x, const double* p, double q, int cnt) {
    for (int c = 0; c < cnt; ++c) x[c] = x[c] - p[c] * q;
}

inline void scaleScalar(double* x, double s, int cnt) {
    for (int c = 0; c < cnt; ++c) x[c] = x[c] * s;
}

#pragma GCC push_options
#pragma GCC target("avx2")
typedef double D4 __attribute__((vector_size(32), aligned(8), may_alias));

[[gnu::always_inline]] inline void subScaledAvx2(double* x, const double* p, double q, int cnt) {
    const D4 qq = {q, q, q, q};
    int c = 0;
    for (; c + 3 < cnt; c += 4) {
        D4* xv = reinterpret_cast<D4*>(x + c);
        *xv = *xv - *reinterpret_cast<const D4*>(p + c) * qq;
    }
    for (; c < cnt; ++c) x[c] = x[c] - p[c] * q;
}

[[gnu::always_inline]] inline void scaleAvx2(double* x, double s, int cnt) {
    const D4 ss = {s, s, s, s};
    int c = 0;
    for (; c + 3 < cnt; c += 4) {
        D4* xv = reinterpret_cast<D4*>(x + c);
        *xv = *xv * ss;
    }
    for (; c < cnt; ++c) x[c] = x[c] * s;
}
#pragma GCC pop_options

// x[c] = x[c] - p[c] q for c < cnt with the widest instruction set at hand.
[[gnu::target("avx2"), gnu::noinline]] void subScaledWide(double* x, const double* p, double q, int cnt) {
    subScaledAvx2(x, p, q, cnt);
}

inline void subScaled(double* x, const double* p, double q, int cnt, int simd) {
    if (simd == 0)
        subScaledScalar(x, p, q, cnt);
    else if (simd >= 2)
        subScaledWide(x, p, q, cnt);
    else
        subScaledSse2(x, p, q, cnt);
}


// r x c zeros in place (storage kept when the capacity suffices).
void shape(Mat& M, int r, int c) {
    M.rows = r;
    M.cols = c;
    M.a.assign(static_cast<std::size_t>(r) * static_cast<std::size_t>(c), 0.0);
}

// Empties a system as a default one, keeping the storage of its lists.
void resetSys(Sys& s) {
    s.n = s.m = s.p = s.nin = s.nout = s.nc = 0;
    s.T = 0.0;
    for (Mat* M : {&s.Xx, &s.Xu, &s.Xi, &s.Vx, &s.Vu, &s.Vi, &s.Yx, &s.Yu, &s.Yi, &s.ViT}) shape(*M, 0, 0);
    s.capG.clear();
    s.indOff.clear();
    for (Sys::Csr* f : {&s.csrV, &s.csrVi, &s.csrX, &s.csrY}) f->clear();
    // indG is resized by the head; its matrices keep their storage.
}

void head(const Net& net, double fs, Sys& sys, Branches& branches, Mat& work);
void nodal(const Net& net, const Sys& sys, Mat& A);

// Entry (r, c) of a matrix indexed by node numbers 1..n (row/col k-1).
inline double& at(Mat& A, int r, int c) { return A.a[static_cast<std::size_t>(r - 1) * A.cols + (c - 1)]; }
inline double at(const Mat& A, int r, int c) { return A.a[static_cast<std::size_t>(r - 1) * A.cols + (c - 1)]; }

// Conductance g between a and b (either may be ground).
void stamp(Mat& A, int a, int b, double g) {
    if (a != 0) {
        at(A, a, a) += g;
        if (b != 0) {
            at(A, b, b) += g;
            at(A, a, b) -= g;
            at(A, b, a) -= g;
        }
    } else if (b != 0) {
        at(A, b, b) += g;
    }
}

// Four-terminal stamp: current g (V(c) - V(d)) leaving a and entering b.
// Each entry only when both of its nodes are not ground.
void stamp4(Mat& A, int a, int b, int c, int d, double g) {
    if (a != 0 && c != 0) at(A, a, c) += g;
    if (a != 0 && d != 0) at(A, a, d) -= g;
    if (b != 0 && c != 0) at(A, b, c) -= g;
    if (b != 0 && d != 0) at(A, b, d) += g;
}

bool sameR2(const std::vector<Net::R2>& x, const std::vector<Net::R2>& y, bool values) {
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (x[k].a != y[k].a || x[k].b != y[k].b) return false;
        if (values && !(x[k].v == y[k].v)) return false;
    }
    return true;
}

// Sherman-Morrison for each changed resistor in ascending order:
//   A' = A + dg e e^T, e = e_a - e_b
//   inv' = inv - (inv e)(e^T inv) dg / (1 + dg e^T inv e)
// False (give up) for a resistance below 10 ohm before or after, or when
// |1 + dg K| <= 1e-9 or NaN; inv and last are then partly updated.
bool rankOneUpdates(Net& last, Mat& inv, const Net& net, const std::vector<int>& changed, std::vector<double>& w1,
                    std::vector<double>& w2, int simd) {
    const int N = inv.rows;
    w1.resize(static_cast<std::size_t>(N));
    w2.resize(static_cast<std::size_t>(N));
    for (int i : changed) {
        const double oldR = last.rs[static_cast<std::size_t>(i)].v;
        const double newR = net.rs[static_cast<std::size_t>(i)].v;
        const int a = net.rs[static_cast<std::size_t>(i)].a;
        const int b = net.rs[static_cast<std::size_t>(i)].b;
        const double lo = oldR < newR ? oldR : newR;
        if (lo < kMinUpdateOhm) return false;
        const double dg = 1.0 / newR - 1.0 / oldR;

        // w1 = column a - column b, w2 = row a - row b, K = w1[a] - w1[b]
        double K = 0.0;
        if (a != 0 && b != 0) {
            for (int r = 1; r <= N; ++r) w1[r - 1] = at(inv, r, a) - at(inv, r, b);
            for (int c = 1; c <= N; ++c) w2[c - 1] = at(inv, a, c) - at(inv, b, c);
            K = w1[a - 1] - w1[b - 1];
        } else if (a != 0) {
            for (int r = 1; r <= N; ++r) w1[r - 1] = at(inv, r, a);
            for (int c = 1; c <= N; ++c) w2[c - 1] = at(inv, a, c);
            K = w1[a - 1];
        } else if (b != 0) {
            for (int r = 1; r <= N; ++r) w1[r - 1] = -at(inv, r, b);
            for (int c = 1; c <= N; ++c) w2[c - 1] = -at(inv, b, c);
            K = -w1[b - 1];
        } else {
            for (int r = 0; r < N; ++r) w1[r] = 0.0;
            for (int c = 0; c < N; ++c) w2[c] = 0.0;
        }

        const double den = K * dg + 1.0;
        if (!(std::fabs(den) > kMinDenominator)) return false;  // also NaN
        const double f = dg / den;

        // inv -= w1 f w2^T, row by row; rows with a zero factor are unchanged
        for (int r = 0; r < N; ++r) {
            const double L = w1[r] * f;
            if (L == 0.0) continue;
            subScaled(inv.a.data() + static_cast<std::size_t>(r) * inv.cols, w2.data(), L, N, simd);
        }
        last.rs[static_cast<std::size_t>(i)].v = newR;
    }
    return true;
}

// Inverse-based transfer terms; any term on ground is left out.
struct Tail {
    const Net& net;
    const Mat& inv;

    // H(x, Y) = I(x, yb) - I(x, ya): voltage at x per unit current through
    // Y from ya to yb (it leaves ya and enters yb).
    double H(int x, int ya, int yb) const {
        if (x == 0) return 0.0;
        if (ya != 0 && yb != 0) return at(inv, x, yb) - at(inv, x, ya);
        if (yb != 0) return at(inv, x, yb);
        if (ya != 0) return -at(inv, x, ya);
        return 0.0;
    }
    // Z(X, Y) = H(xa, Y) - H(xb, Y): V(xa) - V(xb) per unit current through Y.
    double Z(int xa, int xb, int ya, int yb) const {
        if (xa != 0 && xb != 0) return H(xa, ya, yb) - H(xb, ya, yb);
        if (xa != 0) return H(xa, ya, yb);
        if (xb != 0) return -H(xb, ya, yb);
        return 0.0;
    }
    // S(x, k): voltage at x per unit of input k. A source injects u/r into
    // its node; a current source g u leaves a and enters b.
    double S(int x, int k) const {
        double s = 0.0;
        if (x == 0) return s;
        for (const Net::Src& src : net.srcs)
            if (src.in == k && src.node != 0) s += at(inv, x, src.node) / src.r;
        for (const Net::ISrc& is : net.isrcs) {
            if (is.in != k) continue;
            if (is.a != 0) s -= at(inv, x, is.a) * is.g;
            if (is.b != 0) s += at(inv, x, is.b) * is.g;
        }
        return s;
    }
    double U(int xa, int xb, int k) const { return S(xa, k) - S(xb, k); }
};

}  // namespace

bool invert(Mat& M) {
    Mat R;
    return invert(M, R);
}

bool invert(Mat& M, Mat& R) {
    const int n = M.rows;
    if (n < 1) {
        shape(M, 0, 0);
        return true;
    }
    if (M.cols != n || M.a.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(n)) return false;
    const std::size_t w = static_cast<std::size_t>(M.cols);
    shape(R, n, n);
    for (int k = 0; k < n; ++k) R(k, k) = 1.0;
    double* m = M.a.data();
    double* r = R.a.data();
    for (int j = 0; j < n; ++j) {
        // First maximum wins; a NaN magnitude never replaces the choice.
        double best = std::fabs(m[j * w + j]);
        int p = j;
        for (int k = j + 1; k < n; ++k) {
            const double mag = std::fabs(m[k * w + j]);
            if (mag > best) {
                best = mag;
                p = k;
            }
        }
        if (best < kTiny) return false;
        if (p != j) {
            for (int c = 0; c < n; ++c) {
                std::swap(m[j * w + c], m[p * w + c]);
                std::swap(r[j * w + c], r[p * w + c]);
            }
        }
        double* mj = m + j * w;
        double* rj = r + j * w;
        const double s = 1.0 / mj[j];
        for (int c = 0; c < n; ++c) mj[c] = mj[c] * s;
        for (int c = 0; c < n; ++c) rj[c] = rj[c] * s;
        for (int l = 0; l < n; ++l) {
            if (l == j) continue;
            double* ml = m + l * w;
            const double q = ml[j];
            if (q == 0.0) continue;  // a NaN is eliminated too
            double* rl = r + l * w;
            for (int c = 0; c < n; ++c) ml[c] = ml[c] - mj[c] * q;
            for (int c = 0; c < n; ++c) rl[c] = rl[c] - rj[c] * q;
        }
    }
    // M takes R's entries; R keeps M's old storage for the next inversion.
    std::swap(M.a, R.a);
    return true;
}

namespace {

// Gauss-Jordan as in invert, with the row operations of one instruction set.
// Column j of M is read at step j only, so a step updates M right of its
// pivot column only; R is updated whole, as in invert.
#define ZV_GAUSS_JORDAN(SUB, SCALE)                                                     \
    for (int j = 0; j < n; ++j) {                                                       \
        double best = std::fabs(m[j * w + j]);                                          \
        int p = j;                                                                      \
        for (int k = j + 1; k < n; ++k) {                                               \
            const double mag = std::fabs(m[k * w + j]);                                 \
            if (mag > best) {                                                           \
                best = mag;                                                             \
                p = k;                                                                  \
            }                                                                           \
        }                                                                               \
        if (best < kTiny) return false;                                                 \
        if (p != j) {                                                                   \
            for (int c = j; c < n; ++c) std::swap(m[j * w + c], m[p * w + c]);          \
            for (int c = 0; c < n; ++c) std::swap(r[j * w + c], r[p * w + c]);          \
        }                                                                               \
        double* mj = m + j * w;                                                         \
        double* rj = r + j * w;                                                         \
        const double s = 1.0 / mj[j];                                                   \
        SCALE(mj + j + 1, s, n - j - 1);                                                \
        SCALE(rj, s, n);                                                                \
        for (int l = 0; l < n; ++l) {                                                   \
            if (l == j) continue;                                                       \
            double* ml = m + l * w;                                                     \
            const double q = ml[j];                                                     \
            if (q == 0.0) continue;                                                     \
            SUB(ml + j + 1, mj + j + 1, q, n - j - 1);                                  \
            SUB(r + l * w, rj, q, n);                                                   \
        }                                                                               \
    }                                                                                   \
    return true;

bool gaussJordanScalar(int n, std::size_t w, double* m, double* r) { ZV_GAUSS_JORDAN(subScaledScalar, scaleScalar) }
bool gaussJordanSse2(int n, std::size_t w, double* m, double* r) { ZV_GAUSS_JORDAN(subScaledSse2, scaleSse2) }
#pragma GCC push_options
#pragma GCC target("avx2")
[[gnu::noinline]] bool gaussJordanAvx2(int n, std::size_t w, double* m, double* r) {
    ZV_GAUSS_JORDAN(subScaledAvx2, scaleAvx2)
}
#pragma GCC pop_options
#undef ZV_GAUSS_JORDAN

}  // namespace

bool invertFast(Mat& M, Mat& R, int simd) {
    const int n = M.rows;
    if (n < 1) {
        shape(M, 0, 0);
        return true;
    }
    if (M.cols != n || M.a.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(n)) return false;
    shape(R, n, n);
    for (int k = 0; k < n; ++k) R(k, k) = 1.0;
    if (simd < 0) simd = Sys::Csr::hasAvx2() ? 2 : 1;
    const std::size_t w = static_cast<std::size_t>(n);
    bool ok;
    if (simd >= 2)
        ok = gaussJordanAvx2(n, w, M.a.data(), R.a.data());
    else if (simd == 1)
        ok = gaussJordanSse2(n, w, M.a.data(), R.a.data());
    else
        ok = gaussJordanScalar(n, w, M.a.data(), R.a.data());
    if (!ok) return false;
    std::swap(M.a, R.a);
    return true;
}

void compileHead(const Net& net, double fs, Sys& sys, Branches& branches, Mat& A) {
    Mat work;
    head(net, fs, sys, branches, work);
    nodal(net, sys, A);
}

namespace {

void head(const Net& net, double fs, Sys& sys, Branches& branches, Mat& work) {
    sys.n = net.nNodes;
    sys.p = static_cast<int>(net.ports.size());
    sys.nout = static_cast<int>(net.outs.size());
    sys.nc = static_cast<int>(net.cs.size());
    sys.T = 1.0 / fs;
    for (const Net::Src& s : net.srcs)
        if (s.in + 1 > sys.nin) sys.nin = s.in + 1;
    for (const Net::ISrc& s : net.isrcs)
        if (s.in + 1 > sys.nin) sys.nin = s.in + 1;

    // State branches: capacitors, then every inductor's windings.
    branches.clear();
    for (const Net::R2& c : net.cs) branches.emplace_back(c.a, c.b);
    for (const Net::Ind& ind : net.inds) {
        sys.indOff.push_back(static_cast<int>(branches.size()));
        for (const auto& pr : ind.pairs) branches.push_back(pr);
    }
    sys.m = static_cast<int>(branches.size());

    // Trapezoidal companion conductance of a capacitor: 2C/T (S).
    sys.capG.assign(net.cs.size(), 0.0);
    for (std::size_t j = 0; j < net.cs.size(); ++j) sys.capG[j] = (2.0 * net.cs[j].v) / sys.T;
    // Coupled windings: companion block (T/2) L^-1. A singular L is not
    // reported; the block is then what the elimination left.
    sys.indG.resize(net.inds.size());
    for (std::size_t k = 0; k < net.inds.size(); ++k) {
        Mat& G = sys.indG[k];
        G = net.inds[k].L;
        invert(G, work);
        const double h = sys.T * 0.5;
        for (double& e : G.a) e = e * h;
    }
}

// The nodal matrix from the netlist and the companion conductances of the head.
void nodal(const Net& net, const Sys& sys, Mat& A) {
    shape(A, net.nNodes, net.nNodes);
    for (const Net::R2& r : net.rs) stamp(A, r.a, r.b, 1.0 / r.v);
    for (const Net::Src& s : net.srcs)
        if (s.node != 0) at(A, s.node, s.node) += 1.0 / s.r;
    for (const Net::VC& v : net.vcs) stamp4(A, v.a, v.b, v.c, v.d, v.g);
    for (std::size_t j = 0; j < net.cs.size(); ++j) stamp(A, net.cs[j].a, net.cs[j].b, sys.capG[j]);
    for (std::size_t k = 0; k < net.inds.size(); ++k) {
        const Net::Ind& ind = net.inds[k];
        const Mat& G = sys.indG[k];
        const int w = static_cast<int>(ind.pairs.size());
        for (int r = 0; r < w; ++r) {
            for (int c = 0; c < w; ++c) {
                const double g = G.a[static_cast<std::size_t>(r) * G.cols + c];
                stamp4(A, ind.pairs[r].first, ind.pairs[r].second, ind.pairs[c].first, ind.pairs[c].second, g);
            }
        }
    }
    for (int k = 0; k < A.rows; ++k)
        if (A(k, k) == 0.0) A(k, k) = kFloatingNode;
}

}  // namespace

void compileTail(const Net& net, Sys& sys, const Branches& branches, const Mat& inv) {
    const Tail t{net, inv};
    const int m = sys.m, p = sys.p, nin = sys.nin, nout = sys.nout;
    shape(sys.Xx, m, m);
    shape(sys.Xu, m, nin);
    shape(sys.Xi, m, p);
    shape(sys.Vx, p, m);
    shape(sys.Vu, p, nin);
    shape(sys.Vi, p, p);
    shape(sys.Yx, nout, m);
    shape(sys.Yu, nout, nin);
    shape(sys.Yi, nout, p);

    // One row per target pair (xa, xb): per unit state, input and port current.
    auto row = [&](int xa, int xb, Mat& X, Mat& U, Mat& I, int r) {
        for (int l = 0; l < m; ++l) X(r, l) = t.Z(xa, xb, branches[l].first, branches[l].second);
        for (int k = 0; k < nin; ++k) U(r, k) = t.U(xa, xb, k);
        for (int q = 0; q < p; ++q) I(r, q) = t.Z(xa, xb, net.ports[q].a, net.ports[q].b);
    };
    for (int j = 0; j < m; ++j) row(branches[j].first, branches[j].second, sys.Xx, sys.Xu, sys.Xi, j);
    for (int q = 0; q < p; ++q) row(net.ports[q].a, net.ports[q].b, sys.Vx, sys.Vu, sys.Vi, q);
    for (int o = 0; o < nout; ++o) row(net.outs[o].a, net.outs[o].b, sys.Yx, sys.Yu, sys.Yi, o);
    sys.finish();
}

bool Compiler::sameTopo(const Net& a, const Net& b) {
    if (a.nNodes != b.nNodes) return false;
    if (a.rs.size() != b.rs.size() || a.cs.size() != b.cs.size() || a.srcs.size() != b.srcs.size() ||
        a.ports.size() != b.ports.size() || a.outs.size() != b.outs.size() || a.vcs.size() != b.vcs.size() ||
        a.isrcs.size() != b.isrcs.size() || a.inds.size() != b.inds.size())
        return false;
    if (!sameR2(a.rs, b.rs, false)) return false;
    if (!sameR2(a.cs, b.cs, true)) return false;
    for (std::size_t k = 0; k < a.srcs.size(); ++k) {
        const Net::Src &x = a.srcs[k], &y = b.srcs[k];
        if (x.node != y.node || !(x.r == y.r) || x.in != y.in) return false;
    }
    for (std::size_t k = 0; k < a.ports.size(); ++k)
        if (a.ports[k].a != b.ports[k].a || a.ports[k].b != b.ports[k].b) return false;
    for (std::size_t k = 0; k < a.outs.size(); ++k)
        if (a.outs[k].a != b.outs[k].a || a.outs[k].b != b.outs[k].b) return false;
    for (std::size_t k = 0; k < a.vcs.size(); ++k) {
        const Net::VC &x = a.vcs[k], &y = b.vcs[k];
        if (x.a != y.a || x.b != y.b || x.c != y.c || x.d != y.d || !(x.g == y.g)) return false;
    }
    for (std::size_t k = 0; k < a.isrcs.size(); ++k) {
        const Net::ISrc &x = a.isrcs[k], &y = b.isrcs[k];
        if (x.a != y.a || x.b != y.b || x.in != y.in || !(x.g == y.g)) return false;
    }
    for (std::size_t k = 0; k < a.inds.size(); ++k) {
        const Net::Ind &x = a.inds[k], &y = b.inds[k];
        if (x.pairs != y.pairs) return false;
        if (x.L.a.size() != y.L.a.size()) return false;
        for (std::size_t e = 0; e < x.L.a.size(); ++e)
            if (!(x.L.a[e] == y.L.a[e])) return false;
    }
    return true;
}

Sys Compiler::compile(const Net& net, double rate) {
    Sys sys;
    compile(net, rate, sys);
    return sys;
}

const Sys& Compiler::compileInPlace(const Net& net, double rate) {
    compile(net, rate, result);
    return result;
}

void Compiler::reserveFor(const Net& net, double rate) {
    compile(net, rate, result);
    valid = false;
    updates = 0;
    fs = 0.0;
}

void Compiler::compile(const Net& net, double rate, Sys& sys) {
    const int lanes = simd < 0 ? (Sys::Csr::hasAvx2() ? 2 : 1) : simd;
    resetSys(sys);
    // The nodal matrix only when the full path needs it.
    head(net, rate, sys, branches, indWork);

    if (valid && rate == fs && sameTopo(last, net) && updates < maxUpdates) {
        changed.clear();
        for (std::size_t i = 0; i < net.rs.size(); ++i)
            if (!(net.rs[i].v == last.rs[i].v)) changed.push_back(static_cast<int>(i));
        if (static_cast<int>(changed.size()) <= maxChanged && rankOneUpdates(last, inv, net, changed, w1, w2, lanes)) {
            ++updates;
            compileTail(net, sys, branches, inv);
            return;
        }
    }

    nodal(net, sys, A);
    inv = A;
    if (!(lanes == 0 ? invert(inv, work) : invertFast(inv, work, lanes))) {
        valid = false;
        return;
    }
    last = net;
    valid = true;
    updates = 0;
    fs = rate;
    // The incremental compiles that may follow work within this storage.
    changed.reserve(net.rs.size());
    w1.reserve(static_cast<std::size_t>(inv.rows));
    w2.reserve(static_cast<std::size_t>(inv.rows));
    compileTail(net, sys, branches, inv);
}

}  // namespace dk
