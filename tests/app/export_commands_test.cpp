// The export commands through the dispatcher over the demo workspace: the preview through the
// message cache, an export written and checked by outside tools, read back and compared.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "busy.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "command_harness.hpp"
#include "demo_set.hpp"
#include "exporting/job.hpp"
#include "platform/process.hpp"
#include "startup.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string no_csv =
    "That folder has no CSV from an earlier export. Comparing needs the earlier export's CSV, so it must have been "
    "exported with CSV ticked.";

std::vector<std::string> keys(const json::Value& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

// A bind mount of `from` on `to` for the object's life; `error` says why there is none.
struct BindMount {
    fs::path at;
    std::string error;
    BindMount(const fs::path& from, const fs::path& to) {
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            at = to;
        } else {
            error = std::error_code(errno, std::generic_category()).message();
        }
    }
    ~BindMount() {
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
};

// Demo mode on, with the ids of its open chats; off again at the end.
struct Demo : testing::Harness {
    std::vector<std::int64_t> ids;

    Demo() {
        auto started = call("demo_start");
        EXPECT_TRUE(started.is_object()) << started;
        auto chats = state.workspace->lock()->chats();
        EXPECT_TRUE(chats.has_value());
        if (chats)
            for (const auto& c : *chats) ids.push_back(c.id);
    }
    ~Demo() { call("demo_exit"); }

    // Answers while the test holds the workspace: only a command that never locks it can.
    json::Value call_while_locked(std::string_view name, json::Value args) {
        testing::Answer a;
        {
            auto ws = state.workspace->lock();
            dispatcher.invoke(name, std::move(args), a.reply());
            if (a.future.wait_for(30s) != std::future_status::ready) return "waited for the workspace";
        }
        auto text = a.get();
        if (text.starts_with("error: ")) return "ERR " + text.substr(7);
        return json::Value::parse(text);
    }

    json::Value export_args(std::vector<std::int64_t> chats, const fs::path& out) const {
        return {{"filter", {{"chat_ids", std::move(chats)}}},
                {"opts", {{"formats", {"csv", "txt"}}, {"order", "timeline"}}},
                {"outDir", out.native()}};
    }

    std::vector<std::string> progress_events() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events.all())
            if (name == "export-progress") out.push_back(payload);
        return out;
    }
};

// Python's hashlib and csv modules over the folder: each file the manifest lists hashed again,
// each CSV file parsed strictly (rows after the header, distinct row widths).
json::Value outside_check(const fs::path& folder) {
    static const std::string script = R"(
import csv, hashlib, json, os, sys
folder = sys.argv[1]
out = {"mismatch": [], "listed": {}, "csv": {}}
lines = open(os.path.join(folder, "SHA256-MANIFEST.txt"), encoding="utf-8").read().split("\n")
out["first_line"] = lines[0]
start = next(n for n, l in enumerate(lines) if l.startswith("Exported files"))
for line in lines[start + 1:]:
    if not line.startswith("  "):
        break
    digest, name = line[2:].split("  ", 1)
    real = hashlib.sha256(open(os.path.join(folder, name), "rb").read()).hexdigest()
    out["listed"][name] = real
    if real != digest:
        out["mismatch"].append(name)
    if name.endswith(".csv"):
        with open(os.path.join(folder, name), newline="", encoding="utf-8-sig") as f:
            rows = list(csv.reader(f, strict=True))
        out["csv"][name] = [len(rows) - 1, len({len(r) for r in rows})]
print(json.dumps(out))
)";
    auto python = tk_core::platform::find_tool({"/usr/bin/python3"});
    if (!python) return "no python3";
    const std::vector<std::string> args = {"-c", script, folder.native()};
    auto run = tk_core::platform::run_tool(*python, args);
    if (!run || !run->ok()) return "python failed: " + (run ? run->err : run.error().message());
    return json::Value::parse(run->out);
}

