#include "runner.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "lu.h"

namespace dk {

namespace {

// Resizes to n entries of 0.0 (storage kept when the capacity suffices).
void zeros(std::vector<double>& a, std::size_t n) { a.assign(n, 0.0); }

// A failed compile installs only the head (sizes, T, companion conductances);
// its transfer matrices and sparse forms are empty and must not be read.
bool complete(const Sys& s) {
    return s.csrV.rowCount() == s.p && s.csrVi.rowCount() == s.p && s.csrX.rowCount() == s.m &&
           s.csrY.rowCount() == s.nout && s.Vi.rows == s.p && s.Vi.cols == s.p && s.ViT.rows == s.p &&
           s.ViT.cols == s.p;
}

// Gaussian elimination with partial pivoting, then back substitution. N > 0
// fixes the size at compile time; N = 0 is the general loop. Both perform the
// same operations in the same order, so they agree to the last bit.
template <int N>
bool elim(int nrt, double* a, double* b) {
    const int n = N > 0 ? N : nrt;
    for (int k = 0; k < n; ++k) {
        // Pivot: largest magnitude at or below the diagonal; only a strictly
        // larger one replaces the choice, so ties keep the upper row and NaN
        // never wins.
        int s = k;
        double best = std::fabs(a[k * n + k]);
        for (int r = k + 1; r < n; ++r) {
            const double m = std::fabs(a[r * n + k]);
            if (m > best) {
                best = m;
                s = r;
            }
        }
        if (best < 1e-300) return false;
        if (s != k) {
            for (int j = 0; j < n; ++j) std::swap(a[k * n + j], a[s * n + j]);
            std::swap(b[k], b[s]);
        }
        const double inv = 1.0 / a[k * n + k];
        for (int r = k + 1; r < n; ++r) {
            const double f = a[r * n + k] * inv;
            if (f == 0.0) continue;
            for (int j = k + 1; j < n; ++j) a[r * n + j] -= f * a[k * n + j];
            b[r] -= f * b[k];
        }
    }
    for (int r = n - 1; r >= 0; --r) {
        double s = b[r];
        for (int j = r + 1; j < n; ++j) s -= a[r * n + j] * b[j];
        b[r] = s / a[r * n + r];
    }
    return true;
}

// elim<N> for N = 1 to 4 with every loop unrolled and the row swap done
// between fixed rows, so that the matrix and the right-hand side can stay in
// registers: the same operations in the same order, hence the same bits.
template <int N>
[[gnu::always_inline]] inline bool elimReg(double* a, double* b) {
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
        int s = k;
        double best = std::fabs(a[k * N + k]);
#pragma GCC unroll 4
        for (int r = k + 1; r < N; ++r) {
            const double m = std::fabs(a[r * N + k]);
            if (m > best) {
                best = m;
                s = r;
            }
        }
        if (best < 1e-300) return false;
#pragma GCC unroll 4
        for (int r = k + 1; r < N; ++r) {
            if (s == r) {
#pragma GCC unroll 4
                for (int j = 0; j < N; ++j) std::swap(a[k * N + j], a[r * N + j]);
                std::swap(b[k], b[r]);
            }
        }
        // A pivot of exactly 1 (a group whose devices conduct nothing) needs
        // no division: 1 / 1 is exact in every floating-point mode, so the
        // branch only takes the divider's latency off the solve's chain.
        const double piv = a[k * N + k];
        const double inv = piv == 1.0 ? 1.0 : 1.0 / piv;
#pragma GCC unroll 4
        for (int r = k + 1; r < N; ++r) {
            const double f = a[r * N + k] * inv;
            if (f == 0.0) continue;
#pragma GCC unroll 4
            for (int j = k + 1; j < N; ++j) a[r * N + j] -= f * a[k * N + j];
            b[r] -= f * b[k];
        }
    }
#pragma GCC unroll 4
    for (int r = N - 1; r >= 0; --r) {
        double s = b[r];
#pragma GCC unroll 4
        for (int j = r + 1; j < N; ++j) s -= a[r * N + j] * b[j];
        // Divided unless the pivot is 1 and s is a normal number, infinite or
        // NaN, where s / 1 is s in every floating-point mode (a subnormal s
        // or a zero is divided: flush-to-zero turns the former into 0, as the
        // general loop's division does).
        const double d = a[r * N + r];
        if (d == 1.0 && (std::fabs(s) >= std::numeric_limits<double>::min() || s != s))
            b[r] = s;
        else
            b[r] = s / d;
    }
    return true;
}

// The same on local copies, written back (a as elim<N> leaves it).
template <int N>
bool elimSmall(int, double* a, double* b) {
    double la[N * N], lb[N];
    for (int k = 0; k < N * N; ++k) la[k] = a[k];
    for (int k = 0; k < N; ++k) lb[k] = b[k];
    const bool ok = elimReg<N>(la, lb);
    for (int k = 0; k < N * N; ++k) a[k] = la[k];
    for (int k = 0; k < N; ++k) b[k] = lb[k];
    return ok;
}

using ElimFn = bool (*)(int, double*, double*);
constexpr ElimFn kElim[17] = {elim<0>,  elimSmall<1>, elimSmall<2>, elimSmall<3>, elimSmall<4>, elim<5>,
                              elim<6>,  elim<7>,  elim<8>,  elim<9>,  elim<10>, elim<11>,
                              elim<12>, elim<13>, elim<14>, elim<15>, elim<16>};

}  // namespace

