// The lane layout of dk::Sys::Csr (SSE2 kernels, and AVX2 kernels when the
// CPU has them) against the plain row loop, bit for bit, on random forms:
// rows that share a column pattern, lone rows, empty rows, dense copies, and
// operands holding NaN, infinities, signed zeros and subnormals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sys.h"

namespace {

using Csr = dk::Sys::Csr;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal bits; any two NaNs count as equal (the payload of a NaN that meets
// another NaN depends on operand order, which the summation order leaves open).
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Values whose sums depend on the order of addition, and now and then a
// special one.
double awkward(std::mt19937_64& g, double specialRate) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (u(g) < specialRate) {
        const double special[] = {kNaN, kInf, -kInf, 0.0, -0.0, 5e-324, -2.5e-310, 1e308};
        return special[std::uniform_int_distribution<int>(0, 7)(g)];
    }
    return std::ldexp(u(g) * 2.0 - 1.0, std::uniform_int_distribution<int>(-30, 30)(g));
}

struct Shape {
    int rows;
    int cols;
    int patterns;        // distinct column patterns the rows draw from
    double density;      // chance that a column belongs to a pattern
    double loneRate;     // chance that a row gets a pattern of its own
    double specialRate;  // chance of NaN, inf, 0 or subnormal among values and operands
    bool allowDense;
};

// A form of the given shape, entries stored as finish stores them: ascending
// columns, only values that compare unequal to zero.
Csr randomForm(const Shape& s, std::mt19937_64& g) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto pattern = [&] {
        std::vector<int> cols;
        for (int c = 0; c < s.cols; ++c)
            if (u(g) < s.density) cols.push_back(c);
        return cols;
    };
    std::vector<std::vector<int>> pats;
    for (int k = 0; k < s.patterns; ++k) pats.push_back(pattern());
    Csr f;
    for (int r = 0; r < s.rows; ++r) {
        f.rowptr.push_back(static_cast<int>(f.val.size()));
        const std::vector<int> cols =
            u(g) < s.loneRate ? pattern() : pats[std::uniform_int_distribution<int>(0, s.patterns - 1)(g)];
        for (int c : cols) {
            const double v = awkward(g, s.specialRate);
            if (v == 0.0) continue;
            f.col.push_back(c);
            f.val.push_back(v);
        }
    }
    if (s.rows > 0) f.rowptr.push_back(static_cast<int>(f.val.size()));
    f.fin(s.cols, s.allowDense);
    return f;
}

// The form's layout, the operand and the row, for a failure message.
std::string describe(const Csr& f, const std::vector<double>& x, int r) {
    std::ostringstream o;
    o << "\ndense " << f.dense << ", cols " << f.cols << ", panels";
    for (const Csr::Panel& p : f.panels) o << " [nv " << p.nv << ", rows " << p.nrow << ", entries " << p.nk << "]";
    o << "\nx:";
    for (double e : x) o << " " << e;
    if (f.dense && r < f.rowCount()) {
        o << "\nrow:";
        for (int c = 0; c < f.cols; ++c) o << " " << f.full[static_cast<std::size_t>(r) * f.cols + c];
    }
    return o.str();
}

// Every path writes exactly rows entries, each equal to the plain loop's.
void expectPathsAgree(const Csr& f, const std::vector<double>& x) {
    const int rows = f.rowCount();
    const double sentinel = 12345.678;
    std::vector<double> plain(rows + 2, sentinel), lanes(rows + 2, sentinel);
    f.applyPlain(x.data(), plain.data());
    for (int isa = 0; isa < 3; ++isa) {  // SSE2, AVX2, apply's choice
        if (isa == 1 && !Csr::hasAvx2()) continue;
        std::fill(lanes.begin(), lanes.end(), sentinel);
        if (isa == 2)
            f.apply(x.data(), lanes.data());
        else
            f.applyPacked(isa == 1, x.data(), lanes.data());
        for (int r = 0; r < rows + 2; ++r)
            ASSERT_TRUE(same(lanes[r], plain[r])) << "path " << isa << " row " << r << ": " << lanes[r] << " vs "
                                                  << plain[r] << describe(f, x, r);
    }
}

