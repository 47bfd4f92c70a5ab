#include "sys.h"

namespace dk {

namespace {

struct Block {
    const Mat* m;
    int offset;
};

void clearForm(Sys::Csr& f) {
    f.rowptr.clear();
    f.col.clear();
    f.val.clear();
    f.cols = 0;
    f.dense = false;
    f.full.clear();
}

// Row by row, blocks left to right, columns ascending; only entries != 0.
void buildForm(Sys::Csr& f, int rows, std::initializer_list<Block> blocks) {
    for (int r = 0; r < rows; ++r) {
        f.rowptr.push_back(static_cast<int>(f.val.size()));
        for (const Block& b : blocks) {
            const Mat& m = *b.m;
            for (int c = 0; c < m.cols; ++c) {
                double v = m.a[static_cast<std::size_t>(r) * m.cols + c];
                if (v != 0.0) {
                    f.col.push_back(c + b.offset);
                    f.val.push_back(v);
                }
            }
        }
    }
    if (rows > 0) f.rowptr.push_back(static_cast<int>(f.val.size()));
}

}  // namespace

void Sys::finish() {
    ViT = Mat(Vi.cols, Vi.rows);
    for (int r = 0; r < Vi.rows; ++r)
        for (int c = 0; c < Vi.cols; ++c) ViT(c, r) = Vi(r, c);

    clearForm(csrV);
    clearForm(csrVi);
    clearForm(csrX);
    clearForm(csrY);
    buildForm(csrV, p, {{&Vx, 0}, {&Vu, m}});
    buildForm(csrVi, p, {{&Vi, 0}});
    buildForm(csrX, m, {{&Xx, 0}, {&Xu, m}, {&Xi, m + nin}});
    buildForm(csrY, nout, {{&Yx, 0}, {&Yu, m}, {&Yi, m + nin}});
    csrV.fin(m + nin, false);
    csrVi.fin(p, false);
    csrX.fin(m + nin + p, false);
    csrY.fin(m + nin + p, false);
}

void Sys::Csr::fin(int c, bool allowDense) {
    cols = c;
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
}

void Sys::Csr::apply(const double* x, double* y) const {
    const int rows = rowCount();
    if (dense) {
        // Four interleaved partial sums over the largest multiple of 4 columns,
        // combined as (s0 + s2) + (s1 + s3), then the tail in ascending order.
        const int q = cols & ~3;
        for (int r = 0; r < rows; ++r) {
            const double* row = full.data() + static_cast<std::size_t>(r) * cols;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (int c = 0; c < q; c += 4) {
                s0 += row[c] * x[c];
                s1 += row[c + 1] * x[c + 1];
                s2 += row[c + 2] * x[c + 2];
                s3 += row[c + 3] * x[c + 3];
            }
            double s = q > 0 ? (s0 + s2) + (s1 + s3) : 0.0;
            for (int c = q; c < cols; ++c) s += row[c] * x[c];
            y[r] = s;
        }
        return;
    }
    // Sparse: entries at even positions of the row into E, odd into O; y = E + O.
    for (int r = 0; r < rows; ++r) {
        double e = 0.0, o = 0.0;
        int k = rowptr[r];
        const int end = rowptr[r + 1];
        for (; k + 1 < end; k += 2) {
            e += val[k] * x[col[k]];
            o += val[k + 1] * x[col[k + 1]];
        }
        if (k < end) e += val[k] * x[col[k]];
        y[r] = e + o;
    }
}

}  // namespace dk
