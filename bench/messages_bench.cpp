// Opening and reading a Messages database of 1,000,000 messages over 2,000 chats, next to the
// references on the same machine: cp + sha256sum of the same file, and a plain SELECT over the
// message table on the library's own connection.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "baseline.hpp"
#include "library/library.hpp"
#include "library/message_rows.hpp"
#include "library/messages.hpp"
#include "messages_db.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tk_core::library::ChatDbFile;
using tk_core::library::Library;

constexpr std::int64_t message_rows = 1'000'000;
constexpr int chats = 2'000;

// Generated once per program.
struct Data {
    tk_test::TempDir dir;
    tk_test::ScopedEnv tmpdir{"TMPDIR", (dir / "").string()};
    fs::path file = dir / "lib" / "chat.db";
    tk_test::GeneratedMessages made;

    Data() {
        fs::create_directories(file.parent_path());
        // TK_BENCH_MESSAGES_DB names a file that keeps the generated database between runs.
        const char* kept = std::getenv("TK_BENCH_MESSAGES_DB");
        std::error_code ec;
        if (kept && fs::is_regular_file(kept, ec)) {
            fs::copy_file(kept, file);
            made = {message_rows, 0, 0, {}};
            for (int c = 1; c <= chats; ++c) made.chat_ids.push_back(c);
            return;
        }
        made = tk_test::generate_messages_db(file, message_rows, chats);
        if (kept) fs::copy_file(file, kept, fs::copy_options::overwrite_existing);
    }
    std::uintmax_t bytes() const { return fs::file_size(file); }
};

Data& data() {
    static Data d;
    return d;
}

Library open() {
    auto lib = Library::open_with(ChatDbFile{data().file}, {.attachments = true, .contacts = false});
    if (!lib) throw std::runtime_error(lib.error().message());
    return std::move(lib).value();
}

// Runs a program with an argument vector (no shell) and waits for it.
void run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// Bytes allocated, in the heap and in separately mapped large blocks.
// The process's peak resident size so far.
double peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) * 1024;
}

std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The system's own copy and hash of the database.
void cp_and_sha256sum() {
    const auto copy = data().dir / "copy.db";
    run({"/bin/cp", data().file.string(), copy.string()});
    run({"/usr/bin/sha256sum", data().file.string()});
    fs::remove(copy);
}

// Steps every message row, reading the columns a message is made of.
void plain_select(Library& lib) {
    auto st = lib.conn().prepare("select ROWID, guid, text, attributedBody, handle_id, date from message");
    std::int64_t n = 0;
    benchmark::DoNotOptimize(st->for_each([&](const tk_core::sqlite::Statement& row) {
        n += row.integer(0).value_or(0);
        benchmark::DoNotOptimize(row.text(1));
        benchmark::DoNotOptimize(row.opt_text(2));
        benchmark::DoNotOptimize(row.opt_blob(3));
        n += row.integer(5).value_or(0);
    }));
    benchmark::DoNotOptimize(n);
}

}  // namespace

// Copy and hash of the database, then the open of the copy (the snapshot is removed each time);
// baseline: cp and sha256sum of the same file.
static void BM_OpenWith(benchmark::State& state) {
    data();
    tk_bench::Baseline cp("cp");
    for (auto _ : state) {
        cp.run_baseline(state, cp_and_sha256sum);
        cp.run_work([] { benchmark::DoNotOptimize(open()); });
    }
    cp.report(state);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data().bytes()));
}
BENCHMARK(BM_OpenWith)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline of the readers on its own: stepping every message row.
static void BM_PlainSelect(benchmark::State& state) {
    auto lib = open();
    for (auto _ : state) plain_select(lib);
    state.SetItemsProcessed(state.iterations() * message_rows);
}
BENCHMARK(BM_PlainSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every message of every chat, decoded into the model; items are message rows read. Baseline:
// the plain select on the same connection.
static void BM_ReadAllMessages(benchmark::State& state) {
    auto lib = open();
    const auto& ids = data().made.chat_ids;
    std::size_t returned = 0;
    double per_message = 0, text_per_message = 0, peak_per_message = 0;
    tk_bench::Baseline scan("scan");
    for (auto _ : state) {
        scan.run_baseline(state, [&] { plain_select(lib); });
        const auto rss_before = peak_rss_bytes();
        const auto before = heap_in_use();
        auto messages = scan.run_work([&] { return lib.read_messages(ids); });
        if (!messages) throw std::runtime_error(messages.error().message());
        const auto after = heap_in_use();
        returned = messages->size();
        std::size_t text = 0;
        for (const auto& m : *messages) text += m.text.size();
        per_message = double(after - before) / double(returned);
        peak_per_message = (peak_rss_bytes() - rss_before) / double(returned);
        text_per_message = double(text) / double(returned);
        benchmark::DoNotOptimize(messages);
    }
    scan.report(state);
    state.SetItemsProcessed(state.iterations() * message_rows);
    state.counters["messages"] = double(returned);
    state.counters["heap_B_per_msg"] = per_message;
    state.counters["text_B_per_msg"] = text_per_message;
    state.counters["beyond_text_B_per_msg"] = per_message - text_per_message;
    // Growth of the peak resident size while reading (the first iteration shows it whole).
    state.counters["peak_rss_B_per_msg"] = peak_per_message;
}
BENCHMARK(BM_ReadAllMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

// What reading every message costs before any message is made: the links read and every row of
// the reader's own statement stepped, its columns read, on the reader's threads. Baseline: the
// plain select on the same connection.
static void BM_ReaderRowsAlone(benchmark::State& state) {
    auto lib = open();
    const auto& ids = data().made.chat_ids;
    tk_bench::Baseline scan("scan");
    std::atomic<std::size_t> rows_seen = 0;
    for (auto _ : state) {
        scan.run_baseline(state, [&] { plain_select(lib); });
        scan.run_work([&] {
            auto rows = tk_core::library::MessageRows::of_chats(lib, ids);
            if (!rows) throw std::runtime_error(rows.error().message());
            const unsigned parts = rows->parts_worth(tk_core::library::most_threads());
            // A cache line per share, so that the shares' counts do not share one.
            std::vector<std::size_t> seen(parts * 8, 0);
            auto scanned = rows->scan_parts(parts, [&](unsigned k, const tk_core::library::MessageRow& r, std::span<const tk_core::library::Link> links) {
                seen[k * 8] += links.size() + r.guid.size();
            });
            if (!scanned) throw std::runtime_error(scanned.error().message());
            for (unsigned k = 0; k < parts; ++k) rows_seen += seen[k * 8];
        });
    }
    benchmark::DoNotOptimize(rows_seen.load());
    scan.report(state);
    state.SetItemsProcessed(state.iterations() * message_rows);
}
BENCHMARK(BM_ReaderRowsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chat list of a freshly opened library (its tallies read every message once). Baseline: the
// plain select on the same connection.
static void BM_ChatsFirstCall(benchmark::State& state) {
    std::optional<Library> lib;
    tk_bench::Baseline scan("scan");
    for (auto _ : state) {
        state.PauseTiming();
        lib.reset();
        lib.emplace(open());
        state.ResumeTiming();
        auto list = scan.run_work([&] { return lib->chats(); });
        if (!list) throw std::runtime_error(list.error().message());
        benchmark::DoNotOptimize(list);
        // After the work, so that the work finds nothing mapped yet.
        scan.run_baseline(state, [&] { plain_select(*lib); });
    }
    scan.report(state);
    state.SetItemsProcessed(state.iterations() * message_rows);
}
BENCHMARK(BM_ChatsFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