TEST(CsrLanes, RandomFormsMatchThePlainLoopBitForBit) {
    const Shape shapes[] = {
        {31, 44, 2, 0.6, 0.05, 0.0, false},    // the amp's [Xx Xu Xi]: two big pattern groups
        {40, 44, 3, 0.5, 0.1, 0.02, false},    // fused [X; Y] sized
        {9, 44, 2, 0.4, 0.2, 0.05, false},
        {10, 34, 1, 0.9, 0.0, 0.02, true},     // dense [Vx Vu]
        {10, 10, 1, 0.95, 0.0, 0.05, true},    // dense Vi
        {13, 9, 1, 1.0, 0.0, 0.1, true},       // dense, tail of one column
        {17, 8, 1, 1.0, 0.0, 0.0, true},       // dense, no tail
        {1, 20, 1, 0.7, 0.0, 0.05, true},      // one row
        {25, 7, 2, 0.8, 0.1, 0.05, true},      // narrower than 8: never dense
        {50, 60, 4, 0.3, 0.3, 0.02, false},    // many lone rows
        {12, 30, 1, 0.02, 0.0, 0.0, false},    // mostly empty rows
        {29, 16, 3, 0.7, 0.0, 0.3, false},     // many specials
    };
    std::mt19937_64 g(20240611);
    for (const Shape& s : shapes) {
        for (int rep = 0; rep < 20; ++rep) {
            SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols << " rep " << rep);
            const Csr f = randomForm(s, g);
            ASSERT_FALSE(f.panels.empty());
            std::vector<double> x(s.cols);
            for (double& e : x) e = awkward(g, s.specialRate);
            expectPathsAgree(f, x);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(CsrLanes, OperandSpecialsReachEveryLane) {
    // Eleven rows of one pattern (lanes of three vectors, one unused), one
    // lone row and one empty row; each operand entry in turn NaN, inf, -0.
    Csr f;
    std::mt19937_64 g(3);
    for (int r = 0; r < 13; ++r) {
        f.rowptr.push_back(static_cast<int>(f.val.size()));
        const int n = r < 11 ? 6 : r == 11 ? 5 : 0;
        for (int k = 0; k < n; ++k) {
            f.col.push_back(r < 11 ? 2 * k : k + 1);
            f.val.push_back(awkward(g, 0.0));
        }
    }
    f.rowptr.push_back(static_cast<int>(f.val.size()));
    f.fin(12, false);
    ASSERT_GE(f.panels.size(), 2u);
    for (double special : {kNaN, kInf, -kInf, -0.0, 0.0}) {
        for (int c = 0; c < 12; ++c) {
            std::vector<double> x(12);
            for (double& e : x) e = awkward(g, 0.0);
            x[c] = special;
            expectPathsAgree(f, x);
        }
    }
    // All-negative-zero products: a sum that starts at +0 stays +0.
    std::vector<double> x(12, -0.0);
    std::vector<double> y(13, 1.0);
    f.apply(x.data(), y.data());
    for (double e : y) EXPECT_TRUE(same(e, 0.0));
}

TEST(CsrLanes, FinAndPackFollowChangedEntries) {
    std::mt19937_64 g(11);
    Csr f = randomForm({12, 20, 1, 0.8, 0.0, 0.0, true}, g);
    ASSERT_TRUE(f.dense);
    std::vector<double> x(20);
    for (double& e : x) e = awkward(g, 0.0);

    // Without lanes, the packed path writes nothing and apply runs the loop.
    f.fin(20, true, false);
    EXPECT_TRUE(f.panels.empty());
    EXPECT_TRUE(f.dense);
    std::vector<double> y(12, 7.0), plain(12);
    f.applyPacked(false, x.data(), y.data());
    EXPECT_EQ(y, std::vector<double>(12, 7.0));
    f.apply(x.data(), y.data());
    f.applyPlain(x.data(), plain.data());
    for (int r = 0; r < 12; ++r) EXPECT_TRUE(same(y[r], plain[r])) << r;

    // New values: pack() picks them up, in the dense copy too.
    for (double& v : f.val) v = awkward(g, 0.0);
    f.fin(20, false, false);
    f.pack();
    EXPECT_FALSE(f.dense);
    EXPECT_FALSE(f.panels.empty());
    expectPathsAgree(f, x);
    f.fin(20, true);
    EXPECT_TRUE(f.dense);
    expectPathsAgree(f, x);
}

TEST(CsrLanes, FormWithoutRowsHasNoLayoutAndWritesNothing) {
    Csr f;
    f.fin(9, true);
    EXPECT_TRUE(f.panels.empty());
    double x[9] = {};
    double y = 42.0;
    f.apply(x, &y);
    f.applyPacked(false, x, &y);
    EXPECT_EQ(y, 42.0);
}

}  // namespace
