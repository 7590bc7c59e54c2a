/*
 * Times reading and writing property lists in their binary and XML forms, using one generated
 * document shaped like a keyed archive. The read benchmarks first encode that document and then
 * parse the same bytes repeatedly, while the write benchmarks encode the same value repeatedly.
 * Throughput is counted in encoded bytes in both directions.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "common/plist.hpp"

namespace {

using namespace tk_core::plist;

// A keyed-archive shape: many small dictionaries with repeated keys, texts, numbers and UIDs.
Value sample(int objects) {
    Array list;
    for (int i = 0; i < objects; ++i) {
        Dict d;
        // Seven UIDs repeat across the list: object 9 gets UID 2, as object 2 does.
        d.set("$class", Uid{static_cast<std::uint64_t>(i % 7)});
        // The dash and umlauts keep the text outside ASCII, which a binary plist stores as UTF-16.
        d.set("NS.string", "message text number " + std::to_string(i) + " — äöü");
        d.set("NS.length", i);
        d.set("NS.date", Date{700'000'000.0 + i});
        d.set("NS.flag", i % 2 == 0);
        list.emplace_back(std::move(d));
    }
    Dict top;
    top.set("$archiver", "NSKeyedArchiver");
    top.set("$objects", std::move(list));
    return top;
}

void BM_ReadBinary(benchmark::State& state) {
    // Encoded once before the loop, so the write is not timed.
    std::string bytes = write_binary(sample(static_cast<int>(state.range(0)))).value();
    for (auto _ : state) benchmark::DoNotOptimize(read_binary(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadBinary)->Arg(10)->Arg(10000);

void BM_ReadXml(benchmark::State& state) {
    std::string bytes = write_xml(sample(static_cast<int>(state.range(0)))).value();
    for (auto _ : state) benchmark::DoNotOptimize(read_xml(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadXml)->Arg(10)->Arg(10000);

void BM_WriteBinary(benchmark::State& state) {
    Value v = sample(static_cast<int>(state.range(0)));
    // One untimed write gives the output size needed for the byte rate.
    size_t size = write_binary(v).value().size();
    for (auto _ : state) benchmark::DoNotOptimize(write_binary(v));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteBinary)->Arg(10000);

void BM_WriteXml(benchmark::State& state) {
    Value v = sample(static_cast<int>(state.range(0)));
    size_t size = write_xml(v).value().size();
    for (auto _ : state) benchmark::DoNotOptimize(write_xml(v));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteXml)->Arg(10000);

}  // namespace