TEST(ExportCommands, RefusalsAndBadArgumentsChangeNothing) {
    testing::Harness h;
    const fs::path out = h.tmp / "exports";
    const fs::path empty = h.tmp / "empty";
    fs::create_directories(empty);
    struct Case {
        std::string name;
        json::Value args;
        std::string reply;
    };
    const Case cases[] = {
        {"run_export", {{"filter", json::Value::object()}, {"opts", json::Value::object()}, {"outDir", out.native()}},
         "ERR No source open"},
        {"run_export", {{"filter", json::Value::object()}, {"opts", json::Value::object()}},
         "ERR invalid args `outDir` for command `run_export`: command run_export missing required key outDir"},
        {"preview", {{"filter", json::Value::object()}, {"opts", {{"page_size", "A4"}}}},
         "ERR invalid args `opts` for command `preview`: unknown variant `A4`, expected `letter` or `a4`"},
        {"read_earlier", {{"folder", empty.native()}}, "ERR " + no_csv},
        {"earlier_overlap", {{"folder", empty.native()}, {"chatIds", {1}}}, "ERR " + no_csv},
        {"earlier_overlap", {{"folder", empty.native()}, {"chatIds", "1"}},
         "ERR invalid args `chatIds` for command `earlier_overlap`: invalid type: string \"1\", expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + json::dump(c.args));
        EXPECT_EQ(h.call(c.name, c.args), c.reply);
        EXPECT_EQ(RUNNING.load(), 0u);
    }
    EXPECT_TRUE(h.events.all().empty());
    EXPECT_FALSE(fs::exists(out));
}

TEST(ExportCommands, PreviewComesFromTheCacheWhenTheSelectionMatches) {
    Demo h;
    ASSERT_GE(h.ids.size(), 2u);
    std::vector<std::int64_t> reversed(h.ids.rbegin(), h.ids.rend());
    auto first = h.call("preview", {{"filter", {{"chat_ids", reversed}}}, {"opts", json::Value::object()}});
    EXPECT_EQ(keys(first), (std::vector<std::string>{"stats", "by_service", "messages", "truncated", "est_pages",
                                                     "est_seconds", "first", "last", "cover_pages", "integrity_page",
                                                     "refusal", "sources", "stamp_clash", "next_stamp",
                                        "conversation", "selected"}))
        << first;
    EXPECT_FALSE(first["messages"].empty());
    const auto key = MessageCache::key_of(h.ids);
    const auto* cached = h.state.message_cache.find(key).messages.get();
    ASSERT_NE(cached, nullptr);

    // The same chats in another order: answered without the workspace.
    EXPECT_EQ(h.call_while_locked("preview", {{"filter", {{"chat_ids", h.ids}}}, {"opts", json::Value::object()}}),
              first);
    // The reading view of those chats uses the very messages the preview stored.
    auto page = h.call("read_messages", {{"chatIds", h.ids}, {"ask", json::Value::object()}});
    ASSERT_TRUE(page.is_object()) << page;
    EXPECT_EQ(h.state.message_cache.find(key).messages.get(), cached);

    // A subset is another selection: loaded, and kept beside the larger one.
    auto one = h.call("preview", {{"filter", {{"chat_ids", {h.ids[0]}}}}, {"opts", json::Value::object()}});
    ASSERT_TRUE(one.is_object()) << one;
    EXPECT_LT(one["stats"]["loaded"].get<std::uint64_t>(), first["stats"]["loaded"].get<std::uint64_t>());
    EXPECT_EQ(h.state.message_cache.find(key).messages.get(), cached);
}

// The page asks for the statistics, the activity, the master view and the preview after every
// change: asked again over the same sources, they answer from what was computed, without the
// workspace; after a change they are computed afresh.
TEST(ExportCommands, RepeatedAnswersComeFromTheCacheUntilTheSourcesChange) {
    Demo h;
    const json::Value preview_args = {{"filter", {{"chat_ids", h.ids}}}, {"opts", json::Value::object()}};
    const std::vector<std::pair<std::string, json::Value>> asks = {
        {"data_stats", json::Value::object()},
        {"activity_stats", {{"zone", "Europe/Paris"}}},
        {"master_record", json::Value::object()},
        {"people", json::Value::object()},
        {"preview", preview_args},
    };
    std::vector<json::Value> first;
    for (const auto& [name, args] : asks) {
        first.push_back(h.call(name, args));
        ASSERT_TRUE(first.back().is_object()) << name << ": " << first.back();
    }
    for (std::size_t i = 0; i < asks.size(); ++i) {
        SCOPED_TRACE(asks[i].first);
        EXPECT_EQ(h.call_while_locked(asks[i].first, asks[i].second), first[i]);
    }
    // Another zone is another question.
    EXPECT_NE(h.call("activity_stats", {{"zone", "Asia/Tokyo"}}), first[1]);

    auto removed = h.call("remove_source", {{"index", 0}});
    ASSERT_TRUE(removed.is_object()) << removed;
    const auto after = h.call("data_stats");
    EXPECT_LT(after["entries"].get<std::uint64_t>(), first[0]["entries"].get<std::uint64_t>()) << after;
}

// An export reads the messages the reading commands loaded, and never those of sources, owners or a
// demo that changed since: after each change, the export is the one a job built afresh over the
// sources as they are gives.
TEST(ExportCommands, AnExportReadsTheLoadedMessagesOfTheSourcesAsTheyAre) {
    testing::Harness h;
    ASSERT_TRUE(h.open("iphone_backup", tk_test::demo_backup("march"), false).is_object());
    auto opened = h.open("iphone_backup", tk_test::demo_backup("ruvik"), true);
    ASSERT_EQ(opened["devices"].size(), 2u) << opened;
    const json::Value mine = {{"mine", true}, {"name", "Me"}, {"handles", json::Value::array()}};
    const json::Value theirs = {{"mine", false}, {"name", "Ruvik"}, {"handles", {"+15550100"}}};
    std::vector<json::Value> keys;
    for (const auto& d : opened["devices"]) keys.push_back(d["device"]["key"]);
    for (const auto& key : keys) ASSERT_TRUE(h.call("set_owner", {{"deviceKey", key}, {"owner", mine}}).is_object());

    const auto chat_ids = [&] {
        const auto chats = h.state.workspace->lock()->chats();
        std::vector<std::int64_t> ids;
        for (const auto& c : chats.value()) ids.push_back(c.id);
        return ids;
    };
    int exports = 0;
    // The export's content hash, next to the one of a job built over the workspace itself.
    const auto exported = [&]() -> std::pair<json::Value, json::Value> {
        const auto ids = chat_ids();
        auto r = h.call("run_export", {{"filter", {{"chat_ids", ids}}},
                                       {"opts", {{"formats", {"csv"}}, {"order", "timeline"}}},
                                       {"outDir", (h.tmp / ("export" + std::to_string(exports++))).native()}});
        if (!r.is_object()) return {r, json::Value()};
        tk_core::filter::Filter f;
        f.chat_ids = ids;
        tk_core::exporting::ExportOptions o;
        o.order = tk_core::exporting::ExportOrder::timeline;
        auto job = tk_core::exporting::ExportJob::make(*h.state.workspace->lock(), f, o, {});
        if (!job) return {r, json::Value(job.error().message())};
        return {r["content_sha256"], json::Value(job->content_hash())};
    };
    struct Change {
        std::string name;
        json::Value args;
    };
    const Change changes[] = {
        {"set_owner", {{"deviceKey", keys[1]}, {"owner", theirs}}},
        {"set_owner", {{"deviceKey", keys[1]}, {"owner", mine}}},
        {"open_source", {{"source", {{"kind", "iphone_backup"}, {"backup_dir", tk_test::demo_backup("today").native()}}},
                         {"add", true}}},
        {"remove_source", {{"index", 0}}},
        {"demo_start", json::Value::object()},
        {"demo_exit", json::Value::object()},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name + " " + json::dump(c.args));
        // The whole history loaded, as the statistics load it, and an export that reads it.
        ASSERT_TRUE(h.call("data_stats").is_object());
        const auto before = exported();
        EXPECT_EQ(before.first, before.second);
        auto changed = h.call(c.name, c.args);
        ASSERT_TRUE(changed.is_object()) << changed;
        const auto after = exported();
        EXPECT_EQ(after.first, after.second);
    }
}

