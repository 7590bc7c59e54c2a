// A heavy user's whole history through the application's commands, as the page drives them: a Mac
// and an iPhone holding 1,000,000 Messages rows each (nine in ten of them the same messages, synced),
// 500,000 WhatsApp messages and 50,000 calls in the phone's backup. The sources are opened, the
// phone is said to be the user's, and then the page's steps run: people, the master view,
// statistics, activity, a page of reading, a preview and a CSV + text export of everything; then
// every step again over the unchanged sources.
//
// Counters: load_ratio (the combined load ÷ the sum of the sources' own reads), master_ratio (the
// master view ÷ those reads), repeat_ratio (the largest share of a step's first run that its
// repeat takes), rss_B_per_msg (peak resident memory ÷ the rows read), and each step's seconds.
// Steps run one at a time, so the ratios are taken in the process's processor time, which a busy
// shared machine disturbs less than wall time; the steps' wall seconds are reported beside it
// ("<step>_s" processor, "<step>_wall_s" wall), with the peak resident memory so far after it
// ("<step>_peak_MB").
//
// TK_BENCH_HISTORY_SCALE=N divides every size by N (a quick look); TK_BENCH_HISTORY_DIR names a
// folder that keeps the generated databases between runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/pull_info.hpp"
#include "baseline.hpp"
#include "call_databases.hpp"
#include "common/memory.hpp"
#include "dispatcher.hpp"
#include "events.hpp"
#include "foundation/backup_files.hpp"
#include "messages_db.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "whatsapp_backup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tk_core;
using threadkeep::Outcome;

int scale() {
    const char* s = std::getenv("TK_BENCH_HISTORY_SCALE");
    const int n = s ? std::atoi(s) : 1;
    return n > 0 ? n : 1;
}

