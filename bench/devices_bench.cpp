// Cost of one device evaluation (currents and Jacobian) per kind, in ns per
// call. The runner makes several per device and oversampled sample.
#include <benchmark/benchmark.h>

#include "devices.h"
#include "parts.h"

namespace {

void runDev(benchmark::State& state, int kind, const double* prm, double v0, double v1, double dv) {
    dk::Dev d{};
    d.kind = kind;
    d.n = kind == 2 ? 2 : 1;
    d.prm = prm;
    double v[2] = {v0, v1};
    double i[2], jac[16];
    double t = 0.0;
    for (auto _ : state) {
        // Walk the voltage across the device's working range so no branch is
        // predicted for free and nothing is constant-folded.
        v[0] = v0 + dv * t;
        t = t < 1.0 ? t + 0.001 : -1.0;
        zv::devFn(d, v, i, jac);
        benchmark::DoNotOptimize(i);
        benchmark::DoNotOptimize(jac);
    }
}

const zv::Parts kParts;
const double kRail[1] = {kParts[102]};
const double kJfet[3] = {kParts[103], kParts[104], kParts[105]};

void BM_DevClamp(benchmark::State& s) { runDev(s, 0, nullptr, 0.0, 0.0, 13.5); }
void BM_DevRail(benchmark::State& s) { runDev(s, 1, kRail, 0.0, 0.0, 13.6); }
void BM_DevJfet(benchmark::State& s) { runDev(s, 2, kJfet, -0.9, 5.0, 1.2); }

BENCHMARK(BM_DevClamp);
BENCHMARK(BM_DevRail);
BENCHMARK(BM_DevJfet);

}  // namespace