TEST(ExportCommands, ExportWrittenCheckedReadBackAndCompared) {
    Demo h;
    ASSERT_GE(h.ids.size(), 2u);
    std::mutex seen_mutex;
    std::vector<std::uint64_t> busy_seen;
    h.events.hook = [&](std::string_view, const json::Value&) {
        std::lock_guard lock(seen_mutex);
        busy_seen.push_back(RUNNING.load());
    };
    const std::vector<std::int64_t> chosen(h.ids.begin(), h.ids.end() - 1);
    const std::int64_t other = h.ids.back();

    auto r = h.call("run_export", h.export_args(chosen, h.tmp / "exports"));
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(keys(r),
              (std::vector<std::string>{"files", "folder", "stats", "content_sha256", "pages", "comparison", "run"}));
    EXPECT_TRUE(r["pages"].is_null());
    EXPECT_TRUE(r["comparison"].is_null());
    const fs::path folder = r["folder"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), h.tmp / "exports");

    auto progress = h.progress_events();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[0], R"(["Reading messages",0.01])");
    EXPECT_EQ(busy_seen, std::vector<std::uint64_t>(busy_seen.size(), 1u));
    EXPECT_EQ(RUNNING.load(), 0u);

    auto check = outside_check(folder);
    ASSERT_TRUE(check.is_object()) << check;
    EXPECT_TRUE(check["mismatch"].empty()) << check;
    std::set<std::string> csv_files;
    for (const auto& f : r["files"]) {
        const auto rel = fs::path(f["path"].get<std::string>()).lexically_relative(folder).string();
        SCOPED_TRACE(rel);
        ASSERT_TRUE(check["listed"].contains(rel)) << check;
        EXPECT_EQ(check["listed"][rel], f["sha256"]);
        EXPECT_EQ(fs::file_size(f["path"].get<std::string>()), f["bytes"].get<std::uint64_t>());
        if (rel.ends_with(".csv")) csv_files.insert(rel);
    }
    ASSERT_EQ(csv_files.size(), 1u) << check;
    const auto rows = check["csv"][*csv_files.begin()];
    const std::uint64_t included = r["stats"]["included"].get<std::uint64_t>();
    EXPECT_EQ(rows, json::Value({included, 1}));

    auto earlier = h.call("read_earlier", {{"folder", folder.native()}});
    EXPECT_EQ(keys(earlier),
              (std::vector<std::string>{"folder", "export_id", "generated", "count", "last_number", "stamps",
                                        "next_stamp", "run"}));
    EXPECT_EQ(earlier["folder"], folder.native());
    const auto first_line = check["first_line"].get<std::string>();
    EXPECT_EQ(earlier["export_id"], first_line.substr(first_line.rfind(' ') + 1));
    EXPECT_EQ(earlier["count"], included);
    EXPECT_EQ(earlier["last_number"], included);
    EXPECT_TRUE(earlier["stamps"].is_null());

    h.fill_cache();
    auto twice = chosen;
    twice.insert(twice.end(), chosen.begin(), chosen.end());
    struct Case {
        std::string name;
        std::vector<std::int64_t> chats;
        std::uint64_t found;
    };
    const Case cases[] = {
        {"the exported chats", chosen, included},
        {"each of them twice: a message counts once", twice, included},
        {"a chat that was not exported", {other}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(h.call("earlier_overlap", {{"folder", folder.native()}, {"chatIds", c.chats}}),
                  json::Value({{"earlier_count", included}, {"found", c.found}}));
    }
    EXPECT_FALSE(h.state.message_cache.empty()) << "the overlap neither reads nor fills the cache";
}

