#include "sys.h"

#include <algorithm>
#include <cstdint>
#include <utility>

// The lane helpers of apply are always inlined, so no 32-byte vector crosses
// a call boundary and GCC's note on its calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace dk {

namespace {

struct Block {
    const Mat* m;
    int offset;
};

// Row by row, blocks left to right, columns ascending; only entries != 0.
// Every entry is written and the position advances only past a stored one,
// so the loop does not branch on the values.
void buildForm(Sys::Csr& f, int rows, std::initializer_list<Block> blocks) {
    std::size_t width = 0;
    for (const Block& b : blocks) width += static_cast<std::size_t>(b.m->cols);
    const std::size_t most = static_cast<std::size_t>(rows > 0 ? rows : 0) * width;
    f.col.resize(most + 1);
    f.val.resize(most + 1);
    f.rowptr.resize(static_cast<std::size_t>(rows > 0 ? rows : 0) + 1);
    int* col = f.col.data();
    double* val = f.val.data();
    std::size_t k = 0;
    for (int r = 0; r < rows; ++r) {
        f.rowptr[static_cast<std::size_t>(r)] = static_cast<int>(k);
        for (const Block& b : blocks) {
            const Mat& m = *b.m;
            const double* a = m.a.data() + static_cast<std::size_t>(r) * m.cols;
            for (int c = 0; c < m.cols; ++c) {
                const double v = a[c];
                col[k] = c + b.offset;
                val[k] = v;
                k += v != 0.0 ? 1 : 0;
            }
        }
    }
    // Also for no rows: an empty form has the valid layout {0}.
    f.rowptr[static_cast<std::size_t>(rows > 0 ? rows : 0)] = static_cast<int>(k);
    f.col.resize(k);
    f.val.resize(k);
}

}  // namespace

void Sys::finish() {
    ViT.rows = Vi.cols;
    ViT.cols = Vi.rows;
    ViT.a.assign(static_cast<std::size_t>(Vi.cols) * static_cast<std::size_t>(Vi.rows), 0.0);
    for (int r = 0; r < Vi.rows; ++r)
        for (int c = 0; c < Vi.cols; ++c) ViT(c, r) = Vi(r, c);

    csrV.clear();
    csrVi.clear();
    csrX.clear();
    csrY.clear();
    csrV.reserve(p, m + nin);
    csrVi.reserve(p, p);
    csrX.reserve(m, m + nin + p);
    csrY.reserve(nout, m + nin + p);
    buildForm(csrV, p, {{&Vx, 0}, {&Vu, m}});
    buildForm(csrVi, p, {{&Vi, 0}});
    buildForm(csrX, m, {{&Xx, 0}, {&Xu, m}, {&Xi, m + nin}});
    buildForm(csrY, nout, {{&Yx, 0}, {&Yu, m}, {&Yi, m + nin}});
    // No lane layouts yet: the runner makes them for its own copy.
    csrV.fin(m + nin, false, false);
    csrVi.fin(p, false, false);
    csrX.fin(m + nin + p, false, false);
    csrY.fin(m + nin + p, false, false);
}