bool gaussSolve(int n, double* a, double* b) {
    if (n >= 1 && n <= 16) return kElim[n](n, a, b);
    return elim<0>(n, a, b);
}

bool gaussSolveLoop(int n, double* a, double* b) { return elim<0>(n, a, b); }

void Runner::set(const Sys& s) {
    sys = s;
    const int m = sys.m, p = sys.p, nin = sys.nin;
    // Dense copies where allowed; lane layouts for the forms step multiplies
    // ([Xx Xu Xi] and [Yx Yu Yi] get theirs below, fused when both are sparse).
    if (denseCsr) {
        sys.csrV.fin(m + nin, true);
        sys.csrVi.fin(p, true);
        sys.csrX.fin(m + nin + p, true, false);
        sys.csrY.fin(m + nin + p, true, false);
    } else {
        sys.csrV.pack();
        sys.csrVi.pack();
    }
    const std::size_t mu = static_cast<std::size_t>(m), pu = static_cast<std::size_t>(p);

    // State and iterate survive a recompile that keeps the sizes.
    if (x.size() != mu) zeros(x, mu);
    if (v.size() != pu) {
        zeros(v, pu);
        zeros(i, pu);
    }
    if (i.size() != pu) zeros(i, pu);  // v seeded before the first set
    zeros(vb, mu);
    zeros(pv, pu);
    if (jac.size() != 16 * pu) zeros(jac, 16 * pu);
    zeros(amat, pu * pu);
    zeros(dv, pu);
    zeros(vBase, pu);
    zeros(res, pu);
    zeros(target, pu);
    zeros(iOld, pu);
    vLast.assign(v.begin(), v.end());

    // Groups: tags 0..G-1, then group G with every device.
    const int nd = static_cast<int>(devs.size());
    auto tag = [&](int d) { return d < static_cast<int>(devGroup.size()) ? devGroup[d] : 0; };
    int G = 0;
    for (int d = 0; d < nd; ++d) G = std::max(G, tag(d) + 1);
    const std::size_t ng = static_cast<std::size_t>(G) + 1;
    grpDevs.resize(ng);
    grpVars.resize(ng);
    for (std::size_t g = 0; g < ng; ++g) {
        grpDevs[g].clear();
        grpVars[g].clear();
    }
    for (int d = 0; d < nd; ++d) {
        for (int g : {tag(d), G}) {
            grpDevs[g].push_back(d);
            for (int k = 0; k < devs[d].n; ++k) grpVars[g].push_back(devs[d].off + k);
        }
    }

    integDevs.clear();
    for (int d = 0; d < nd; ++d) {
        if (devs[d].integ) {
            devs[d].halfT = 0.5 * sys.T;
            integDevs.push_back(d);
        }
    }

    zeros(z, mu + static_cast<std::size_t>(nin) + pu);
    zeros(kiv, pu);

    // No cached factorisation survives a set.
    grpLU.resize(ng);
    grpPiv.resize(ng);
    luValid.assign(ng, 0);
    for (std::size_t g = 0; g < ng; ++g) {
        const std::size_t sz = grpVars[g].size();
        grpLU[g].assign(sz * sz, 0.0);
        grpPiv[g].assign(sz, 0);
    }

    grpBlks.resize(ng);
    for (std::size_t g = 0; g < ng; ++g) {
        grpBlks[g].clear();
        for (int d : grpDevs[g]) grpBlks[g].push_back(Blk{devs[d].off, devs[d].n});
    }

    // Groups of 1 to 4 ports (and at most 4 devices) get the fixed-size solver.
    grpPlan.assign(ng, Plan{});
    for (std::size_t g = 0; g < ng; ++g) {
        const std::size_t n = grpVars[g].size();
        if (n < 1 || n > 4 || grpDevs[g].size() > 4) continue;
        Plan& pl = grpPlan[g];
        pl.n = static_cast<int>(n);
        pl.ndev = static_cast<int>(grpDevs[g].size());
        for (int k = 0; k < pl.n; ++k) pl.q[k] = grpVars[g][k];
        int c = 0;
        for (int k = 0; k < pl.ndev; ++k) {
            const Dev& d = devs[grpDevs[g][k]];
            pl.dev[k] = grpDevs[g][k];
            for (int j = 0; j < d.n; ++j, ++c) {
                pl.cOff[c] = d.off;
                pl.cJ[c] = j;
                pl.cW[c] = d.n;
                pl.cJac[c] = d.off * 16 + j;
            }
        }
        // A head-only system (failed compile) has no Vi to look at.
        bool unit = sys.Vi.rows == sys.p && sys.Vi.cols == sys.p &&
                    sys.Vi.a.size() == static_cast<std::size_t>(sys.p) * static_cast<std::size_t>(sys.p);
        for (int row = 0; row < pl.n; ++row)
            for (int col = 0; col < pl.n; ++col) {
                pl.aVi[row * 4 + col] = pl.q[row] * sys.p + pl.cOff[col];
                pl.aEye[row * 4 + col] = pl.q[row] == pl.cOff[col] + pl.cJ[col] ? 1.0 : 0.0;
                if (pl.aEye[row * 4 + col] != (row == col ? 1.0 : 0.0)) unit = false;
                for (int k = 0; unit && k < pl.cW[col]; ++k)
                    if (!std::isfinite(sys.Vi.a[static_cast<std::size_t>(pl.aVi[row * 4 + col] + k)])) unit = false;
            }
        for (int col = 0; col < pl.n; ++col)
            for (int k = 0; k < pl.cW[col]; ++k) pl.zj[pl.nzj++] = pl.cJac[col] + k * 16;
        pl.unit = unit;
    }
    capG2.resize(static_cast<std::size_t>(sys.nc));
    for (int j = 0; j < sys.nc; ++j) capG2[j] = 2.0 * sys.capG[j];

    // One product for vb and y: the same rows, summed in the same order.
    const Sys::Csr& X = sys.csrX;
    const Sys::Csr& Y = sys.csrY;
    csrXY.clear();
    if (!X.dense && !Y.dense && X.rowCount() == m && Y.rowCount() == sys.nout && m + sys.nout > 0) {
        csrXY.reserve(m + sys.nout, m + nin + p);
        // Either form may have no rows (no state branches, or no outputs).
        csrXY.rowptr.push_back(0);
        for (std::size_t r = 1; r < X.rowptr.size(); ++r) csrXY.rowptr.push_back(X.rowptr[r]);
        const int base = static_cast<int>(X.val.size());
        for (std::size_t r = 1; r < Y.rowptr.size(); ++r) csrXY.rowptr.push_back(base + Y.rowptr[r]);
        csrXY.col.assign(X.col.begin(), X.col.end());
        csrXY.col.insert(csrXY.col.end(), Y.col.begin(), Y.col.end());
        csrXY.val.assign(X.val.begin(), X.val.end());
        csrXY.val.insert(csrXY.val.end(), Y.val.begin(), Y.val.end());
    }
    csrXY.fin(m + nin + p, false);
    if (csrXY.rowCount() == 0) {
        sys.csrX.pack();
        sys.csrY.pack();
    }
    zeros(xyOut, mu + static_cast<std::size_t>(sys.nout));
}