// A supplement chain through the commands: a first run; a supplement of the same conversations
// has nothing new, and the preview and the export refuse it with the same sentence, writing
// nothing; with another conversation added, the supplement holds only its messages, numbered on
// from the highest number of the first run, and the preview counts what the export holds.
TEST(ExportCommands, ASupplementHoldsOnlyWhatIsNewNumberedOnFromItsExport) {
    Demo h;
    ASSERT_GE(h.ids.size(), 2u);
    const std::vector<std::int64_t> chosen(h.ids.begin(), h.ids.end() - 1);
    auto first = h.call("run_export", h.export_args(chosen, h.tmp / "first"));
    ASSERT_TRUE(first.is_object()) << first;
    const std::string earlier_folder = first["folder"].get<std::string>();
    auto earlier = h.call("read_earlier", {{"folder", earlier_folder}});
    ASSERT_TRUE(earlier.is_object()) << earlier;
    const std::uint64_t last = earlier["last_number"].get<std::uint64_t>();
    EXPECT_EQ(last, first["stats"]["included"].get<std::uint64_t>());

    const auto supplement = [&](std::vector<std::int64_t> chats, const fs::path& out) {
        auto args = h.export_args(std::move(chats), out);
        args["opts"]["compare_with"] = earlier_folder;
        args["opts"]["supplemental"] = true;
        return args;
    };
    const std::string nothing_new = "Nothing is new since export " + earlier["export_id"].get<std::string>() + " (" +
                                    earlier["generated"].get<std::string>() +
                                    "): every message these choices select is in it.";
    auto refused_args = supplement(chosen, h.tmp / "refused");
    auto preview = h.call("preview", {{"filter", refused_args["filter"]}, {"opts", refused_args["opts"]}});
    ASSERT_TRUE(preview.is_object()) << preview;
    EXPECT_EQ(preview["stats"]["included"], 0u);
    EXPECT_EQ(preview["refusal"], nothing_new);
    EXPECT_EQ(h.call("run_export", refused_args), "ERR " + nothing_new);
    EXPECT_FALSE(fs::exists(h.tmp / "refused"));

    auto args = supplement(h.ids, h.tmp / "second");
    preview = h.call("preview", {{"filter", args["filter"]}, {"opts", args["opts"]}});
    ASSERT_TRUE(preview.is_object()) << preview;
    EXPECT_TRUE(preview["refusal"].is_null());
    auto second = h.call("run_export", args);
    ASSERT_TRUE(second.is_object()) << second;
    const std::uint64_t added = second["stats"]["included"].get<std::uint64_t>();
    EXPECT_GT(added, 0u);
    EXPECT_EQ(preview["stats"]["included"], added);
    EXPECT_EQ(preview["messages"][0]["number"], last + 1);
    auto continued = h.call("read_earlier", {{"folder", second["folder"]}});
    EXPECT_EQ(continued["count"], added);
    EXPECT_EQ(continued["last_number"], last + added);
    const auto manifest = tk_core::files::read_file(fs::path(second["folder"].get<std::string>()) / "SHA256-MANIFEST.txt");
    ASSERT_TRUE(manifest);
    EXPECT_NE(manifest->find(fmt::format("Message numbers: #{:05} to #{:05}\n", last + 1, last + added)),
              std::string::npos)
        << *manifest;
}

