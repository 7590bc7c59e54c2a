// The workspace over three successive pulls of one phone (300,000 messages each, 5 % of the
// messages changed or removed from one pull to the next): loading every chat merged over the
// copies, next to the floor of the three libraries' own loads of the same chats, measured in the
// same iteration; and the change log between two pulls next to reading both copies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>

#include "backup/pull_info.hpp"
#include "foundation/backup_files.hpp"
#include "library/library.hpp"
#include "messages_db.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "workspace/compare.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tk_core;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t messages_per_copy = 300'000;
constexpr int chats = 1'000;
constexpr int copies = 3;

// Three backups of one phone; each later one lost 2.5 % of the messages of the one before and
// holds different text in another 2.5 %.
struct Data {
    tk_test::TempDir dir;
    tk_test::ScopedEnv tmpdir{"TMPDIR", (dir / "").string()};
    workspace::Workspace ws;
    std::vector<std::int64_t> combined_ids;
    std::vector<std::int64_t> own_ids;

    Data() {
        const fs::path base = dir / "base.db";
        const auto made = tk_test::generate_messages_db(base, messages_per_copy, chats);
        own_ids = made.chat_ids;
        for (int c = 0; c < copies; ++c) {
            const fs::path backup = dir / fmt::format("pull{}", c);
            const fs::path db = library::backup_file(backup, library::backup_names::sms_db);
            fs::create_directories(db.parent_path());
            fs::copy_file(base, db);
            change(db, c);
            backup::PullInfo info;
            info.started_at = info.finished_at = time::UtcTime::from_unix(1'700'000'000 + c * 86'400).value();
            info.device = {"iPhone 15", "17.0", "Bench", "BENCH0001", std::nullopt};
            if (!backup::write_pull_info(backup, info)) throw std::runtime_error("pull record");
            auto lib = library::Library::open_with(library::IphoneBackup{backup, std::nullopt}, {.attachments = true, .contacts = false});
            if (!lib) throw std::runtime_error(lib.error().message());
            if (!ws.add(std::move(*lib))) throw std::runtime_error("add");
        }
        for (const auto& chat : ws.chats().value_or(std::vector<model::ChatSummary>{})) combined_ids.push_back(chat.id);
    }

    // Pull c differs from pull c-1 in 5 % of the rows: one half gone, the other half edited.
    static void change(const fs::path& db, int c) {
        if (c == 0) return;
        tk_test::MessagesDb edit(db, "");
        for (int k = 1; k <= c; ++k) {
            edit.exec(fmt::format("delete from message where ROWID % 40 = {}", 2 * k));
            edit.exec(fmt::format("update message set text = 'changed {}' where ROWID % 40 = {}", k, 2 * k + 1));
        }
        edit.exec("delete from chat_message_join where message_id not in (select ROWID from message)");
    }
};

Data& data() {
    static Data d;
    return d;
}

// Each iteration times the floor (every library's own load of its chats) and the merged load.
void BM_WorkspaceLoadOverThreePulls(benchmark::State& state) {
    auto& d = data();
    double floor_s = 0, merged_s = 0;
    std::uint64_t loaded = 0, combined = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const auto& lib : d.ws.libraries()) benchmark::DoNotOptimize(lib.load(d.own_ids).value().messages.size());
        const auto t1 = Clock::now();
        auto merged = d.ws.load(d.combined_ids);
        const auto t2 = Clock::now();
        if (!merged) state.SkipWithError(merged.error().message().c_str());
        loaded = merged->messages.size();
        combined = merged->combined;
        floor_s += std::chrono::duration<double>(t1 - t0).count();
        merged_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor_s / n * 1e3;
    state.counters["merged_ms"] = merged_s / n * 1e3;
    state.counters["ratio"] = merged_s / floor_s;
    state.counters["messages"] = static_cast<double>(loaded);
    state.counters["combined"] = static_cast<double>(combined);
}
BENCHMARK(BM_WorkspaceLoadOverThreePulls)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The log between the first two pulls, next to reading both copies as a comparison reads them.
void BM_ChangelogCompare(benchmark::State& state) {
    auto& d = data();
    const auto& older = d.ws.libraries()[0];
    const auto& newer = d.ws.libraries()[1];
    double read_s = 0, compare_s = 0;
    std::size_t removed = 0, changed = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(changelog::all_messages(older).value().second.size());
        benchmark::DoNotOptimize(changelog::all_messages(newer).value().second.size());
        const auto t1 = Clock::now();
        auto log = changelog::compare(older, newer);
        const auto t2 = Clock::now();
        if (!log) state.SkipWithError(log.error().message().c_str());
        removed = log->removed.size();
        changed = log->changed.size();
        read_s += std::chrono::duration<double>(t1 - t0).count();
        compare_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["read_ms"] = read_s / n * 1e3;
    state.counters["compare_ms"] = compare_s / n * 1e3;
    state.counters["ratio"] = compare_s / read_s;
    state.counters["removed"] = static_cast<double>(removed);
    state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_ChangelogCompare)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