namespace {

// Rows of one panel: at most this many vectors of 4 lanes, so that the
// partial sums stay in registers (2 per vector sparse, 4 per vector dense).
constexpr int kSparseNv = 3;
constexpr int kDenseNv = 3;
static_assert(kSparseNv == 3 && kDenseNv == 3, "the lane kernels dispatch panels of 1 to 3 vectors");

// Splits rows (all of one column pattern) into panels of at most maxNv
// vectors, sizes balanced, and appends them with their values k-major.
void addPanels(Sys::Csr& f, const int* rows, int n, int maxNv, int nk, int colOff, bool dense) {
    if (n == 1) {
        Sys::Csr::Panel p;
        p.nrow = 1;
        p.nk = nk;
        p.rowOff = static_cast<int>(f.pkRow.size());
        f.pkRow.push_back(rows[0]);
        f.panels.push_back(p);
        return;
    }
    const int nvec = (n + 3) / 4;
    const int chunks = (nvec + maxNv - 1) / maxNv;
    int done = 0;
    for (int ch = 0; ch < chunks; ++ch) {
        Sys::Csr::Panel p;
        p.nv = nvec / chunks + (ch < nvec % chunks ? 1 : 0);
        p.nrow = std::min(4 * p.nv, n - done);
        p.nk = nk;
        p.colOff = colOff;
        p.rowOff = static_cast<int>(f.pkRow.size());
        p.valOff = static_cast<int>(f.pkVal.size());
        const int lanes = 4 * p.nv;
        f.pkRow.insert(f.pkRow.end(), rows + done, rows + done + p.nrow);
        p.row0 = rows[done];
        for (int l = 1; l < p.nrow; ++l)
            if (rows[done + l] != rows[done] + l) p.row0 = -1;
        f.pkVal.resize(f.pkVal.size() + static_cast<std::size_t>(nk) * lanes, 0.0);
        double* w = f.pkVal.data() + p.valOff;
        for (int l = 0; l < p.nrow; ++l) {
            const int r = rows[done + l];
            const double* src =
                dense ? f.full.data() + static_cast<std::size_t>(r) * f.cols : f.val.data() + f.rowptr[r];
            double* dst = w + l;
            for (int k = 0; k < nk; ++k, dst += lanes) *dst = src[k];
        }
        f.panels.push_back(p);
        done += p.nrow;
    }
}

void clearPanels(Sys::Csr& f) {
    f.panels.clear();
    f.pkCol.clear();
    f.pkRow.clear();
    f.pkVal.clear();
}

// Dense path: consecutive rows. Sparse path: rows grouped by identical column
// pattern, groups in the order of their first row. Every row lands in exactly
// one panel.
void buildPanels(Sys::Csr& f) {
    clearPanels(f);
    const int rows = f.rowCount();
    if (rows == 0) return;
    f.reserve(rows, f.cols);
    std::vector<int>& grp = f.wGrp;
    if (f.dense) {
        grp.resize(static_cast<std::size_t>(rows));
        for (int r = 0; r < rows; ++r) grp[r] = r;
        addPanels(f, grp.data(), rows, kDenseNv, f.cols, 0, true);
        return;
    }
    // Pattern hash per row, so that only candidate rows are compared in full.
    std::vector<std::uint64_t>& h = f.wHash;
    h.resize(static_cast<std::size_t>(rows));
    const int* col = f.col.data();
    for (int r = 0; r < rows; ++r) {
        const int b = f.rowptr[r], e = f.rowptr[r + 1];
        std::uint64_t a = 1469598103934665603ull ^ static_cast<std::uint64_t>(e - b);
        for (int k = b; k < e; ++k) a = (a ^ static_cast<std::uint32_t>(col[k])) * 1099511628211ull;
        h[r] = a;
    }
    std::vector<char>& used = f.wUsed;
    used.assign(static_cast<std::size_t>(rows), 0);
    for (int r = 0; r < rows; ++r) {
        if (used[r]) continue;
        const int b = f.rowptr[r], nk = f.rowptr[r + 1] - b;
        grp.assign(1, r);
        for (int s = r + 1; s < rows; ++s) {
            if (used[s] || h[s] != h[r] || f.rowptr[s + 1] - f.rowptr[s] != nk) continue;
            if (std::equal(f.col.begin() + b, f.col.begin() + b + nk, f.col.begin() + f.rowptr[s])) {
                grp.push_back(s);
                used[s] = 1;
            }
        }
        const int colOff = static_cast<int>(f.pkCol.size());
        if (grp.size() > 1) f.pkCol.insert(f.pkCol.end(), f.col.begin() + b, f.col.begin() + b + nk);
        addPanels(f, grp.data(), static_cast<int>(grp.size()), kSparseNv, nk, colOff, false);
    }
}

}  // namespace

void Sys::Csr::clear() {
    rowptr.clear();
    col.clear();
    val.clear();
    cols = 0;
    dense = false;
    full.clear();
    clearPanels(*this);
}

void Sys::Csr::pack() { buildPanels(*this); }

void Sys::Csr::reserve(int rows, int c) {
    if (rows <= 0) return;
    const std::size_t r = static_cast<std::size_t>(rows);
    const std::size_t rc = r * static_cast<std::size_t>(c > 0 ? c : 0);
    rowptr.reserve(r + 1);
    col.reserve(rc + 1);  // buildForm writes one past the last stored entry
    val.reserve(rc + 1);
    full.reserve(rc);
    // At most one panel per row; a group of g rows takes at most g + 3 <= 4 g
    // lanes of at most c entries each.
    panels.reserve(r);
    pkCol.reserve(rc);
    pkRow.reserve(r);
    pkVal.reserve(4 * rc);
    wGrp.reserve(r);
    wHash.reserve(r);
    wUsed.reserve(r);
}

Sys::Csr::Csr(const Csr& o) { *this = o; }