// The message GUIDs an export folder's CSV holds.
std::set<std::string> guids_in(const json::Value& folder) {
    std::set<std::string> out;
    auto earlier = tk_core::exporting::compare::read_earlier(fs::path(folder.get<std::string>()));
    if (earlier)
        for (const auto& [guid, row] : earlier->rows) out.insert(guid);
    return out;
}

// A saved export is one series, read from its folders alone: a supplement of a supplement calls
// nothing new that an earlier export holds (and is refused when that is everything), one with
// something new holds only that, numbered on past the series; a supplement compared with an older
// run numbers on past every run it is told of; a folder the series needs that is gone is named
// and stops the export until it is back.
TEST(ExportCommands, ASavedExportIsOneSeries) {
    Demo h;
    ASSERT_GE(h.ids.size(), 2u);
    const std::vector<std::int64_t> chosen(h.ids.begin(), h.ids.end() - 1);
    int runs = 0;
    const auto run = [&](std::vector<std::int64_t> chats, const json::Value& compared, bool supplement,
                         std::vector<std::string> series = {}) {
        auto args = h.export_args(std::move(chats), h.tmp / ("run" + std::to_string(++runs)));
        if (!compared.is_null()) args["opts"]["compare_with"] = compared;
        args["opts"]["supplemental"] = supplement;
        args["opts"]["series"] = series;
        auto preview = h.call("preview", {{"filter", args["filter"]}, {"opts", args["opts"]}});
        auto done = h.call("run_export", args);
        return std::pair{preview, done};
    };
    const auto earlier = [&](const json::Value& r) { return h.call("read_earlier", {{"folder", r["folder"]}}); };

    const auto [p1, run1] = run(chosen, nullptr, false);
    ASSERT_TRUE(run1.is_object()) << run1;
    const auto [p2, run2] = run(h.ids, run1["folder"], true);
    ASSERT_TRUE(run2.is_object()) << run2;
    const auto e1 = earlier(run1), e2 = earlier(run2);
    ASSERT_TRUE(e2.is_object()) << e2;
    EXPECT_GT(e2["count"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(e2["last_number"], e1["last_number"].get<std::uint64_t>() + e2["count"].get<std::uint64_t>());
    // The supplement's record of what it continues is one of its listed, hashed files.
    const fs::path folder2 = run2["folder"].get<std::string>();
    auto check = outside_check(folder2);
    ASSERT_TRUE(check.is_object()) << check;
    EXPECT_TRUE(check["mismatch"].empty()) << check;
    EXPECT_TRUE(check["listed"].contains("EARLIER-EXPORTS.json")) << check;

    // Nothing new since the supplement: what run 1 holds is not new either, and the refusal says
    // which holds what.
    const auto in_it = e2["count"].get<std::uint64_t>(), in_run1 = e1["count"].get<std::uint64_t>();
    const std::string nothing_new = "Nothing is new since export " + e2["export_id"].get<std::string>() + " (" +
                                    e2["generated"].get<std::string>() + "): of the " + std::to_string(in_it + in_run1) +
                                    " messages these choices select, " + std::to_string(in_it) +
                                    (in_it == 1 ? " is" : " are") + " in it and " + std::to_string(in_run1) +
                                    " in an export it continues.";
    const auto [p3, refused] = run(h.ids, run2["folder"], true);
    EXPECT_EQ(p3["refusal"], nothing_new);
    EXPECT_EQ(refused, "ERR " + nothing_new);
    EXPECT_FALSE(fs::exists(h.tmp / "run3"));
    // A full export compared with the supplement marks nothing of the series as new.
    const auto [marked_preview, marked] = run(h.ids, run2["folder"], false);
    ASSERT_TRUE(marked.is_object()) << marked;
    EXPECT_EQ(marked["comparison"]["new"], 0u) << marked;
    for (const auto& m : marked_preview["messages"])
        for (const auto& note : m["notes"]) EXPECT_FALSE(note.get<std::string>().starts_with("New since")) << m;

    // Something new: only that, numbered on past the series.
    ASSERT_TRUE(h.call("demo_add", {{"key", "march"}}).is_object());
    std::vector<std::int64_t> all;
    // Kept in a local: a loop over the temporary's value() would outlive it.
    const auto chats = h.state.workspace->lock()->chats();
    ASSERT_TRUE(chats.has_value());
    for (const auto& c : *chats) all.push_back(c.id);
    const auto [p5, run5] = run(all, run2["folder"], true);
    ASSERT_TRUE(run5.is_object()) << run5 << p5["refusal"];
    const auto e5 = earlier(run5);
    EXPECT_EQ(p5["messages"][0]["number"], e2["last_number"].get<std::uint64_t>() + 1);
    EXPECT_EQ(e5["last_number"], e2["last_number"].get<std::uint64_t>() + e5["count"].get<std::uint64_t>());
    std::set<std::string> held = guids_in(run1["folder"]);
    held.merge(guids_in(run2["folder"]));
    for (const auto& guid : guids_in(run5["folder"])) EXPECT_FALSE(held.contains(guid)) << guid;

    // Compared with run 1 again, told of the other runs: what any of them holds is not new, so no
    // message of theirs gets a second number.
    const std::vector<std::string> series = {run2["folder"].get<std::string>(), marked["folder"].get<std::string>(),
                                             run5["folder"].get<std::string>()};
    const auto [p6, run6] = run(all, run1["folder"], true, series);
    const std::string none_new = "Nothing is new since export " + e1["export_id"].get<std::string>() + " (" +
                                 e1["generated"].get<std::string>() +
                                 ") or any other run of this saved export: every message these choices select is in "
                                 "one of them.";
    EXPECT_EQ(p6["refusal"], none_new);
    EXPECT_EQ(run6, "ERR " + none_new);
    // A run it is told of that is gone stops it too: its numbers could be given again.
    const std::string no_run = (h.tmp / "no such run").native();
    EXPECT_EQ(run(all, run1["folder"], true, {no_run}).second,
              "ERR A run of this saved export is not at " + no_run +
                  " any more. Without it the numbers and page stamps it gave can't be kept from being given again, so "
                  "nothing is exported: put that folder back, then try again.");

    // A full export of fewer conversations, compared with the last supplement, looks for what every
    // export of the series held: run 2's messages of the conversation left out are not found now.
    const auto [p8, fewer] = run(chosen, run5["folder"], false);
    ASSERT_TRUE(fewer.is_object()) << fewer;
    EXPECT_GE(fewer["comparison"]["gone"].get<std::uint64_t>(), e2["count"].get<std::uint64_t>()) << fewer;
    const fs::path fewer_folder = fewer["folder"].get<std::string>();
    const auto listed = tk_core::files::read_file(fewer_folder / (fewer_folder.filename().string() + " - comparison.csv"));
    ASSERT_TRUE(listed) << fewer;
    EXPECT_NE(listed->find("not found now," + e2["export_id"].get<std::string>() + ","), std::string::npos) << *listed;

    // A folder of the series moved beside the export that records it is found there; gone, it is
    // named, and nothing is exported until it is back.
    const fs::path folder1 = run1["folder"].get<std::string>();
    const fs::path beside = fs::path(run5["folder"].get<std::string>()).parent_path() / folder1.filename();
    fs::rename(folder1, beside);
    auto found = earlier(run5);
    EXPECT_EQ(found["count"], e5["count"]) << found;
    const fs::path moved = h.tmp / "moved";
    fs::rename(beside, moved);
    const std::string gone = "ERR Export " + e5["export_id"].get<std::string>() + " continues export " +
                             e1["export_id"].get<std::string>() + ", but it is not at " + folder1.native() +
                             " any more. Without it what is new can't be told, so nothing is exported: put that "
                             "folder back, then try again.";
    EXPECT_EQ(earlier(run5), gone);
    const auto [p7, run7] = run(all, run5["folder"], false);
    EXPECT_EQ(p7, gone);
    EXPECT_EQ(run7, gone);
    EXPECT_FALSE(fs::exists(h.tmp / ("run" + std::to_string(runs))));
    fs::rename(moved, folder1);
    EXPECT_EQ(earlier(run5), e5);
    // A record changed afterwards no longer says what the series is.
    ASSERT_FALSE(tk_core::fd::write_file(folder2 / "EARLIER-EXPORTS.json", R"({"continues": []})"));
    EXPECT_EQ(earlier(run2), "ERR The files in that folder do not match its manifest, so the export is unfinished or "
                             "was changed afterwards.");
}

// Page stamps of one series never repeat: the earlier export tells the stamp that continues its
// own, and a start that would stamp a page again as an export of the series did is refused, in
// the preview's checks and by the export, naming that export.
TEST(ExportCommands, PageStampsOfASeriesContinue) {
    Demo h;
    ASSERT_GE(h.ids.size(), 2u);
    const std::vector<std::int64_t> chosen(h.ids.begin(), h.ids.end() - 1);
    const auto stamped = [&](std::vector<std::int64_t> chats, const std::string& out, std::uint32_t start) {
        auto args = h.export_args(std::move(chats), h.tmp / out);
        args["opts"]["formats"] = {"pdf", "csv"};
        args["opts"]["bates_prefix"] = "TK";
        args["opts"]["bates_start"] = start;
        return args;
    };
    auto first = h.call("run_export", stamped(chosen, "first", 1));
    ASSERT_TRUE(first.is_object()) << first;
    const std::uint64_t pages = first["pages"].get<std::uint64_t>();
    auto earlier = h.call("read_earlier", {{"folder", first["folder"]}});
    EXPECT_EQ(earlier["stamps"], json::Value({"TK", pages}));
    EXPECT_EQ(earlier["next_stamp"], json::Value({"TK", pages + 1}));

    struct Case {
        std::string name;
        std::uint32_t start;
        bool refused;
    };
    const Case cases[] = {
        {"from the first stamp again", 1, true},
        {"from its last stamp", static_cast<std::uint32_t>(pages), true},
        {"from the stamp after its last", static_cast<std::uint32_t>(pages + 1), false},
    };
    const std::string clash = fmt::format(
        "Page stamps from TK{{:06}} would repeat those of export {} (TK000001 to TK{:06}). Start at {} or later, or use "
        "another prefix.",
        earlier["export_id"].get<std::string>(), pages, pages + 1);
    int runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = "supplement" + std::to_string(++runs);
        auto args = stamped(h.ids, out, c.start);
        args["opts"]["compare_with"] = first["folder"];
        args["opts"]["supplemental"] = true;
        auto preview = h.call("preview", {{"filter", args["filter"]}, {"opts", args["opts"]}});
        auto r = h.call("run_export", args);
        if (c.refused) {
            const std::string sentence = fmt::format(fmt::runtime(clash), c.start);
            EXPECT_EQ(preview["refusal"], sentence);
            EXPECT_EQ(r, "ERR " + sentence);
            EXPECT_FALSE(fs::exists(h.tmp / out));
            continue;
        }
        EXPECT_TRUE(preview["refusal"].is_null()) << preview["refusal"];
        ASSERT_TRUE(r.is_object()) << r;
        auto next = h.call("read_earlier", {{"folder", r["folder"]}});
        EXPECT_EQ(next["next_stamp"], json::Value({"TK", pages + r["pages"].get<std::uint64_t>() + 1}));
    }
}

TEST(ExportCommands, ExitAndTheGuardedCommandsWaitForARunningExport) {
    Demo h;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool first = true;
    h.events.hook = [&](std::string_view name, const json::Value&) {
        if (name != "export-progress" || !first) return;
        first = false;
        entered.set_value();
        released.wait();
    };
    testing::Answer exported;
    h.dispatcher.invoke("run_export", h.export_args(h.ids, h.tmp / "exports"), exported.reply());
    entered.get_future().wait();

    EXPECT_EQ(h.call("lock_now"), "ERR Wait for the pull or export in progress to finish.");
    auto exit = std::async(std::launch::async, [&] { on_exit(h.state, h.desktop); });
    EXPECT_EQ(exit.wait_for(200ms), std::future_status::timeout) << "exit went on while the export held the workspace";
    release.set_value();
    auto text = exported.get();
    EXPECT_TRUE(text.starts_with(R"({"files":)")) << text;
    exit.get();
    EXPECT_TRUE(h.state.workspace->lock()->empty());
    EXPECT_EQ(RUNNING.load(), 0u);
}

// An export past reading its messages keeps its sources open but no command waiting: what only
// reads answers, the changes the user asks for refuse, and the export ends whole.
TEST(ExportCommands, AnExportMidwayKeepsNoCommandWaiting) {
    Demo h;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool first = true;
    h.events.hook = [&](std::string_view name, const json::Value& payload) {
        if (name != "export-progress" || payload[0] == "Reading messages" || !first) return;
        first = false;
        entered.set_value();
        released.wait();
    };
    testing::Answer exported;
    h.dispatcher.invoke("run_export", h.export_args(h.ids, h.tmp / "exports"), exported.reply());
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

    const json::Value busy = "ERR " + std::string(busy_sentence);
    struct Case {
        std::string_view command;
        json::Value args;
        std::optional<json::Value> refusal;  // none: answers with its value
    };
    const Case cases[] = {
        {"app_info", json::Value::object(), {}},
        {"people", json::Value::object(), {}},
        {"data_stats", json::Value::object(), {}},
        {"read_messages", {{"chatIds", h.ids}, {"ask", json::Value::object()}}, {}},
        {"remove_source", {{"index", 0}}, busy},
        {"set_owner", {{"deviceKey", "iphone:X"}, {"owner", nullptr}}, busy},
        {"demo_add", {{"key", "today"}}, busy},
        {"demo_exit", json::Value::object(), busy},
        {"delete_pull", {{"id", "p1"}}, busy},
        {"delete_backup", {{"path", (h.desktop.root / "Backups" / "x").native()}}, busy},
    };
    // Each call is made from a thread of its own, so that one that waits shows as unanswered
    // instead of hanging the test; the threads are joined once the export is let go.
    std::vector<std::future<void>> callers;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command));
        auto answer = std::make_shared<testing::Answer>();
        callers.push_back(std::async(std::launch::async, [&h, &c, answer] {
            h.dispatcher.invoke(c.command, c.args, answer->reply());
        }));
        if (answer->future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "waited for the export";
            continue;
        }
        const std::string text = answer->get();
        if (c.refusal) {
            EXPECT_EQ("ERR " + text.substr(text.starts_with("error: ") ? 7 : 0), *c.refusal);
        } else {
            EXPECT_FALSE(text.starts_with("error: ")) << text;
        }
    }
    release.set_value();
    for (auto& caller : callers) caller.get();
    const std::string text = exported.get();
    EXPECT_TRUE(text.starts_with(R"({"files":)")) << text;
    EXPECT_FALSE(h.state.workspace->lock()->empty()) << "the refused changes closed nothing";
    EXPECT_EQ(RUNNING.load(), 0u);
}