namespace {

// Calls the device and copies its n x n Jacobian into the runner's store.
inline void evalDev(const Runner& r, const Dev& d, double* v, double* i, double* jac) {
    double* J = jac + static_cast<std::size_t>(d.off) * 16;
    if (d.n == 1) {
        // One port: the store row itself is the callback's 16-double buffer.
        r.devFn(d, v + d.off, i + d.off, J);
        return;
    }
    double buf[16];
    r.devFn(d, v + d.off, i + d.off, buf);
    switch (d.n) {
        case 2:
            J[0] = buf[0];
            J[1] = buf[1];
            J[16] = buf[2];
            J[17] = buf[3];
            break;
        default:
            for (int rr = 0; rr < d.n; ++rr)
                for (int c = 0; c < d.n; ++c) J[rr * 16 + c] = buf[rr * d.n + c];
            break;
    }
}

// Two lanes of doubles (SSE2): each lane is one IEEE operation per step, so
// element-wise loops give the scalar results exactly.
typedef double V2 __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
    V2 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, V2 v) { __builtin_memcpy(p, &v, sizeof v); }

// d[0..n) = s[0..n), four at a time (short copies, no library call).
inline void copyv(double* d, const double* s, int n) {
    int k = 0;
    for (; k + 3 < n; k += 4) {
        const V2 a = load2(s + k), b = load2(s + k + 2);
        store2(d + k, a);
        store2(d + k + 2, b);
    }
    if (k + 1 < n) {
        store2(d + k, load2(s + k));
        k += 2;
    }
    if (k < n) d[k] = s[k];
}