// Rows of the database both devices were synced from; each device lacks a tenth of them.
std::int64_t synced_rows() { return 1'111'112 / scale(); }
int whatsapp_messages() { return 500'000 / scale(); }
int calls() { return 50'000 / scale(); }
constexpr int messages_chats = 1'169;
constexpr int whatsapp_chats = 400;

class BenchDesktop final : public threadkeep::Desktop {
public:
    explicit BenchDesktop(fs::path root) : root_(std::move(root)) {}
    fs::path data_root() const override { return root_; }
    std::optional<std::string> env(std::string_view) const override { return std::nullopt; }
    bool reveal(const fs::path&) override { return false; }
    std::expected<void, std::string> copy_text(std::string_view) override { return {}; }
    void open_privacy_settings() override {}

private:
    fs::path root_;
};

// The generated files: a Mac's Messages folder and an iPhone backup with Messages, WhatsApp and calls.
struct Files {
    tk_test::TempDir tmp;
    fs::path root;
    fs::path mac;
    fs::path phone;

    Files() {
        const char* kept = std::getenv("TK_BENCH_HISTORY_DIR");
        root = kept ? fs::path(kept) / fmt::format("scale{}", scale()) : tmp / "history";
        mac = root / "Messages";
        phone = root / "backup";
        if (fs::exists(root / "done")) return;
        fs::remove_all(root);
        fs::create_directories(mac);
        const fs::path synced = root / "synced.db";
        tk_test::generate_messages_db(synced, synced_rows(), messages_chats);
        const fs::path sms = library::backup_file(phone, library::backup_names::sms_db);
        fs::create_directories(sms.parent_path());
        fs::copy_file(synced, mac / "chat.db");
        fs::copy_file(synced, sms);
        fs::remove(synced);
        lack(mac / "chat.db", 1);
        lack(sms, 2);
        const fs::path wa = library::backup_file(phone, library::backup_names::whatsapp_chat_storage);
        fs::create_directories(wa.parent_path());
        tk_test::generate_whatsapp_chat_storage(wa, whatsapp_messages(), whatsapp_chats);
        const fs::path ch = library::backup_file(phone, library::backup_names::call_history);
        fs::create_directories(ch.parent_path());
        tk_test::generate_call_history(ch, calls(), messages_chats);
        backup::PullInfo info;
        info.started_at = info.finished_at = time::UtcTime::from_unix(1'700'000'000).value();
        info.device = {"iPhone 15", "17.0", "Bench", "BENCH0001", std::nullopt};
        if (!backup::write_pull_info(phone, info)) throw std::runtime_error("pull record");
        std::ofstream(root / "done") << "1";
    }

    // The device never received one row in ten (its own tenth).
    static void lack(const fs::path& db, int which) {
        tk_test::MessagesDb edit(db, "");
        edit.exec(fmt::format("delete from message where ROWID % 10 = {}", which));
        edit.exec("delete from chat_message_join where message_id not in (select ROWID from message)");
        edit.exec("vacuum");
    }
};

// The application layer as the development bridge runs it.
struct App {
    tk_test::TempDir tmp;
    tk_test::ScopedEnv tmpdir{"TMPDIR", (tmp / "").string()};
    BenchDesktop desktop{tmp / "app"};
    threadkeep::NoEvents events;
    threadkeep::AppState state;
    threadkeep::Context ctx{state, events, desktop};
    threadkeep::WorkerPool pool;
    threadkeep::Dispatcher dispatcher{threadkeep::command_table(), ctx, pool};

    // The reply as the page receives it (JSON text); throws on an error sentence.
    std::string call(std::string_view name, json::Value args = json::Value::object()) {
        std::promise<Outcome> answer;
        auto got = answer.get_future();
        dispatcher.invoke(name, std::move(args), threadkeep::Reply([&](Outcome o) { answer.set_value(std::move(o)); }));
        auto outcome = got.get();
        if (!outcome) throw std::runtime_error(fmt::format("{}: {}", name, outcome.error()));
        return json::dump(*outcome);
    }
};

std::int64_t peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

void BM_HeavyHistory(benchmark::State& state) {
    // As the program's main does first, so that the memory measured is the program's.
    memory::share_arenas();
    static Files files;
    for (auto _ : state) {
        App app;
        std::vector<std::pair<std::string, tk_bench::Clocks>> times;
        auto step = [&](const std::string& name, auto&& fn) {
            const auto t = tk_bench::timed(fn);
            times.emplace_back(name, t);
            // The peak so far, so that the step which raised it shows.
            state.counters[name + "_peak_MB"] = static_cast<double>(peak_rss_bytes()) / 1e6;
            return t;
        };
        const json::Value load = {{"attachments", true}, {"contacts", false}};
        const json::Value sources[] = {
            {{"kind", "mac_library"}, {"messages_dir", files.mac.native()}},
            {{"kind", "iphone_backup"}, {"backup_dir", files.phone.native()}},
            {{"kind", "whatsapp_backup"}, {"backup_dir", files.phone.native()}},
            {{"kind", "iphone_calls"}, {"backup_dir", files.phone.native()}},
        };
        std::string opened;
        step("open_sources", [&] {
            for (const auto& s : sources) opened = app.call("open_source", {{"source", s}, {"add", true}, {"load", load}});
        });
        const auto reply = json::Value::parse(opened);
        std::vector<std::int64_t> all_ids;
        for (const auto& c : reply["chats"]) all_ids.push_back(c["id"].get<std::int64_t>());
        for (const auto& d : reply["devices"]) {
            if (d["owner"].is_null())
                app.call("set_owner", {{"deviceKey", d["device"]["key"]},
                                       {"owner", {{"mine", true}, {"name", "Me"}, {"handles", json::Value::array()}}}});
        }

        // The sources' own reads next to the combined load of every chat.
        tk_bench::Clocks reads, load_t;
        std::uint64_t rows = 0, entries = 0;
        {
            auto ws = app.state.workspace->lock();
            for (const auto& lib : ws->libraries()) {
                const auto chats = lib.chats().value();
                std::vector<std::int64_t> ids;
                for (const auto& c : chats) ids.push_back(c.id);
                reads += tk_bench::timed([&] { rows += lib.messages(ids).value().size(); });
            }
            load_t = step("combined_load", [&] { entries = ws->load(all_ids).value().messages.size(); });
        }

        const json::Value everything = {{"chat_ids", all_ids}};
        const json::Value export_opts = {{"formats", {"csv", "txt"}}, {"order", "timeline"}};
        const json::Value page_ask = {{"count", 200}};
        const json::Value one_chat = json::Value::array({all_ids.front()});
        int exports = 0;
        auto page_steps = [&](const std::string& suffix) {
            step("people" + suffix, [&] { app.call("people"); });
            step("master_view" + suffix, [&] { app.call("master_record"); });
            step("data_stats" + suffix, [&] { app.call("data_stats"); });
            step("activity" + suffix, [&] { app.call("activity_stats", {{"zone", nullptr}, {"chatIds", nullptr}}); });
            step("read_page" + suffix, [&] { app.call("read_messages", {{"chatIds", one_chat}, {"ask", page_ask}}); });
            step("preview" + suffix, [&] { app.call("preview", {{"filter", everything}, {"opts", export_opts}}); });
            step("export" + suffix, [&] {
                app.call("run_export", {{"filter", everything},
                                        {"opts", export_opts},
                                        {"outDir", (app.tmp / fmt::format("export{}", exports++)).native()}});
            });
        };
        page_steps("");
        page_steps("_again");

        double master_s = 0, repeat = 0;
        for (const auto& [name, t] : times) {
            state.counters[name + "_s"] = t.cpu;
            state.counters[name + "_wall_s"] = t.wall;
            if (name == "master_view") master_s = t.cpu;
            if (!name.ends_with("_again")) continue;
            const auto first = std::ranges::find(times, name.substr(0, name.size() - 6), &std::pair<std::string, tk_bench::Clocks>::first);
            repeat = std::max(repeat, t.cpu / first->second.cpu);
        }
        state.counters["reads_s"] = reads.cpu;
        state.counters["load_ratio"] = load_t.cpu / reads.cpu;
        state.counters["master_ratio"] = master_s / reads.cpu;
        state.counters["repeat_ratio"] = repeat;
        state.counters["rows"] = static_cast<double>(rows);
        state.counters["entries"] = static_cast<double>(entries);
        state.counters["rss_B_per_msg"] = static_cast<double>(peak_rss_bytes()) / static_cast<double>(rows);
        state.SetIterationTime(load_t.wall);
    }
}
BENCHMARK(BM_HeavyHistory)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace
