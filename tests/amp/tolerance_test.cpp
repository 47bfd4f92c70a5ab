// The circuit core's Newton tolerance against a fully converged solution of
// the same circuit: the solver's own error must stay far below what anyone
// can hear, at every input level and factor.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>
#include <xmmintrin.h>

#include "amp.h"
#include "cache.h"

namespace {

// One channel from the settled prototype, tolerance tol (V) on both cores,
// fed a 110 Hz tone of the given peak (V at the circuit input) that dies
// away in its second half.
std::vector<float> render(int os, double tol, double volts, double volume) {
    const unsigned csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040);
    std::unique_ptr<zv::Amp> a(zv::newAmp(48000, os, nullptr));
    zv::Setting s;
    s.volume = volume;
    a->target = s;
    a->core.apply(s);
    a->core.runner.tol = a->snapshot.runner.tol = tol;
    a->inGain = 1.0;
    const int n = 9600;
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) {
        const double env = i < n / 2 ? 1.0 : std::exp(-(i - n / 2) / 1200.0);
        x[i] = static_cast<float>(volts * env * std::sin(2 * M_PI * 110.0 * i / 48000.0));
    }
    for (int i = 0; i < n; i += 256) a->process(x.data() + i, std::min(256, n - i));
    _mm_setcsr(csr);
    return x;
}

}  // namespace

TEST(NewtonTolerance, SolverErrorStaysBelowTheFloor) {
    for (int os : {1, 4}) {
        for (double volume : {0.5, 0.0}) {
            for (double volts : {0.0, 1e-4, 1e-2, 1.0, 5.0}) {
                SCOPED_TRACE(testing::Message() << os << "x, volume " << volume << ", " << volts << " V");
                const std::vector<float> ref = render(os, 1e-12, volts, volume);
                const std::vector<float> y = render(os, zv::kNewtonTol, volts, volume);
                double peak = 0, err2 = 0, ref2 = 0;
                for (size_t i = 0; i < y.size(); ++i) {
                    const double e = static_cast<double>(y[i]) - ref[i];
                    peak = std::max(peak, std::fabs(e));
                    err2 += e * e;
                    ref2 += static_cast<double>(ref[i]) * ref[i];
                }
                EXPECT_LT(20 * std::log10(peak + 1e-300), -110.0);  // dBFS
                // Relative to the signal wherever the signal stands clear of
                // the circuit's own settling residue (about -117 dBFS).
                if (volume > 0 && volts >= 1e-4) {
                    EXPECT_LT(10 * std::log10(err2 / ref2), -60.0);  // dBc
                }
            }
        }
    }
}