// t[k] += d col[k] for k < p: the targets move by one column of Vi.
inline void addColumn(double* t, const double* col, double d, int p) {
    const V2 dd = {d, d};
    int k = 0;
    for (; k + 1 < p; k += 2) store2(t + k, load2(t + k) + dd * load2(col + k));
    if (k < p) t[k] += d * col[k];
}

}  // namespace

namespace {

// res[k] = v[q_k] - target[q_k] over a fixed-size group's ports; returns the
// largest |res[k]| (NaN never counts).
template <int N>
[[gnu::always_inline]] inline double smallResidual(const Runner::Plan& pl, const double* v, const double* tg,
                                                   double* res) {
    double rho = 0.0;
    for (int k = 0; k < N; ++k) {
        res[k] = v[pl.q[k]] - tg[pl.q[k]];
        const double a = std::fabs(res[k]);
        if (a > rho) rho = a;
    }
    return rho;
}

// Plain Newton on a group of N ports from its residual res, whose largest
// entry is rho, after count iterations; result is the residual maximum at
// entry (defined below).
template <int N>
[[gnu::noinline]] double solveSmall(Runner& r, const Runner::Plan& pl, double* res, double rho, int count,
                                    double result);

// The first Newton iteration of a group whose Jacobian is zero (defined
// below).
template <int N>
[[gnu::noinline]] double solveUnit(Runner& r, const Runner::Plan& pl, double* res, double rho);

// True when every Jacobian entry the Newton matrix reads is zero (a NaN is
// not).
[[gnu::always_inline]] inline bool zeroJac(const Runner::Plan& pl, const double* jac) {
    for (int k = 0; k < pl.nzj; ++k)
        if (jac[pl.zj[k]] != 0.0) return false;
    return true;
}

// The fixed-size solve of a group of 1 to 4 ports (pl.n) from its residual
// at entry. Within tolerance it returns that residual here, as solveSmall
// would, without the call: most turns in a pass end so. A group whose
// devices conduct nothing (zero Jacobian) takes its first step in solveUnit.
// Callers run it only with maxIter > 0.
template <int N>
[[gnu::always_inline]] inline double solveFixed(Runner& r, const Runner::Plan& pl) {
    double res[N];
    const double rho = smallResidual<N>(pl, r.v.data(), r.target.data(), res);
    if (rho < r.tol) return rho;
    if (pl.unit && !r.plainElim && rho < 1e30 && zeroJac(pl, r.jac.data()))
        return solveUnit<N>(r, pl, res, rho);
    return solveSmall<N>(r, pl, res, rho, 0, rho);
}

// solveFixed for pl.n, inlined so that only solves make a call.
[[gnu::always_inline]] inline double solveFixedAny(Runner& r, const Runner::Plan& pl) {
    switch (pl.n) {
        case 1:
            return solveFixed<1>(r, pl);
        case 2:
            return solveFixed<2>(r, pl);
        case 3:
            return solveFixed<3>(r, pl);
        default:
            return solveFixed<4>(r, pl);
    }
}

// Largest |v - target| over the ports of group g, as solveGroup finds it at
// entry (NaN never counts).
inline double entryResidual(const Runner& r, int g) {
    const Runner::Plan& pl = r.grpPlan[g];
    const double* v = r.v.data();
    const double* tg = r.target.data();
    double rho = 0.0;
    if (pl.n > 0) {
        for (int k = 0; k < pl.n; ++k) {
            const double a = std::fabs(v[pl.q[k]] - tg[pl.q[k]]);
            if (a > rho) rho = a;
        }
    } else {
        for (int q : r.grpVars[g]) {
            const double a = std::fabs(v[q] - tg[q]);
            if (a > rho) rho = a;
        }
    }
    return rho;
}

// Largest |v - target| over all ports (NaN never counts). Below the
// tolerance, every group's entry residual is too; a port outside the groups
// can only make the test fail, never pass wrongly.
inline double portResidual(const Runner& r) {
    const double* v = r.v.data();
    const double* tg = r.target.data();
    const int p = r.sys.p;
    typedef long long I2 __attribute__((vector_size(16)));
    const I2 magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    V2 m = {0.0, 0.0};
    int k = 0;
    for (; k + 1 < p; k += 2) {
        const V2 a = reinterpret_cast<V2>(reinterpret_cast<I2>(load2(v + k) - load2(tg + k)) & magnitude);
        m = a > m ? a : m;
    }
    double rho = m[1] > m[0] ? m[1] : m[0];
    if (k < p) {
        const double a = std::fabs(v[k] - tg[k]);
        if (a > rho) rho = a;
    }
    return rho;
}

}  // namespace

