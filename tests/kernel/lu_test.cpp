#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "lu.h"

namespace {

using Vec = std::vector<double>;

// Bit patterns, so that -0 vs +0 and NaN payloads count as differences.
std::vector<std::uint64_t> bits(const Vec& v) {
    std::vector<std::uint64_t> out;
    for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
    return out;
}

// Random entries, or (ties) small integers so that equal magnitudes compete
// in the pivot search and exact-zero multipliers occur.
Vec randomMatrix(int n, std::mt19937_64& rng, bool ties) {
    Vec a(static_cast<std::size_t>(n) * n);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> k(-2, 2);
    for (double& x : a) x = ties ? static_cast<double>(k(rng)) : u(rng);
    if (ties)  // keep it regular enough to factorise most of the time
        for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(i) * n + i] += 0.5 * ((i % 3) - 1);
    return a;
}

// Applies the recorded exchanges to a copy of A and returns max |P A - L U|.
double reconstructionError(int n, const Vec& A, const Vec& lu, const std::vector<int>& piv) {
    Vec pa = A;
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j) std::swap(pa[k * n + j], pa[piv[k] * n + j]);
    double err = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int k = 0; k <= std::min(i, j); ++k) s += (k == i ? 1.0 : lu[i * n + k]) * lu[k * n + j];
            err = std::max(err, std::fabs(s - pa[i * n + j]));
        }
    return err;
}

TEST(Lu, WorkedExamples) {
    const double l = 1.0 * (1.0 / 3.0);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int n;
        Vec a;
        std::vector<int> piv;
        Vec lu;
    } cases[] = {
        {1, {5}, {0}, {5}},
        {2, {2, 1, -2, 3}, {0, 1}, {2, 1, -1, 4}},  // tie at magnitude 2: the diagonal row stays
        {2, {1, 2, 3, 4}, {1, 1}, {3, 4, l, 2 - 4 * l}},
        // Zero multipliers leave their rows alone: updating them would put
        // 0 * inf = NaN into row 1. Column 1 then takes row 2 as its pivot.
        {3, {2, inf, 1, 0, 1, 3, 0, 2, 5}, {0, 2, 2}, {2, inf, 1, 0, 2, 5, 0, 0.5, 0.5}},
    };
    for (const Case& c : cases) {
        for (auto fn : {&dk::luAny, &dk::luLoop}) {
            Vec a = c.a;
            std::vector<int> piv(c.n, -7);
            ASSERT_TRUE(fn(c.n, a.data(), piv.data()));
            EXPECT_EQ(piv, c.piv);
            EXPECT_EQ(bits(a), bits(c.lu));
        }
    }

    Vec a{5};
    int piv[1];
    ASSERT_TRUE(dk::luAny(1, a.data(), piv));
    Vec b{10};
    dk::lusAny(1, a.data(), piv, b.data());
    EXPECT_EQ(b[0], 2.0);

    Vec m{1, 2, 3, 4};
    int p2[2];
    ASSERT_TRUE(dk::luAny(2, m.data(), p2));
    Vec b2{5, 6};
    dk::lusAny(2, m.data(), p2, b2.data());
    EXPECT_NEAR(b2[0], -4.0, 1e-14);
    EXPECT_NEAR(b2[1], 4.5, 1e-14);
    // Exchange to (6, 5), forward: 5 - l*6, back with a division by the diagonal.
    const double y1 = 5.0 - l * 6.0;
    const double x1 = y1 / (2 - 4 * l);
    EXPECT_EQ(b2[1], x1);
    EXPECT_EQ(b2[0], (6.0 - 4.0 * x1) / 3.0);
}

TEST(Lu, PivotThreshold) {
    struct Case {
        double pivot;
        bool ok;
    } cases[] = {{1e-300, true}, {-1e-300, true}, {9.99e-301, false}, {-9.99e-301, false},
                 {0.0, false}, {std::numeric_limits<double>::quiet_NaN(), true}};
    for (const Case& c : cases) {
        for (int n : {1, 3, 33}) {
            // Identity with the pivot candidate on the last diagonal entry.
            Vec a(static_cast<std::size_t>(n) * n, 0.0);
            for (int i = 0; i < n; ++i) a[i * n + i] = 1.0;
            a[(n - 1) * n + (n - 1)] = c.pivot;
            std::vector<int> piv(n, -1);
            EXPECT_EQ(dk::luAny(n, a.data(), piv.data()), c.ok) << c.pivot << " n=" << n;
        }
    }
}

TEST(Lu, ZeroColumnStopsAtThatColumn) {
    for (int n : {2, 5, 17, 32, 36}) {
        for (int k : {0, n / 2, n - 1}) {
            std::mt19937_64 rng(n * 100 + k);
            Vec a = randomMatrix(n, rng, false);
            for (int i = 0; i < n; ++i) a[i * n + k] = 0.0;
            std::vector<int> piv(n, -1);
            Vec ref = a;
            std::vector<int> refPiv(n, -1);
            EXPECT_FALSE(dk::luAny(n, a.data(), piv.data())) << n << " " << k;
            EXPECT_FALSE(dk::luLoop(n, ref.data(), refPiv.data()));
            for (int j = 0; j < k; ++j) EXPECT_GE(piv[j], j);
            for (int j = k; j < n; ++j) EXPECT_EQ(piv[j], -1) << "entry " << j << " written";
            // The partial elimination is the same on both paths.
            EXPECT_EQ(piv, refPiv);
            EXPECT_EQ(bits(a), bits(ref));
        }
    }
}