Sys::Csr& Sys::Csr::operator=(const Csr& o) {
    if (this == &o) return *this;
    reserve(o.rowCount(), o.cols);
    rowptr = o.rowptr;
    col = o.col;
    val = o.val;
    cols = o.cols;
    dense = o.dense;
    full = o.full;
    panels = o.panels;
    pkCol = o.pkCol;
    pkRow = o.pkRow;
    pkVal = o.pkVal;
    return *this;
}

void Sys::Csr::fin(int c, bool allowDense, bool lanes) {
    cols = c;
    reserve(rowCount(), cols);
    const long long rows = rowCount();
    const long long nnz = static_cast<long long>(val.size());
    if (allowDense && cols >= 8 && rows >= 1 && 10 * nnz >= 6 * rows * cols) {
        dense = true;
        full.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0.0);
        for (int r = 0; r < rows; ++r)
            for (int k = rowptr[r]; k < rowptr[r + 1]; ++k)
                full[static_cast<std::size_t>(r) * cols + col[k]] = val[k];
    } else {
        dense = false;
        full.clear();
    }
    if (lanes)
        buildPanels(*this);
    else
        clearPanels(*this);
}

namespace {

// Four interleaved partial sums over the largest multiple of 4 columns,
// combined as (s0 + s2) + (s1 + s3), then the tail in ascending order.
inline double denseRow(const double* row, int cols, const double* x) {
    const int q = cols & ~3;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int c = 0; c < q; c += 4) {
        s0 += row[c] * x[c];
        s1 += row[c + 1] * x[c + 1];
        s2 += row[c + 2] * x[c + 2];
        s3 += row[c + 3] * x[c + 3];
    }
    double s = q > 0 ? (s0 + s2) + (s1 + s3) : 0.0;
    for (int c = q; c < cols; ++c) s += row[c] * x[c];
    return s;
}

// Entries at even positions of the row into E, odd into O; the row is E + O.
inline double sparseRow(const double* val, const int* col, int nk, const double* x) {
    double e = 0.0, o = 0.0;
    int k = 0;
    for (; k + 1 < nk; k += 2) {
        e += val[k] * x[col[k]];
        o += val[k + 1] * x[col[k + 1]];
    }
    if (k < nk) e += val[k] * x[col[k]];
    return e + o;
}

// A lone row by the plain loop.
inline void loneRow(const Sys::Csr& f, const Sys::Csr::Panel& p, const double* x, double* y) {
    const int r = f.pkRow[p.rowOff];
    if (f.dense) {
        y[r] = denseRow(f.full.data() + static_cast<std::size_t>(r) * f.cols, f.cols, x);
    } else {
        const int b = f.rowptr[r];
        y[r] = sparseRow(f.val.data() + b, f.col.data() + b, p.nk, x);
    }
}

// The lane kernels, once for AVX2 and once for the SSE2 baseline.
namespace avx2 {
#pragma GCC push_options
#pragma GCC target("avx2")
#define LANE_W 4
#define LANE_PASS_SPARSE 3
#define LANE_PASS_DENSE 3
#include "csr_lanes.inc"
#undef LANE_W
#undef LANE_PASS_SPARSE
#undef LANE_PASS_DENSE
[[gnu::noinline]] void runAll(const Sys::Csr& f, const double* x, double* y) { run(f, x, y); }
#pragma GCC pop_options
}  // namespace avx2

namespace sse2 {
#define LANE_W 2
#define LANE_PASS_SPARSE 4
#define LANE_PASS_DENSE 2
#include "csr_lanes.inc"
#undef LANE_W
#undef LANE_PASS_SPARSE
#undef LANE_PASS_DENSE
[[gnu::noinline]] void runAll(const Sys::Csr& f, const double* x, double* y) { run(f, x, y); }
}  // namespace sse2

}  // namespace

bool Sys::Csr::hasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

void Sys::Csr::applyPacked(bool avx2, const double* x, double* y) const {
    if (avx2)
        avx2::runAll(*this, x, y);
    else
        sse2::runAll(*this, x, y);
}

void Sys::Csr::apply(const double* x, double* y) const {
    if (panels.empty())
        applyPlain(x, y);
    else
        applyPacked(hasAvx2(), x, y);
}

void Sys::Csr::applyPlain(const double* x, double* y) const {
    const int rows = rowCount();
    if (dense) {
        for (int r = 0; r < rows; ++r) y[r] = denseRow(full.data() + static_cast<std::size_t>(r) * cols, cols, x);
        return;
    }
    for (int r = 0; r < rows; ++r) {
        const int b = rowptr[r];
        y[r] = sparseRow(val.data() + b, col.data() + b, rowptr[r + 1] - b, x);
    }
}

}  // namespace dk