void Runner::step(const double* in, double* out) {
    const int m = sys.m, p = sys.p, nin = sys.nin;
    if (grpVars.empty() || !complete(sys)) {
        // Nothing installed, or a failed compile: no transfer matrices to
        // solve with. Silence, state untouched, sample counted as failed.
        for (int k = 0; k < sys.nout; ++k) out[k] = 0.0;
        fails += 1;
        return;
    }
    const int G = static_cast<int>(grpVars.size()) - 1;

    if (luLarge) std::fill(luValid.begin(), luValid.end(), 0);

    // pv = [Vx Vu] [x; u]
    copyv(z.data(), x.data(), m);
    copyv(z.data() + m, in, nin);
    sys.csrV.apply(z.data(), pv.data());

    // Warm start: linear extrapolation from the last two solutions.
    {
        double* vv = v.data();
        double* vl = vLast.data();
        const V2 two = {2.0, 2.0};
        int k = 0;
        for (; k + 1 < p; k += 2) {
            const V2 a = load2(vv + k);
            store2(vv + k, two * a - load2(vl + k));
            store2(vl + k, a);
        }
        if (k < p) {
            const double nv = 2.0 * vv[k] - vl[k];
            vl[k] = vv[k];
            vv[k] = nv;
        }
    }

    for (const Dev& d : devs) evalDev(*this, d, v.data(), i.data(), jac.data());
    sys.csrVi.apply(i.data(), kiv.data());
    {
        double* t = target.data();
        const double* a = pv.data();
        const double* b = kiv.data();
        int k = 0;
        for (; k + 1 < p; k += 2) store2(t + k, load2(a + k) + load2(b + k));
        if (k < p) t[k] = a[k] + b[k];
    }

    bool done = false;
    // Block Gauss-Seidel passes over the tag groups. A pass converges when
    // every group was already within tolerance when its turn came.
    // A group within tolerance at entry returns its residual and changes
    // nothing, so that test runs here and only the others are solved.
    const bool peek = maxIter > 0;
    // Groups of 1 to 4 ports go straight to the fixed-size solver, which
    // returns at once with the residual found at entry when that is within
    // tolerance, and otherwise solves from it.
    const bool small = peek && !damped && !luAlways;
    for (int pass = 0; pass < maxPasses && !done; ++pass) {
        // Every group within tolerance at once: the pass would change
        // nothing and converge, so one test over all ports settles it.
        if (peek && portResidual(*this) < tol) {
            done = true;
            break;
        }
        double worst = 0.0;
        for (int g = 0; g < G; ++g) {
            const Plan& pl = grpPlan[g];
            double r;
            if (small && pl.n > 0 && !(luLarge && pl.n >= luMinSize)) {
                r = solveFixedAny(*this, pl);
            } else {
                r = peek ? entryResidual(*this, g) : 0.0;
                if (!(r < tol)) r = solveGroup(g);
            }
            if (!(r <= worst)) worst = r;
        }
        if (worst < tol) done = true;
    }
    if (!done) {
        damped = dampFull;
        for (int t = 0; t < fullTries; ++t) {
            if (solveGroup(G) < tol) {
                done = true;
                break;
            }
        }
        damped = false;
    }
    if (!done) {
        // Rescue: restart from the previous solution with a damped, longer
        // solve of all devices.
        std::copy(vLast.begin(), vLast.end(), v.begin());
        for (const Dev& d : devs) evalDev(*this, d, v.data(), i.data(), jac.data());
        sys.csrVi.apply(i.data(), kiv.data());
        for (int k = 0; k < p; ++k) target[k] = kiv[k] + pv[k];
        const int saveIter = maxIter;
        const double saveStep = maxStep;
        damped = true;
        maxIter = 60;
        maxStep = 10.0;
        double last = 0.0;
        for (int t = 0; t < 4; ++t) {
            last = solveGroup(G);
            if (last < tol) break;
        }
        damped = false;
        maxIter = saveIter;
        maxStep = saveStep;
        if (!(last < tol)) fails += 1;
    }

    // Integrators of the first port voltage (trapezoidal, V s).
    for (int di : integDevs) {
        Dev& d = devs[di];
        const double u = v[d.off];
        const double h = (d.lastV + u) * d.halfT;
        const int na = std::min(d.nAcc, 8);
        for (int j = 0; j < na; ++j) d.acc[j] = std::max(std::min(d.acc[j] + h, d.lim[j]), -d.lim[j]);
        d.integral += h;
        d.lastV = u;
    }

    // vb = [Xx Xu Xi] [x; u; i], out = [Yx Yu Yi] [x; u; i]. The fused
    // product leaves vb in xyOut; the state update copies it into vb.
    copyv(z.data() + m + nin, i.data(), p);
    const bool fused = csrXY.rowCount() > 0;
    if (fused) {
        csrXY.apply(z.data(), xyOut.data());
        copyv(out, xyOut.data() + m, sys.nout);
    } else {
        sys.csrX.apply(z.data(), vb.data());
        sys.csrY.apply(z.data(), out);
    }
    const double* b = fused ? xyOut.data() : vb.data();

    // Capacitor currents of this sample (A), before the state update.
    if (probeVal.size() != probeIdx.size()) probeVal.resize(probeIdx.size());
    for (std::size_t k = 0; k < probeIdx.size(); ++k) {
        const int j = probeIdx[k];
        probeVal[k] = sys.capG[j] * b[j] + x[j];
    }

    // Trapezoidal history: capacitor x' = -(2 G vb + x); inductor block
    // x' = x + 2 M vb with M = (T/2) L^-1.
    {
        const int nc = sys.nc;
        double* xs = x.data();
        const double* g2 = capG2.data();
        int j = 0;
        if (fused) {
            double* vbs = vb.data();
            for (; j + 1 < nc; j += 2) {
                const V2 bj = load2(b + j);
                store2(vbs + j, bj);
                store2(xs + j, -(load2(g2 + j) * bj + load2(xs + j)));
            }
            if (j < nc) {
                vbs[j] = b[j];
                xs[j] = -(g2[j] * b[j] + xs[j]);
                ++j;
            }
            copyv(vbs + j, b + j, m - j);
        } else {
            for (; j + 1 < nc; j += 2) store2(xs + j, -(load2(g2 + j) * load2(b + j) + load2(xs + j)));
            if (j < nc) xs[j] = -(g2[j] * b[j] + xs[j]);
        }
    }
    for (std::size_t k = 0; k < sys.indG.size(); ++k) {
        const Mat& M = sys.indG[k];
        const int o = sys.indOff[k];
        for (int r = 0; r < M.rows; ++r) {
            double s = 0.0;
            for (int c = 0; c < M.cols; ++c) s += M(r, c) * vb[o + c];
            x[o + r] = x[o + r] + 2.0 * s;
        }
    }
}

