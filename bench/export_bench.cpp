// CSV and text export of 1,000,000 text messages from a job built over a store in memory. Each
// iteration also writes the very bytes the export produced, from memory, in 8 KiB writes (the
// floor any writer of that file pays), and the ratio of the two is reported, in wall time and in
// processor time (which a busy shared machine disturbs less; "cpu messages/s" is the rate on one
// core).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "baseline.hpp"

#include "common/files.hpp"
#include "exporting/csv.hpp"
#include "exporting/text.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tk_core;

// Feeds the CSV and text writers one made-up chat and measures both through a shared template.
// MemoryStore answers the job's questions from a vector; million_job fills it, builds the job on
// first use and keeps it for both benchmarks. run_export fetches the job before its loop, so
// building it is not timed; each pass then times the writer, reads the file back and times
// plain_write on those bytes. The scratch folder is deleted at the end and made anew by the next
// call to scratch.
struct MemoryStore final : library::Store {
    std::vector<model::Message> messages;
    std::expected<std::vector<model::ChatSummary>, library::Error> chats() const override {
        model::ChatSummary c;
        c.id = 1;
        c.title = "Anna Smith";
        c.service = "iMessage";
        return std::vector<model::ChatSummary>{c};
    }
    std::expected<library::LoadedHistory, library::Error> load(std::span<const std::int64_t>) const override {
        return library::LoadedHistory{messages, 0};
    }
    std::vector<library::SourceSnapshot> snapshots() const override { return {}; }
};

const exporting::ExportJob& million_job() {
    static const exporting::ExportJob job = [] {
        MemoryStore store;
        const auto start = time::UtcTime::from_civil(2020, 1, 1).value();
        store.messages.reserve(1'000'000);
        for (std::int64_t i = 0; i < 1'000'000; ++i) {
            model::Message m;
            // The sum is printed in decimal, from 268435456 to 269435455, so it takes nine digits
            // throughout and the guids are all equally long.
            m.guid = "p:0/" + std::to_string(0x10000000 + i) + "-5A2B-4C3D-9E8F-0123456789AB";
            m.chat_id = 1;
            m.date = start.plus(i * 37).value();
            m.is_from_me = i % 3 == 0;
            m.sender_label = "Anna";
            m.sender_handle = "+15551234567";
            m.service = i % 5 == 0 ? "SMS" : "iMessage";
            // Both texts hold a comma, and those at i = 0, 7, 14 and so on also hold double
            // quotes, so the CSV writer meets both characters.
            m.text = i % 7 == 0 ? "See you at 6, \"the usual\" place?" : "Sounds good, talk later";
            store.messages.push_back(std::move(m));
        }
        auto f = filter::keep_all();
        f.chat_ids = {1};
        exporting::ExportOptions o;
        o.time_mode = exporting::TimeMode::utc;
        return std::move(exporting::ExportJob::make(store, f, o, {}).value());
    }();
    return job;
}

// The process id keeps two simultaneous runs out of each other's folder. An existing folder is
// accepted, so the export and the floor file can share one.
fs::path scratch(const char* name) {
    const fs::path dir = platform::temp_dir() / ("tk-bench-export-" + std::to_string(platform::current_pid()));
    fs::create_directories(dir);
    return dir / name;
}

void plain_write(const std::string& bytes, const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // The last write takes what is left: 20,000 bytes go out as 8192, 8192 and 3616. An empty
    // string skips the loop and leaves an empty file.
    for (std::size_t at = 0; at < bytes.size(); at += 8192)
        std::fwrite(bytes.data() + at, 1, std::min<std::size_t>(8192, bytes.size() - at), f);
    std::fclose(f);
}

template <class Write>
void run_export(benchmark::State& state, const char* name, Write write) {
    const auto& job = million_job();
    const fs::path out = scratch(name);
    const fs::path floor = scratch("floor.csv");
    tk_bench::Clocks own, plain;
    for (auto _ : state) {
        const auto took = tk_bench::timed([&] {
            if (!write(job, out)) state.SkipWithError("export failed");
        });
        own += took;
        const std::string bytes = files::read_file(out, std::uint64_t{1} << 32).value_or(std::string());
        plain += tk_bench::timed([&] { plain_write(bytes, floor); });
        state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
        // Reports the writer's wall time alone; the read-back and the plain write stay out of the
        // iteration's time.
        state.SetIterationTime(took.wall);
    }
    // own and plain are sums over the passes, so the messages are multiplied to match: three
    // passes make 3,000,000, and 6 s in total gives 500,000 per second. In the ratios the pass
    // count cancels out.
    const double messages = static_cast<double>(job.messages.size()) * static_cast<double>(state.iterations());
    state.counters["messages/s"] = messages / own.wall;
    state.counters["cpu messages/s"] = messages / own.cpu;
    state.counters["floor messages/s"] = messages / plain.wall;
    state.counters["ratio_to_plain_write"] = own.wall / plain.wall;
    state.counters["cpu_ratio_to_plain_write"] = own.cpu / plain.cpu;
    std::error_code ec;
    fs::remove_all(out.parent_path(), ec);
}

void BM_CsvExportMillion(benchmark::State& state) {
    run_export(state, "x.csv", [](const exporting::ExportJob& job, const fs::path& p) {
        return exporting::csv::write(job, p, {}).has_value();
    });
}
BENCHMARK(BM_CsvExportMillion)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_TextExportMillion(benchmark::State& state) {
    run_export(state, "x.txt", [](const exporting::ExportJob& job, const fs::path& p) {
        return exporting::text::write(job, p).has_value();
    });
}
BENCHMARK(BM_TextExportMillion)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
