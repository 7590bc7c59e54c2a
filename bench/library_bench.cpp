// Opening a Messages database: the copy into the snapshot folder with its hash in one pass.
// References on the same files: a plain copy (what `cp` does) and a copy followed by a
// separate hashing read.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "common/hashing.hpp"
#include "fixture_db.hpp"
#include "library/library.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tk_core::library::ChatDbFile;
using tk_core::library::Library;

// A database of about 128 MiB: messages with 4 KiB texts.
const fs::path& database() {
    static tk_test::TempDir dir;
    static const fs::path path = [] {
        fs::path p = dir / "chat.db";
        tk_test::make_sqlite(p,
                             "create table message(guid, date, text); create table attachment(filename);"
                             "with recursive n(i) as (select 1 union all select i + 1 from n where i < 32000) "
                             "insert into message select 'g' || i, i, hex(randomblob(2048)) from n;");
        return p;
    }();
    return path;
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(fs::file_size(database())));
}

void BM_OpenCopiesAndHashes(benchmark::State& state) {
    const fs::path& db = database();
    for (auto _ : state) {
        auto lib = Library::open_with(ChatDbFile{db}, {.attachments = false, .contacts = false});
        if (!lib) state.SkipWithError(lib.error().message().c_str());
        benchmark::DoNotOptimize(lib);
    }
    set_bytes(state);
}
BENCHMARK(BM_OpenCopiesAndHashes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferencePlainCopy(benchmark::State& state) {
    const fs::path& db = database();
    tk_test::TempDir out;
    for (auto _ : state) {
        fs::copy_file(db, out / "copy.db", fs::copy_options::overwrite_existing);
    }
    set_bytes(state);
}
BENCHMARK(BM_ReferencePlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceCopyThenHash(benchmark::State& state) {
    const fs::path& db = database();
    tk_test::TempDir out;
    for (auto _ : state) {
        fs::copy_file(db, out / "copy.db", fs::copy_options::overwrite_existing);
        benchmark::DoNotOptimize(tk_core::hashing::sha256_file(db));
    }
    set_bytes(state);
}
BENCHMARK(BM_ReferenceCopyThenHash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