void Runner::buildA(int g, double* A) const {
    const std::vector<int>& q = grpVars[g];
    const std::vector<Blk>& blks = grpBlks[g];
    const int n = static_cast<int>(q.size());
    const int p = sys.p;
    const double* Vi = sys.Vi.a.data();
    for (int row = 0; row < n; ++row) {
        const int b = q[row];
        const double* vrow = Vi + static_cast<std::size_t>(b) * p;
        double* arow = A + static_cast<std::size_t>(row) * n;
        int col = 0;
        for (const Blk& bk : blks) {
            for (int j = 0; j < bk.n; ++j, ++col) {
                // (Vi J)[b][c+j] with J block-diagonal over the group's devices
                double s = 0.0;
                for (int k = 0; k < bk.n; ++k) s += vrow[bk.off + k] * jac[(bk.off + k) * 16 + j];
                arow[col] = (b == bk.off + j ? 1.0 : 0.0) - s;
            }
        }
    }
}

namespace {

// res[k] = v[q_k] - target[q_k]; returns the largest |res[k]| (NaN never counts).
inline double residual(const std::vector<int>& q, const double* v, const double* target, double* res) {
    double rho = 0.0;
    const int n = static_cast<int>(q.size());
    for (int k = 0; k < n; ++k) {
        res[k] = v[q[k]] - target[q[k]];
        const double a = std::fabs(res[k]);
        if (a > rho) rho = a;
    }
    return rho;
}

// Largest |dv[k]| scaled down to maxStep as a whole, so the direction holds.
inline double stepScale(int n, const double* dv, double maxStep) {
    double sigma = 0.0;
    for (int k = 0; k < n; ++k) {
        const double a = std::fabs(dv[k]);
        if (a > sigma) sigma = a;
    }
    return sigma > maxStep ? maxStep / sigma : 1.0;
}

// Re-evaluates the devices of group g after a change of v and moves the
// targets of every port by Vi times the change of each group current.
inline void reeval(Runner& r, int g) {
    const std::vector<int>& q = r.grpVars[g];
    for (int port : q) r.iOld[port] = r.i[port];
    for (int d : r.grpDevs[g]) evalDev(r, r.devs[d], r.v.data(), r.i.data(), r.jac.data());
    const int p = r.sys.p;
    for (int port : q) {
        const double d = r.i[port] - r.iOld[port];
        if (d != 0.0)  // a NaN counts as a change
            addColumn(r.target.data(), r.sys.ViT.a.data() + static_cast<std::size_t>(port) * p, d, p);
    }
}

// The Newton step dv on a fixed-size group, scaled down to maxStep as a
// whole; then the group's devices are re-evaluated and every target moves
// by Vi times the change of each group current.
template <int N>
[[gnu::always_inline]] inline void stepGroup(Runner& r, const Runner::Plan& pl, const double* dv) {
    double* v = r.v.data();
    double* cur = r.i.data();
    double sigma = 0.0;
    for (int k = 0; k < N; ++k) {
        const double a = std::fabs(dv[k]);
        if (a > sigma) sigma = a;
    }
    const double scale = sigma > r.maxStep ? r.maxStep / sigma : 1.0;
    for (int k = 0; k < N; ++k) v[pl.q[k]] += scale * dv[k];
    double old[N];
    for (int k = 0; k < N; ++k) old[k] = r.iOld[pl.q[k]] = cur[pl.q[k]];
    for (int k = 0; k < pl.ndev; ++k) evalDev(r, r.devs[pl.dev[k]], v, cur, r.jac.data());
    const int p = r.sys.p;
    for (int k = 0; k < N; ++k) {
        const double d = cur[pl.q[k]] - old[k];
        if (d != 0.0) addColumn(r.target.data(), r.sys.ViT.a.data() + static_cast<std::size_t>(pl.q[k]) * p, d, p);
    }
}

// Plain Newton on a group of N ports (1 to 4), the residual, matrix and step
// in locals: the same operations in the same order as the general loop.
template <int N>
[[gnu::noinline]] double solveSmall(Runner& r, const Runner::Plan& pl, double* res, double rho, int count,
                                    double result) {
    const double* v = r.v.data();
    const double* jac = r.jac.data();
    const double* tg = r.target.data();
    const double* Vi = r.sys.Vi.a.data();
    for (bool first = true;; first = false) {
        if (!first) rho = smallResidual<N>(pl, v, tg, res);
        if (!(rho < 1e30)) {
            r.fails += 1;
            return rho;
        }
        if (rho < r.tol) return result;

        // Newton matrix I - Vi J over the group, a column at a time so that
        // the device width is dispatched once per column. Entry (row, c) is
        // (Vi J)[q_row][off + j], summed over the device's ports in order.
        double A[N * N];
#pragma GCC unroll 4
        for (int c = 0; c < N; ++c) {
            const double* jc = jac + pl.cJac[c];
            switch (pl.cW[c]) {
                case 1: {
                    const double j0 = jc[0];
#pragma GCC unroll 4
                    for (int row = 0; row < N; ++row) {
                        const double* vr = Vi + pl.aVi[row * 4 + c];
                        double s = 0.0;
                        s += vr[0] * j0;
                        A[row * N + c] = pl.aEye[row * 4 + c] - s;
                    }
                    break;
                }
                case 2: {
                    const double j0 = jc[0], j1 = jc[16];
#pragma GCC unroll 4
                    for (int row = 0; row < N; ++row) {
                        const double* vr = Vi + pl.aVi[row * 4 + c];
                        double s = 0.0;
                        s += vr[0] * j0;
                        s += vr[1] * j1;
                        A[row * N + c] = pl.aEye[row * 4 + c] - s;
                    }
                    break;
                }
                default:
                    for (int row = 0; row < N; ++row) {
                        const double* vr = Vi + pl.aVi[row * 4 + c];
                        double s = 0.0;
                        for (int k = 0; k < pl.cW[c]; ++k) s += vr[k] * jc[k * 16];
                        A[row * N + c] = pl.aEye[row * 4 + c] - s;
                    }
                    break;
            }
        }
        double dv[N];
        for (int k = 0; k < N; ++k) dv[k] = -res[k];
        if (!(r.plainElim ? elim<N>(N, A, dv) : elimReg<N>(A, dv))) {
            r.fails += 1;
            return result;
        }
        stepGroup<N>(r, pl, dv);
        if (++count >= r.maxIter) return result;
    }
}

// Back substitution of elimReg<N> on the identity, which is all it does
// there (no swap, every factor 0): s = b[r] - 0 b[j] for j > r, kept as real
// operations for their signed zeros and NaNs, and the unit-pivot rule.
template <int N>
[[gnu::always_inline]] inline void unitSolve(double* b) {
    double zero = 0.0, one = 1.0;
    asm("" : "+x"(zero), "+x"(one));  // opaque: neither 0 b nor s / 1 may fold
#pragma GCC unroll 4
    for (int r = N - 1; r >= 0; --r) {
        double s = b[r];
#pragma GCC unroll 4
        for (int j = r + 1; j < N; ++j) s -= zero * b[j];
        if (std::fabs(s) >= std::numeric_limits<double>::min() || s != s)
            b[r] = s;
        else
            b[r] = s / one;
    }
}

// solveSmall's first iteration where the Newton matrix is exactly I (see
// Plan::unit): the same step, re-evaluation and target moves, without
// building or eliminating the matrix; the rest of the solve, if any, is
// solveSmall's. rho is below 1e30 and at least the tolerance.
template <int N>
[[gnu::noinline]] double solveUnit(Runner& r, const Runner::Plan& pl, double* res, double rho) {
    double dv[N];
    for (int k = 0; k < N; ++k) dv[k] = -res[k];
    unitSolve<N>(dv);
    stepGroup<N>(r, pl, dv);
    if (r.maxIter <= 1) return rho;
    const double next = smallResidual<N>(pl, r.v.data(), r.target.data(), res);
    if (next < r.tol) return rho;
    return solveSmall<N>(r, pl, res, next, 1, rho);
}

}  // namespace

