#include <benchmark/benchmark.h>

#include <string>

#include "common/hashing.hpp"

// SHA-256 throughput over an in-memory buffer (compare with `openssl speed sha256`).
static void BM_Sha256(benchmark::State& state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) benchmark::DoNotOptimize(tk_core::hashing::sha256(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1 << 10)->Arg(1 << 20);
