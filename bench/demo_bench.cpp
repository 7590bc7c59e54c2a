// Starting demo mode writes the whole sample set: three backups with their databases, the
// picture and the pull records. Measured as whole builds per second.
#include <benchmark/benchmark.h>

#include "demo/demo.hpp"
#include "temp_dir.hpp"

namespace {

void BM_BuildSampleSet(benchmark::State& state) {
    tk_test::TempDir dir;
    for (auto _ : state) {
        auto demo = tk_core::demo::build(dir / "demo");
        if (!demo) state.SkipWithError(demo.error().message().c_str());
        benchmark::DoNotOptimize(demo);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BuildSampleSet)->Unit(benchmark::kMillisecond);

}  // namespace