double Runner::solveGroup(int g) {
    if (maxIter <= 0) return 0.0;
    // Plain Newton on a group of 1 to 4 ports: the fixed-size solver.
    if (!damped && !luAlways && static_cast<std::size_t>(g) < grpPlan.size()) {
        const Plan& pl = grpPlan[g];
        if (pl.n > 0 && !(luLarge && pl.n >= luMinSize)) return solveFixedAny(*this, pl);
    }
    return solveGroupLoop(g);
}

[[gnu::noinline]] double Runner::solveGroupLoop(int g) {
    if (maxIter <= 0) return 0.0;
    const std::vector<int>& q = grpVars[g];
    const int n = static_cast<int>(q.size());
    const bool lu = !damped && (luAlways || (luLarge && n >= luMinSize));
    double result = 0.0;

    if (lu) {
        double rhoPrev = 0.0;
        bool reusedPrev = false;
        for (int count = 0;;) {
            const double rho = residual(q, v.data(), target.data(), res.data());
            if (count == 0) result = rho;
            if (!(rho < 1e30)) {
                fails += 1;
                luValid[g] = 0;
                return rho;
            }
            if (rho < tol) return result;
            // A reused factorisation must keep contracting the residual.
            if (count > 0 && reusedPrev && !(rho <= luRatio * rhoPrev)) luValid[g] = 0;
            rhoPrev = rho;
            bool reused = true;
            if (!luValid[g]) {
                buildA(g, grpLU[g].data());
                if (!luAny(n, grpLU[g].data(), grpPiv[g].data())) {
                    fails += 1;
                    return result;
                }
                luValid[g] = 1;
                reused = false;
            }
            for (int k = 0; k < n; ++k) dv[k] = -res[k];
            lusAny(n, grpLU[g].data(), grpPiv[g].data(), dv.data());
            const double scale = stepScale(n, dv.data(), maxStep);
            for (int k = 0; k < n; ++k) v[q[k]] += scale * dv[k];
            reeval(*this, g);
            reusedPrev = reused;
            if (++count >= maxIter) return result;
        }
    }

    for (int count = 0;;) {
        const double rho = residual(q, v.data(), target.data(), res.data());
        if (count == 0) result = rho;
        if (!(rho < 1e30)) {
            fails += 1;
            return rho;
        }
        if (rho < tol) return result;
        buildA(g, amat.data());
        for (int k = 0; k < n; ++k) dv[k] = -res[k];
        if (!gaussSolve(n, amat.data(), dv.data())) {
            fails += 1;
            return result;
        }
        const double scale = stepScale(n, dv.data(), maxStep);
        if (!damped) {
            for (int k = 0; k < n; ++k) v[q[k]] += scale * dv[k];
            reeval(*this, g);
        } else {
            // Backtracking: halve the step until the residual drops; after six
            // trials (down to 1/32) the last one stands.
            for (int k = 0; k < n; ++k) vBase[k] = v[q[k]];
            double lambda = 1.0;
            for (int t = 0; t < 6; ++t) {
                const double sl = scale * lambda;
                for (int k = 0; k < n; ++k) v[q[k]] = vBase[k] + sl * dv[k];
                reeval(*this, g);
                if (residual(q, v.data(), target.data(), res.data()) < rho) break;
                lambda *= 0.5;
            }
        }
        if (++count >= maxIter) return result;
    }
}

}  // namespace dk
