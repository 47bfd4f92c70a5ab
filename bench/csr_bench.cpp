// Sparse products of the default preamp at 192 kHz (48 kHz at 4x): each of
// the runner's four forms as it multiplies them every step ([Vx Vu] and Vi
// dense, [Xx Xu Xi] and [Yx Yu Yi] sparse, and the runner's fused
// [Xx Xu Xi; Yx Yu Yi]), by the lane layout with AVX2 and with SSE2, and by
// the plain row loop.
//
// Time is ns per product.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core.h"
#include "runner.h"

namespace {

const dk::Runner& ampRunner() {
    static zv::Core c;
    if (c.runner.devs.empty()) c.init(192000.0, zv::Parts{}, zv::Setting{});
    return c.runner;
}

const dk::Sys::Csr& form(int k) {
    const dk::Runner& r = ampRunner();
    const dk::Sys::Csr* f[5] = {&r.sys.csrV, &r.sys.csrVi, &r.sys.csrX, &r.sys.csrY, &r.csrXY};
    return *f[k];
}

// Arg 0: form (0 [Vx Vu], 1 Vi, 2 [Xx Xu Xi], 3 [Yx Yu Yi], 4 fused);
// arg 1: path (0 SSE2 lanes, 1 AVX2 lanes, 2 plain loop). The runner
// multiplies forms 0, 1 and 4 every step.
void BM_CsrApply(benchmark::State& state) {
    dk::Sys::Csr f = form(static_cast<int>(state.range(0)));
    const int path = static_cast<int>(state.range(1));
    if (path == 1 && !dk::Sys::Csr::hasAvx2()) {
        state.SkipWithError("no AVX2");
        return;
    }
    if (f.panels.empty()) f.pack();
    std::vector<double> x(static_cast<std::size_t>(f.cols)), y(static_cast<std::size_t>(f.rowCount()));
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::sin(1.0 + static_cast<double>(k));
    for (auto _ : state) {
        if (path == 2)
            f.applyPlain(x.data(), y.data());
        else
            f.applyPacked(path == 1, x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.counters["rows"] = f.rowCount();
    state.counters["nnz"] = static_cast<double>(f.val.size());
    state.counters["dense"] = f.dense;
}
BENCHMARK(BM_CsrApply)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2}})
    ->ArgNames({"form", "path"})
    ->Unit(benchmark::kNanosecond);

}  // namespace