// An export never goes into the application folder, where it would lie among the store's own
// folders (under the mount point of a locked store it kept the store from ever opening): refused
// with a sentence before anything is written, however the folder is named.
TEST(ExportCommands, ATargetInsideTheApplicationFolderIsRefused) {
    Demo h;
    const fs::path app = h.desktop.root;
    fs::create_directories(app / "Backups");
    fs::create_directory_symlink(app, h.tmp / "shortcut");
    std::vector<fs::path> targets = {
        app, app / "Unlocked", app / "Backups" / "new", h.tmp / "shortcut" / "Exports",
        h.tmp / "elsewhere" / ".." / "com.larkspire.threadkeep" / "Exports",
    };
    // A bind mount reaches the folder by a path that no text comparison sees.
    const fs::path bound = h.tmp / "bound";
    fs::create_directory(bound);
    BindMount bind(app, bound);
    if (bind.error.empty()) {
        for (const fs::path& t : {bound, bound / "Exports", bound / "Unlocked", bound / "Backups" / "new"})
            targets.push_back(t);
    }
    // So does a bind mount of a folder inside it, whose own device and inode are not the folder's.
    const fs::path bound_inside = h.tmp / "bound backups";
    fs::create_directory(bound_inside);
    BindMount bind_inside(app / "Backups", bound_inside);
    if (bind_inside.error.empty()) {
        for (const fs::path& t : {bound_inside, bound_inside / "new"}) targets.push_back(t);
    }
    auto entries = [&app] {
        std::set<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(app)) out.insert(e.path());
        return out;
    };
    const auto before = entries();
    for (const auto& target : targets) {
        SCOPED_TRACE(target.string());
        EXPECT_EQ(h.call("run_export", h.export_args(h.ids, target)),
                  "ERR " + target.string() + " is inside Threadkeep's own folder. Choose a folder outside " +
                      app.string() + ".");
    }
    EXPECT_TRUE(h.progress_events().empty());
    EXPECT_EQ(entries(), before) << "nothing written into the application folder";
    EXPECT_FALSE(fs::exists(app / "Unlocked"));
    EXPECT_FALSE(fs::exists(app / "Exports"));
    EXPECT_TRUE(fs::is_empty(app / "Backups"));
    // A folder beside it whose name only starts the same is the user's own.
    auto beside = h.call("run_export", h.export_args(h.ids, h.tmp / "com.larkspire.threadkeep exports"));
    EXPECT_TRUE(beside.is_object()) << beside;
    if (!bind.error.empty()) GTEST_SKIP() << "no bind mount here (" << bind.error << "): its cases did not run";
}

}  // namespace
}  // namespace threadkeep