TEST(Lu, ZeroColumnBelowDiagonalLeavesRowsBelow) {
    // Column 0 is zero below the diagonal: rows 1..2 keep their values and
    // only receive zero multipliers.
    Vec a{4, 1, 2, 0, 3, 1, 0, 1, 5};
    Vec before = a;
    int piv[3];
    ASSERT_TRUE(dk::luAny(3, a.data(), piv));
    EXPECT_EQ(piv[0], 0);
    EXPECT_EQ(a[3], 0.0);
    EXPECT_EQ(a[6], 0.0);
    EXPECT_EQ(a[4], before[4]);
    EXPECT_EQ(a[5], before[5]);
    EXPECT_EQ(a[1], before[1]);
    EXPECT_EQ(a[2], before[2]);
}

TEST(Lu, NaNNeverWinsAPivotSearch) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Below the diagonal a NaN loses to any number; on the diagonal it stays.
    Vec a{1, 2, nan, 3};
    int piv[2] = {-1, -1};
    EXPECT_TRUE(dk::luAny(2, a.data(), piv));
    EXPECT_EQ(piv[0], 0);
    Vec b{nan, 1, 5, 2};
    EXPECT_TRUE(dk::luAny(2, b.data(), piv));
    EXPECT_EQ(piv[0], 0);
    EXPECT_TRUE(std::isnan(b[0]));
}

TEST(Lu, NonPositiveSizeWritesNothing) {
    for (int n : {0, -1, -40}) {
        double a[2] = {3, 4};
        int piv[2] = {-5, -5};
        double b[2] = {7, 8};
        EXPECT_TRUE(dk::luAny(n, a, piv));
        dk::lusAny(n, a, piv, b);
        EXPECT_EQ(a[0], 3.0);
        EXPECT_EQ(a[1], 4.0);
        EXPECT_EQ(piv[0], -5);
        EXPECT_EQ(b[0], 7.0);
        EXPECT_EQ(b[1], 8.0);
    }
}

// Every size through the dispatcher and through the generic loop: the same
// bits in factors, pivots and solutions, and the factors really are P A = L U.
TEST(Lu, EverySizeMatchesGenericLoopBitForBit) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (int n = 1; n <= 40; ++n) {
        for (bool ties : {false, true}) {
            for (int trial = 0; trial < 4; ++trial) {
                const Vec A = randomMatrix(n, rng, ties);
                Vec fast = A, ref = A;
                std::vector<int> pf(n, -1), pr(n, -1);
                const bool okF = dk::luAny(n, fast.data(), pf.data());
                const bool okR = dk::luLoop(n, ref.data(), pr.data());
                ASSERT_EQ(okF, okR) << "n=" << n;
                ASSERT_EQ(pf, pr) << "n=" << n;
                ASSERT_EQ(bits(fast), bits(ref)) << "n=" << n << " ties=" << ties;
                if (!okF) continue;
                EXPECT_LE(reconstructionError(n, A, fast, pf), 1e-12 * n) << "n=" << n;
                for (int rhs = 0; rhs < 2; ++rhs) {
                    Vec b(n);
                    for (double& x : b) x = u(rng);
                    Vec xf = b, xr = b;
                    dk::lusAny(n, fast.data(), pf.data(), xf.data());
                    dk::lusLoop(n, ref.data(), pr.data(), xr.data());
                    ASSERT_EQ(bits(xf), bits(xr)) << "n=" << n;
                    if (ties) continue;  // integer ties may be badly conditioned
                    double res = 0.0;
                    for (int i = 0; i < n; ++i) {
                        double s = 0.0;
                        for (int j = 0; j < n; ++j) s += A[i * n + j] * xf[j];
                        res = std::max(res, std::fabs(s - b[i]));
                    }
                    EXPECT_LE(res, 1e-9) << "n=" << n;
                }
            }
        }
    }
}

TEST(Lu, PaddedTo40MatchesSize32) {
    std::mt19937_64 rng(99);
    const int n = 32, N = 40;
    const Vec A = randomMatrix(n, rng, false);
    Vec small = A;
    Vec big(static_cast<std::size_t>(N) * N, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) big[i * N + j] = A[i * n + j];
    for (int i = n; i < N; ++i) big[i * N + i] = 1.0;
    std::vector<int> ps(n), pb(N);
    ASSERT_TRUE(dk::luAny(n, small.data(), ps.data()));
    ASSERT_TRUE(dk::luAny(N, big.data(), pb.data()));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(ps[i], pb[i]);
        for (int j = 0; j < n; ++j)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(small[i * n + j]), std::bit_cast<std::uint64_t>(big[i * N + j]))
                << i << "," << j;
    }
}

}  // namespace
