// Persons over 50,000 handles (60 % phone numbers, many written twice: with and without the
// country code), next to the floor of computing every handle's contact key; and the master view
// over three pulls of one phone (200,000 messages each) next to the three libraries' reads of the
// same chats, measured in the same iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>

#include "backup/pull_info.hpp"
#include "contacts/contacts.hpp"
#include "foundation/backup_files.hpp"
#include "library/library.hpp"
#include "messages_db.hpp"
#include "people/master_view.hpp"
#include "people/people.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tk_core;
using Clock = std::chrono::steady_clock;

// Times two operations against a floor of plainer work on the same data. Each benchmark reads the
// clock three times per iteration: the floor runs between the first two readings, the measured
// call between the last two, and just that second span goes to SetIterationTime. Both spans are
// also summed, so the counters show the mean of each and the ratio of the sums. Inputs are built
// before the loop, which keeps their cost out of both spans.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// 50,000 handles in direct chats over two sources; one in ten chats is a group of three.
std::vector<model::ChatSummary> handle_chats() {
    std::vector<model::ChatSummary> chats;
    const int handles = 50'000;
    for (int i = 0; i < handles; ++i) {
        model::ChatSummary c;
        c.id = i + 1;
        c.source = static_cast<std::uint64_t>(i % 2);
        c.service = i % 7 == 0 ? "WhatsApp" : "iMessage";
        c.message_count = 1 + i % 50;
        std::string handle;
        if (i % 10 < 6) {
            // i / 2 joins each even i to the odd one after it: 0 and 1 both give 5550000, written
            // "+1 (555) 5550000" and "5555550000". The phone range, 0 to 5 of each ten, holds
            // whole pairs, so every number gets both spellings. As the source is i % 2, the two
            // spellings also come from different sources.
            const int number = 5'550'000 + i / 2;  // two handles per number
            handle = i % 2 == 0 ? fmt::format("+1 (555) {}", number) : fmt::format("555{}", number);
        } else {
            handle = fmt::format("person{}@example.org", i);
        }
        // i / 4 gives some different handles one name: 0 and 3 are both "Name 0" though their
        // numbers differ. Handles whose i is not a multiple of three carry no name.
        c.participants.push_back({handle, c.service, i % 3 == 0 ? std::optional<std::string>(fmt::format("Name {}", i / 4)) : std::nullopt});
        if (i % 10 == 9) {
            c.is_group = true;
            // i + 100 also ends in 9, so this address is the first participant of a later chat.
            // The last ten groups, from i = 49,909 on, are the exception: theirs occurs nowhere
            // else.
            c.participants.push_back({fmt::format("person{}@example.org", i + 100), c.service, std::nullopt});
        }
        chats.push_back(std::move(c));
    }
    return chats;
}

void BM_People(benchmark::State& state) {
    const auto chats = handle_chats();
    double floor_s = 0, people_s = 0;
    std::size_t persons = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Groups list two participants, so this computes 55,000 keys, not 50,000. DoNotOptimize
        // keeps the compiler from dropping keys that nothing reads.
        for (const auto& c : chats)
            for (const auto& p : c.participants) benchmark::DoNotOptimize(contacts::key(p.handle));
        const auto t1 = Clock::now();
        const auto who = people::people(chats);
        const auto t2 = Clock::now();
        persons = who.people.size();
        floor_s += seconds(t0, t1);
        people_s += seconds(t1, t2);
        state.SetIterationTime(seconds(t1, t2));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["keys_ms"] = floor_s / n * 1e3;
    state.counters["people_ms"] = people_s / n * 1e3;
    state.counters["ratio"] = people_s / floor_s;
    state.counters["persons"] = static_cast<double>(persons);
}
BENCHMARK(BM_People)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

constexpr std::int64_t messages_per_copy = 200'000;

struct Pulls {
    // Members are built in this order and destroyed in reverse: dir must exist before its path
    // goes into TMPDIR, and it outlives the workspace whose libraries were opened from folders
    // inside it.
    tk_test::TempDir dir;
    tk_test::ScopedEnv tmpdir{"TMPDIR", (dir / "").string()};
    workspace::Workspace ws;

    Pulls() {
        const fs::path base = dir / "base.db";
        tk_test::generate_messages_db(base, messages_per_copy, 1'000);
        for (int c = 0; c < 3; ++c) {
            const fs::path backup = dir / fmt::format("pull{}", c);
            const fs::path db = library::backup_file(backup, library::backup_names::sms_db);
            fs::create_directories(db.parent_path());
            fs::copy_file(base, db);
            if (c > 0) {
                tk_test::MessagesDb edit(db, "");
                // Copy 1 loses rows 1, 21, 41 and so on, copy 2 rows 2, 22, 42: one in twenty
                // each, and never the same row. Copy 0 stays whole, so the three together still
                // hold exactly the messages of the base.
                edit.exec(fmt::format("delete from message where ROWID % 20 = {}", c));
                // Runs after the first delete, as it finds orphaned join rows by looking at the
                // messages that remain.
                edit.exec("delete from chat_message_join where message_id not in (select ROWID from message)");
            }
            backup::PullInfo info;
            info.started_at = info.finished_at = time::UtcTime::from_unix(1'700'000'000 + c * 86'400).value();
            info.device = {"iPhone 15", "17.0", "Bench", "BENCH0001", std::nullopt};
            if (!backup::write_pull_info(backup, info)) throw std::runtime_error("pull record");
            auto lib = library::Library::open_with(library::IphoneBackup{backup, std::nullopt}, {.attachments = true, .contacts = false});
            if (!lib) throw std::runtime_error(lib.error().message());
            if (!ws.add(std::move(*lib))) throw std::runtime_error("add");
        }
    }
};

void BM_MasterView(benchmark::State& state) {
    // Static, so a repeated call of this function reuses the three pulls instead of generating
    // them again.
    static Pulls pulls;
    double floor_s = 0, view_s = 0;
    std::uint64_t total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (const auto& lib : pulls.ws.libraries()) {
            std::vector<std::int64_t> ids;
            const auto chats = lib.chats().value();
            for (const auto& c : chats) ids.push_back(c.id);
            benchmark::DoNotOptimize(lib.messages(ids).value().size());
        }
        const auto t1 = Clock::now();
        auto view = master_view::master_view(pulls.ws);
        const auto t2 = Clock::now();
        if (!view) state.SkipWithError(view.error().message().c_str());
        total = view->records.at(0).total;
        floor_s += seconds(t0, t1);
        view_s += seconds(t1, t2);
        state.SetIterationTime(seconds(t1, t2));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["loads_ms"] = floor_s / n * 1e3;
    state.counters["view_ms"] = view_s / n * 1e3;
    state.counters["ratio"] = view_s / floor_s;
    state.counters["distinct"] = static_cast<double>(total);
}
BENCHMARK(BM_MasterView)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
