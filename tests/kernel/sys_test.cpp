/*
 * Checks that dk::Sys::Csr, a compressed-row form, sums each row of a matrix-vector product in a
 * fixed order, bit for bit, and that Sys::finish builds its row forms and the transpose ViT from
 * the system's blocks. rowForm turns a dense vector into a one-row form kept on the sparse path.
 * awkward draws values whose sums change under any regrouping, and denseOrder and sparseOrder
 * write the two expected orders out on their own. sameBits compares results by bit pattern, so any
 * reordering fails. Calling fin again, with the dense copy allowed or refused, moves a form
 * between the two paths.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sys.h"

namespace {

using Csr = dk::Sys::Csr;

// Bitwise equality: unlike ==, it tells -0.0 from 0.0, so a result matches only if it is the very
// same double.
bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// One-row form holding the given values as columns 0..n-1 (zeros not stored).
Csr rowForm(const std::vector<double>& v) {
    Csr f;
    // rowptr holds each row's start offset plus the final end, so a single row gives {0, stored
    // count}.
    f.rowptr.push_back(0);
    for (size_t c = 0; c < v.size(); ++c)
        if (v[c] != 0.0) {
            f.col.push_back(static_cast<int>(c));
            f.val.push_back(v[c]);
        }
    f.rowptr.push_back(static_cast<int>(f.val.size()));
    // The dense copy is refused here, so every form starts on the sparse path; tests that want the
    // dense path call fin again with true.
    f.fin(static_cast<int>(v.size()), false);
    return f;
}

// Values of similar magnitude, so that every regrouping of a sum changes
// its last bits (one huge term would swamp the rest and hide the order).
std::vector<double> awkward(int n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    // The product of two draws in (-1, 1), scaled by 1e3, stays in (-1e3, 1e3).
    for (double& e : v) e = u(g) * 1e3 * u(g);
    return v;
}

// The row sums in the fixed orders, written out independently of sys.cpp.
double denseOrder(const std::vector<double>& t) {
    // q is the size rounded down to a multiple of 4 (10 gives 8). The first q terms go round-robin
    // into four partial sums; the remaining 0 to 3 terms are then added one at a time.
    const size_t q = t.size() & ~size_t(3);
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (size_t c = 0; c < q; ++c) s[c % 4] += t[c];
    // With fewer than 4 terms q is 0, and the result is a plain running sum from 0.0.
    double y = q ? (s[0] + s[2]) + (s[1] + s[3]) : 0.0;
    for (size_t c = q; c < t.size(); ++c) y += t[c];
    return y;
}
double sparseOrder(const std::vector<double>& t) {
    double e = 0.0, o = 0.0;
    // Parity is the term's position among the stored entries, not its column; evens and odds are
    // added only at the end.
    for (size_t k = 0; k < t.size(); ++k) (k % 2 ? o : e) += t[k];
    return e + o;
}

TEST(Csr, DenseRowSumsInFourPartialSumsThenTail) {
    const int n = 10;
    std::vector<double> m = awkward(n, 1), x = awkward(n, 2);
    Csr f = rowForm(m);
    // All 10 columns are stored, which is at least 8 wide and above 60 %, so allowing the dense
    // copy switches this form to the dense path.
    f.fin(n, true);
    ASSERT_TRUE(f.dense);
    double t[n];
    for (int c = 0; c < n; ++c) t[c] = m[c] * x[c];
    // Each partial sum starts as 0.0 + t[i], as an accumulator cleared to zero would; this differs
    // from t[i] only when t[i] is -0.0.
    double s0 = 0.0 + t[0], s1 = 0.0 + t[1], s2 = 0.0 + t[2], s3 = 0.0 + t[3];
    s0 += t[4];
    s1 += t[5];
    s2 += t[6];
    s3 += t[7];
    // Ten terms: eight go into four partial sums of two each, then t[8] and t[9] form the tail.
    const double want = (((s0 + s2) + (s1 + s3)) + t[8]) + t[9];
    double y = 0;
    f.apply(x.data(), &y);
    EXPECT_TRUE(sameBits(y, want)) << y << " vs " << want;
}

TEST(Csr, SparseRowSumsEvenAndOddPositions) {
    // Stored entries at columns 1, 4, 6, 7, 9: positions 0..4 within the row.
    std::vector<double> m(12, 0.0), x = awkward(12, 3);
    const int cols[] = {1, 4, 6, 7, 9};
    std::vector<double> vals = awkward(5, 4);
    for (int k = 0; k < 5; ++k) m[cols[k]] = vals[k];
    Csr f = rowForm(m);
    ASSERT_FALSE(f.dense);
    double t[5];
    for (int k = 0; k < 5; ++k) t[k] = vals[k] * x[cols[k]];
    // Positions 0, 2 and 4 (columns 1, 6 and 9) make the even sum, and positions 1 and 3 (columns
    // 4 and 7) the odd one, whatever the columns' own parity.
    const double want = (((0.0 + t[0]) + t[2]) + t[4]) + ((0.0 + t[1]) + t[3]);
    double y = 0;
    f.apply(x.data(), &y);
    EXPECT_TRUE(sameBits(y, want));

    // Three entries: ((0 + t0) + t2) + (0 + t1).
    Csr g = rowForm({vals[0], vals[1], vals[2]});
    // g is three columns wide, so x[0..2] are its multiplicands. want3 leaves out y's earlier
    // value, which shows that apply overwrites y rather than adding to it.
    const double want3 = ((0.0 + vals[0] * x[0]) + vals[2] * x[2]) + (0.0 + vals[1] * x[1]);
    g.apply(x.data(), &y);
    EXPECT_TRUE(sameBits(y, want3));
}

TEST(Csr, ManyRowsFollowTheFixedOrdersBitForBit) {
    // 200 rows of 3..40 columns, about 70 % filled, through both paths. The
    // check is only meaningful if a plain running sum differs somewhere.
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int runningDiffers = 0;
    for (int row = 0; row < 200; ++row) {
        // Widths cycle through 3..40. Rows narrower than 8 never go dense, so only the wider rows
        // test the dense order.
        const int n = 3 + row % 38;
        std::vector<double> m = awkward(n, 100 + row), x = awkward(n, 500 + row);
        for (double& e : m)
            if (u(g) < 0.3) e = 0.0;
        std::vector<double> all, stored;
        for (int c = 0; c < n; ++c) {
            // all keeps every column's product, zeros included, because the dense path sums every
            // column; stored keeps only the nonzero ones for the even/odd order.
            all.push_back(m[c] * x[c]);
            if (m[c] != 0.0) stored.push_back(m[c] * x[c]);
        }
        Csr f = rowForm(m);
        double y = 0.0;
        f.apply(x.data(), &y);
        EXPECT_TRUE(sameBits(y, sparseOrder(stored))) << "sparse row " << row;
        f.fin(n, true);
        if (f.dense) {
            f.apply(x.data(), &y);
            EXPECT_TRUE(sameBits(y, denseOrder(all))) << "dense row " << row;
        }
        double run = 0.0;
        for (double t : stored) run += t;
        runningDiffers += !sameBits(run, sparseOrder(stored));
    }
    // Guards against inputs too tame to tell the orders apart: more than 20 of the 200 rows must
    // give a plain running sum that differs.
    EXPECT_GT(runningDiffers, 20);
}

TEST(Csr, DenseDecisionAtSixtyPercent) {
    struct Case {
        int cols;
        int stored;
        bool allow;
        bool dense;
    };
    // The inline figures set stored×10 against cols×6. For example, 5 of 8 gives 50 >= 48 and goes
    // dense, and 4 of 8 gives 40 < 48 and stays sparse. 7 of 7 fails only on width.
    const Case cases[] = {
        {8, 5, true, true},    // 50 >= 48
        {8, 4, true, false},   // 40 < 48
        {10, 6, true, true},   // exactly 60 %
        {10, 5, true, false},
        {7, 7, true, false},   // narrower than 8 columns
        {8, 8, false, false},  // not allowed
    };
    for (const Case& k : cases) {
        std::vector<double> v(k.cols, 0.0);
        // The first k.stored columns get the nonzero values 1, 2, ...; the rest stay zero and are
        // not stored.
        for (int c = 0; c < k.stored; ++c) v[c] = c + 1.0;
        Csr f = rowForm(v);
        f.fin(k.cols, k.allow);
        EXPECT_EQ(f.dense, k.dense) << k.cols << "/" << k.stored;
        // full, the dense copy, has one slot per column when dense and is empty otherwise.
        EXPECT_EQ(f.full.size(), k.dense ? size_t(k.cols) : 0u);
        EXPECT_EQ(f.cols, k.cols);
    }
}

TEST(Csr, DroppingTheDenseCopyFallsBackToSparse) {
    std::vector<double> m = awkward(9, 5), x = awkward(9, 6);
    Csr f = rowForm(m);
    double sparse = 0, dense = 0, again = 0;
    f.apply(x.data(), &sparse);
    f.fin(9, true);
    ASSERT_TRUE(f.dense);
    f.apply(x.data(), &dense);
    // Refusing the dense copy on a second fin call must release full and put the form back on the
    // sparse path.
    f.fin(9, false);
    EXPECT_FALSE(f.dense);
    EXPECT_TRUE(f.full.empty());
    f.apply(x.data(), &again);
    EXPECT_TRUE(sameBits(again, sparse));
    // The two orders round differently, so only closeness is checked here. The 1e-300 keeps the
    // tolerance positive when the sparse sum is zero.
    EXPECT_NEAR(dense, sparse, 1e-12 * std::fabs(sparse) + 1e-300);
}

TEST(Csr, FormWithoutRowsWritesNothing) {
    Csr f;
    // With no rowptr entries there are no rows, so apply has no output to write and fin cannot go
    // dense.
    f.fin(4, true);
    double x[4] = {1, 2, 3, 4};
    double y = 42.0;
    f.apply(x, &y);
    EXPECT_EQ(y, 42.0);
    EXPECT_FALSE(f.dense);
}

dk::Sys smallSys() {
    // m = 2 states, nin = 1 input, p = 2 ports, nout = 1 output.
    dk::Sys s;
    s.m = 2;
    s.nin = 1;
    s.p = 2;
    s.nout = 1;
    // Block shapes follow their role: rows are states (X), ports (V) or outputs (Y), and columns
    // are states (x), inputs (u) or ports (i).
    s.Xx = dk::Mat(2, 2);
    s.Xu = dk::Mat(2, 1);
    s.Xi = dk::Mat(2, 2);
    s.Vx = dk::Mat(2, 2);
    s.Vu = dk::Mat(2, 1);
    s.Vi = dk::Mat(2, 2);
    s.Yx = dk::Mat(1, 2);
    s.Yu = dk::Mat(1, 1);
    s.Yi = dk::Mat(1, 2);
    s.Vx(0, 1) = 2.0;
    // -0.0 compares equal to 0.0, so it is dropped like any zero.
    s.Vx(1, 0) = -0.0;  // not stored
    s.Vu(1, 0) = 3.0;
    s.Vi(0, 1) = 5.0;
    s.Vi(1, 0) = 7.0;
    s.Xx(0, 0) = 1.0;
    s.Xi(1, 1) = 4.0;
    // NaN != 0.0 holds, so the entry is kept.
    s.Yu(0, 0) = std::numeric_limits<double>::quiet_NaN();  // stored
    s.Yi(0, 0) = 6.0;
    return s;
}

TEST(Sys, FinishBuildsTransposeAndBlockForms) {
    dk::Sys s = smallSys();
    s.finish();
    EXPECT_EQ(s.ViT(1, 0), 5.0);
    EXPECT_EQ(s.ViT(0, 1), 7.0);

    // csrV joins Vx and Vu into m + nin = 3 columns. Row 0 keeps Vx(0,1) at column 1; row 1 drops
    // the -0.0 and keeps Vu(1,0) at column m + 0 = 2.
    EXPECT_EQ(s.csrV.rowptr, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(s.csrV.col, (std::vector<int>{1, 2}));  // Vu column shifted by m
    EXPECT_EQ(s.csrV.cols, 3);
    // csrX joins Xx, Xu and Xi into 2 + 1 + 2 = 5 columns, so Xi(1,1) lands at column 2 + 1 + 1 =
    // 4.
    EXPECT_EQ(s.csrX.col, (std::vector<int>{0, 4}));  // Xi column shifted by m + nin
    EXPECT_EQ(s.csrX.cols, 5);
    // Vi has a form of its own, and ViT, its transpose, swaps the 5 and the 7.
    EXPECT_EQ(s.csrVi.col, (std::vector<int>{1, 0}));
    // csrY is laid out like csrX, so Yu(0,0) sits at column 2 and Yi(0,0) at column 3.
    ASSERT_EQ(s.csrY.col, (std::vector<int>{2, 3}));
    EXPECT_TRUE(std::isnan(s.csrY.val[0]));
    for (const Csr* f : {&s.csrV, &s.csrVi, &s.csrX, &s.csrY}) EXPECT_FALSE(f->dense);

    // A NaN entry makes its row NaN.
    double xu[5] = {1, 1, 1, 1, 1}, y = 0;
    s.csrY.apply(xu, &y);
    EXPECT_TRUE(std::isnan(y));

    // finish starts the forms afresh.
    s.Vx(0, 1) = 0.0;
    s.finish();
    // With Vx(0,1) now zero, row 0 of csrV is empty, and only Vu's entry at column 2 is left;
    // nothing from the earlier call remains.
    EXPECT_EQ(s.csrV.col, (std::vector<int>{2}));
}

TEST(Sys, SystemWithoutPortsHasNoPortForms) {
    dk::Sys s;
    s.m = 1;
    s.nout = 1;
    s.Xx = dk::Mat(1, 1);
    s.Xx(0, 0) = 0.5;
    s.Yx = dk::Mat(1, 1);
    s.Yx(0, 0) = 1.0;
    // p is 0, so Vx has no rows and each block indexed by ports has no columns.
    s.Vx = dk::Mat(0, 1);
    s.Xu = dk::Mat(1, 0);
    s.Xi = dk::Mat(1, 0);
    s.Yu = dk::Mat(1, 0);
    s.Yi = dk::Mat(1, 0);
    s.finish();
    EXPECT_EQ(s.csrV.rowCount(), 0);
    EXPECT_EQ(s.csrVi.rowCount(), 0);
    EXPECT_EQ(s.ViT.rows, 0);
    EXPECT_EQ(s.ViT.cols, 0);
    EXPECT_EQ(s.csrX.rowCount(), 1);
    double x = 4.0, y = 0.0;
    s.csrX.apply(&x, &y);
    // csrX holds only Xx's single column, so y = 0.5 × 4 = 2.
    EXPECT_EQ(y, 2.0);
}

}  // namespace
