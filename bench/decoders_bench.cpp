/*
 * Measures three decoders on inputs made in memory: message text in typedstream form, protobuf
 * fields, and the summary of an edited message. Every input is built before the timed loop, so
 * only the decoding is timed. The summary case nests typedstream blobs in a binary property list
 * and so exercises both formats together.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "common/plist.hpp"
#include "decoders/proto.hpp"
#include "decoders/summary.hpp"
#include "decoders/typedstream.hpp"

// A typical message body.
static void BM_DecodeText(benchmark::State& state) {
    const std::string blob = tk_core::typedstream::encode_for_tests(std::string(static_cast<size_t>(state.range(0)), 'x'));
    for (auto _ : state) benchmark::DoNotOptimize(tk_core::typedstream::decode_text(blob));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeText)->Arg(40)->Arg(4096);

// A crafted blob: every marker announces a text that runs to a bad byte at the
// end. Checked one by one this is quadratic; it must stay linear.
static void BM_DecodeTextCraftedMarkers(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::string blob;
    // A marker takes 14 bytes: 9 for "NSString+", 1 for the tag and 4 for the length. The strict
    // comparison keeps at least one byte free for the bad byte and stops the subtraction below
    // from wrapping.
    while (blob.size() + 14 < size) {
        // The announced length reaches exactly to the end of the blob. With size 65,536 the first
        // marker says 65,522, the second 65,508, and so on through 4,681 markers.
        const size_t left = size - blob.size() - 14;
        blob += "NSString+\x82";
        // Writes the length with its low byte first: 65,522 = 0xFFF2 becomes F2 FF 00 00.
        for (int i = 0; i < 4; ++i) blob += static_cast<char>((left >> (8 * i)) & 0xFF);
    }
    // Pads to one byte short of the size; the loop never goes past that point, so no marker is cut
    // off.
    blob.resize(size - 1, 'a');
    // 0xFF cannot occur in valid UTF-8, and it lies at the very end of every announced text.
    blob += '\xFF';
    for (auto _ : state) benchmark::DoNotOptimize(tk_core::typedstream::decode_text(blob));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_DecodeTextCraftedMarkers)->Arg(1 << 16)->Arg(1 << 20);

// A metadata-like message: a few varints and a nested reply reference.
static void BM_ProtoFields(benchmark::State& state) {
    std::string blob = "\x08\x96\x01\x10\x01";
    const std::string inner = "\x0a\x20" + std::string(32, 'g');
    blob += "\x2a";
    // A single byte is enough for the length, as 2 + 32 = 34 is below 128, where a varint would
    // need a second one.
    blob += static_cast<char>(inner.size());
    blob += inner;
    for (auto _ : state) {
        auto list = tk_core::proto::fields(blob);
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_ProtoFields);

// A summary of a message edited three times, in the binary form.
static void BM_SummaryParse(benchmark::State& state) {
    using namespace tk_core;
    plist::Array versions;
    for (int i = 0; i < 3; ++i) {
        plist::Dict v;
        // The versions lie 60 seconds apart: 700,000,000, then 700,000,060 and 700,000,120.
        v.set("d", plist::Value(plist::Date{700'000'000.0 + i * 60}));
        v.set("t", plist::Value(plist::Data{typedstream::encode_for_tests("An edited message, version " + std::to_string(i))}));
        versions.push_back(plist::Value(std::move(v)));
    }
    plist::Dict ec;
    ec.set("0", plist::Value(std::move(versions)));
    plist::Dict root;
    root.set("ec", plist::Value(std::move(ec)));
    root.set("ep", plist::Value(plist::Array{plist::Value(0)}));
    root.set("otr", plist::Value(plist::Array{plist::Value(0)}));
    const std::string bytes = plist::write_binary(plist::Value(std::move(root))).value();
    // The same offset from Apple's epoch as the date of the first version.
    const auto reference = time::UtcTime::from_unix(time::apple_epoch_unix + 700'000'000);
    for (auto _ : state) benchmark::DoNotOptimize(summary::parse(bytes, reference));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SummaryParse);
