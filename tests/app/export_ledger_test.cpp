// A saved export's runs through the export commands, as the page drives them: every export of it,
// in every mode and whatever run it is compared with, is told of all its runs and answers to them.
// Checked from the export folders alone (CSV, manifest, record, and the PDF's text by pdftotext):
// no message carries two numbers among supplements, a supplement numbers past every earlier run,
// no page stamp is printed twice, and each cover counts what its CSV holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "command_harness.hpp"
#include "platform/process.hpp"

namespace threadkeep::ledger_walk {
namespace {

namespace fs = std::filesystem;

// One run of the saved export, as the page keeps it, and where its folder is now.
struct Run {
    // Also the source of what the tests expect: stamp_prefix, first_stamp, last_stamp, last_number
    // and export_id are read from here, and it still answers when the folder has gone.
    json::Value record;  // run_export's `run`
    // The path the commands are told. It differs from `now` between move_away and found_again or
    // move_back, which is how a test sends a path that no longer holds the run.
    fs::path folder;     // where it was written
    fs::path now;        // where it is now (moved away, or back)
    bool supplement = false;
    bool forgotten = false;
    // Indices into SavedExport::runs, all lower than this run's own. A run forgotten later stays
    // in the list, because the supplement was made while it still counted.
    std::vector<std::size_t> guarded;  // runs not forgotten when it was made
};

// What one export is asked.
struct Try {
    std::string prefix{};  // empty: no page stamps
    std::uint32_t start = 1;
    int compare = -1;  // the run compared with; -1: none
    bool supplement = false;
    bool all_chats = true;
    bool old_form = false;  // the other runs as folder strings, as pages before the run records sent them
    std::vector<std::string> formats = {"pdf", "csv"};
};

// Both answers as they came: an object on success, or a string starting with "ERR " when the
// command refused.
struct Tried {
    json::Value preview;
    json::Value reply;
};

// Reads a number that may be null, such as last_stamp of a run without page stamps, as 0.
std::uint64_t number_of(const json::Value& v) { return v.is_null() ? 0 : v.get<std::uint64_t>(); }

// Plays the page's part: it remembers the runs in the order they were made and sends them with
// each command. A run is known by its index in `runs`, so entries are appended and not removed or
// reordered.
struct SavedExport : testing::Harness {
    std::vector<Run> runs;
    int exports = 0;

    // EXPECT and not ASSERT, since a fatal gtest assertion returns from its function and can't be
    // used in a constructor.
    SavedExport() { EXPECT_TRUE(call("demo_start").is_object()); }
    ~SavedExport() { call("demo_exit"); }

    // With `all` false the last chat is left out, unless it is the only one, so a later export of
    // all chats has messages the first run lacks.
    std::vector<std::int64_t> chats(bool all) {
        const auto list = state.workspace->lock()->chats();
        std::vector<std::int64_t> ids;
        for (const auto& c : list.value()) ids.push_back(c.id);
        if (!all && ids.size() > 1) ids.pop_back();
        return ids;
    }

    // Every run but the one compared with, as the page sends them.
    json::Value series(int compared, bool old_form) const {
        json::Value out = json::Value::array();
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // With compared at -1 no index matches, so every run is sent.
            if (static_cast<int>(i) == compared) continue;
            // The old form is the bare path: neither the record nor the forgotten mark reaches the
            // command.
            if (old_form) {
                out.push_back(runs[i].folder.native());
                continue;
            }
            json::Value r = runs[i].record;
            // The path the page knows is sent, not `now`, so a moved run goes out with its stale
            // path until found_again.
            r["folder"] = runs[i].folder.native();
            r["forgotten"] = runs[i].forgotten;
            out.push_back(std::move(r));
        }
        return out;
    }

    json::Value args(const Try& t, const fs::path& out) {
        json::Value opts = {{"formats", t.formats}, {"order", "timeline"}, {"supplemental", t.supplement},
                            {"series", series(t.compare, t.old_form)}};
        // Without a prefix both stamp options are left out, and `start` has no effect.
        if (!t.prefix.empty()) {
            opts["bates_prefix"] = t.prefix;
            opts["bates_start"] = t.start;
        }
        if (t.compare >= 0) opts["compare_with"] = runs[static_cast<std::size_t>(t.compare)].folder.native();
        return {{"filter", {{"chat_ids", chats(t.all_chats)}}}, {"opts", std::move(opts)}, {"outDir", out.native()}};
    }

    // The preview, then the export; a finished one becomes a run. A refused one writes nothing.
    Tried attempt(const Try& t) {
        // The count goes up for refused exports too, so no attempt shares an output folder with an
        // earlier one.
        const fs::path out = tmp / ("export" + std::to_string(++exports));
        auto a = args(t, out);
        // Braces evaluate their items from left to right, so the preview is asked before the
        // export has written anything. Both get the same filter and options, which lets tests
        // compare the two answers.
        Tried done{call("preview", {{"filter", a["filter"]}, {"opts", a["opts"]}}), call("run_export", a)};
        if (!done.reply.is_object()) {
            EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << done.reply;
            return done;
        }
        // The folder is taken from the reply and not from `out`, so later steps use the path the
        // command says it wrote to.
        Run r{done.reply["run"], done.reply["folder"].get<std::string>(), done.reply["folder"].get<std::string>(),
              t.supplement, false, {}};
        // Collected before the push_back, so a run never guards against itself.
        for (std::size_t i = 0; i < runs.size(); ++i)
            if (!runs[i].forgotten) r.guarded.push_back(i);
        runs.push_back(std::move(r));
        return done;
    }

    // Changes `now` alone, so the commands go on being told the old path. The run's index names
    // its place in the attic, so two runs can't collide there. For a run already found again in
    // the attic, the rename is onto itself and does nothing.
    void move_away(std::size_t i) {
        runs[i].now = tmp / "attic" / std::to_string(i);
        fs::create_directories(runs[i].now.parent_path());
        fs::rename(runs[i].folder, runs[i].now);
    }
    // The page found the run's folder where it is now.
    void found_again(std::size_t i) { runs[i].folder = runs[i].now; }
    // Needs the old path to be free: renaming onto a folder that holds files fails and throws.
    void move_back(std::size_t i) {
        fs::rename(runs[i].now, runs[i].folder);
        runs[i].now = runs[i].folder;
    }

    // 1 + the highest last stamp the runs recorded with that prefix, compared trimmed and case-folded.
    std::uint64_t next_stamp(const std::string& prefix) const {
        // Forgotten and moved runs count too, since their stamps are already on paper. If "CASE01"
        // ended at 12 and "case01 " at 20, both prefixes get 21; a prefix no run has used gets 1.
        std::uint64_t last = 0;
        for (const auto& r : runs)
            if (!r.record["stamp_prefix"].is_null() && fold(r.record["stamp_prefix"].get<std::string>()) == fold(prefix))
                last = std::max(last, r.record["last_stamp"].get<std::uint64_t>());
        return last + 1;
    }

    // For a string of spaces alone the first erase empties it, then npos + 1 wraps to 0 and the
    // second erase has nothing to remove. The lambda takes unsigned char because std::tolower is
    // undefined for negative values.
    static std::string fold(std::string s) {
        s.erase(0, s.find_first_not_of(' '));
        s.erase(s.find_last_not_of(' ') + 1);
        std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    }
};

// Python's csv and json modules and pdftotext over each folder: the CSV's numbers and GUIDs, the
// run record, the stamp printed on each page (as the record says it should be), the cover's count
// and the whole text of the PDF.
json::Value read_folders(const std::vector<fs::path>& folders) {
    // pdftotext ends each page with a form feed, so the last piece of the split is dropped. Page i
    // must carry first_stamp + i in six digits: from 7, the third page of "CASE01" needs
    // CASE01000009. Stamps are compared as joined text, because a prefix ending in a digit can run
    // into the number: "P" with 1000001 reads the same as "P1" with 000001. Runs of whitespace in
    // the text become one space, so a sentence is found even where the PDF breaks its lines.
    static const std::string script = R"(
import csv, json, os, re, subprocess, sys
out = []
for folder in sys.argv[1:]:
    names = os.listdir(folder)
    r = {"rows": [], "record": None, "stamps": [], "cover_included": None, "text": ""}
    name = next(n for n in names if n.endswith(".csv") and not n.endswith(" - comparison.csv"))
    with open(os.path.join(folder, name), newline="", encoding="utf-8-sig") as f:
        r["rows"] = [[int(row["number"]), row["message_guid"]] for row in csv.DictReader(f, strict=True)]
    if "EXPORT-RUN.json" in names:
        r["record"] = json.load(open(os.path.join(folder, "EXPORT-RUN.json"), encoding="utf-8"))
    pdf = next((n for n in names if n.endswith(".pdf")), None)
    if pdf:
        text = subprocess.run(["/usr/bin/pdftotext", os.path.join(folder, pdf), "-"], capture_output=True,
                              check=True).stdout.decode("utf-8")
        pages = text.split("\f")[:-1]
        m = re.search(r"([\d,]+) messages? included", pages[0])
        r["cover_included"] = int(m.group(1).replace(",", "")) if m else None
        r["text"] = " ".join(text.split())
        rec = r["record"]
        for i, page in enumerate(pages):
            if rec is None or rec["stamp_prefix"] is None:
                break
            n = rec["first_stamp"] + i
            printed = "%s%06d" % (rec["stamp_prefix"], n)
            # On paper: the prefix trimmed and in lower case, then the number.
            r["stamps"].append(("%s%06d" % (rec["stamp_prefix"].strip().lower(), n)) if printed in page
                               else "missing " + printed)
    out.append(r)
print(json.dumps(out))
)";
    // Failures come back as a JSON string in place of the array, so a caller that asserts is_array
    // prints the reason.
    auto python = tk_core::platform::find_tool({"/usr/bin/python3"});
    if (!python) return "no python3";
    // After -c, Python's sys.argv[0] is "-c" itself, so the folders begin at sys.argv[1], where
    // the script reads them.
    std::vector<std::string> args = {"-c", script};
    for (const auto& f : folders) args.push_back(f.native());
    auto run = tk_core::platform::run_tool(*python, args);
    if (!run || !run->ok()) return "python failed: " + (run ? run->err : run.error().message());
    return json::Value::parse(run->out);
}

// The rules, from the folders alone.
void check_folders(const SavedExport& s) {
    std::vector<fs::path> folders;
    // Read from where the folders really are, so moved and forgotten runs are checked too. Every
    // run's folder must still exist: a test that deletes one can't call this.
    for (const auto& r : s.runs) folders.push_back(r.now);
    // Results come in the order of the folders, so read[i] belongs to runs[i].
    const json::Value read = read_folders(folders);
    ASSERT_TRUE(read.is_array()) << read;
    // One map for all runs, so a stamp repeated within a run is caught as well as one shared by
    // two.
    std::map<std::string, std::size_t> stamped;  // stamp on paper -> run
    // The sets are ordered: begin() is a run's lowest number and rbegin() its highest.
    std::vector<std::set<std::uint64_t>> numbers(s.runs.size());
    std::vector<std::set<std::string>> guids(s.runs.size());
    for (std::size_t i = 0; i < s.runs.size(); ++i) {
        SCOPED_TRACE(fmt::format("run {} at {}", i, s.runs[i].now.native()));
        const auto& f = read[i];
        for (const auto& row : f["rows"]) {
            EXPECT_TRUE(numbers[i].insert(row[0].get<std::uint64_t>()).second) << "number twice: " << row;
            EXPECT_TRUE(guids[i].insert(row[1].get<std::string>()).second) << "message twice: " << row;
        }
        // The count is null if there is no PDF or its first page lacks the sentence, and the
        // comparison then fails. So each export checked here must include both a PDF and a CSV.
        EXPECT_EQ(f["cover_included"], f["rows"].size()) << "the cover counts what the CSV holds";
        // The script gives a null record for a folder without EXPORT-RUN.json, so the file is
        // compared just for runs with page stamps.
        if (!s.runs[i].record["stamp_prefix"].is_null()) {
            EXPECT_EQ(f["record"], s.runs[i].record);
        }
        for (const auto& stamp : f["stamps"]) {
            // emplace keeps an entry that is already there, so on a repeat `at` points to the run
            // that printed the stamp first.
            const auto [at, fresh] = stamped.emplace(stamp.get<std::string>(), i);
            EXPECT_TRUE(fresh) << stamp << " printed by run " << at->second << " too";
            EXPECT_FALSE(stamp.get<std::string>().starts_with("missing")) << stamp;
        }
    }
    for (std::size_t i = 0; i < s.runs.size(); ++i) {
        // A supplement with no rows has no first number to check, and reading begin() of an empty
        // set is undefined.
        if (!s.runs[i].supplement || numbers[i].empty()) continue;
        SCOPED_TRACE(fmt::format("supplement run {}", i));
        // Every earlier run counts here, forgotten or not and whichever was compared. After runs
        // ending at 40 and 55 the supplement must begin at 56, even if the second was forgotten.
        std::uint64_t before = 0;
        for (std::size_t q = 0; q < i; ++q)
            if (!numbers[q].empty()) before = std::max(before, *numbers[q].rbegin());
        EXPECT_EQ(*numbers[i].begin(), before + 1) << "numbers on past every earlier run";
        // Messages follow a looser rule than numbers: they may repeat those of a run that was
        // already forgotten, so `guarded` is used and not every earlier run.
        for (const std::size_t q : s.runs[i].guarded)
            for (const auto& guid : guids[i]) EXPECT_FALSE(guids[q].contains(guid)) << guid << " is in run " << q;
        // The wording speaks of other runs, so it is asked for when at least two unforgotten runs
        // existed as the supplement was made.
        if (s.runs[i].guarded.size() > 1) {
            EXPECT_NE(read[i]["text"].get<std::string>().find("or any other run of this saved export"), std::string::npos);
        }
    }
}

// One seeded walk: exports in each mode compared with any run, prefixes ending in a digit or
// differing only in case and spaces, typed starts, runs moved away and back, forgotten, a source
// added.
void walk(std::uint32_t seed, int steps) {
    // The seed and step in the trace are what is needed to repeat a failing walk.
    SCOPED_TRACE(fmt::format("seed {}", seed));
    SavedExport s;
    // The standard fixes what mt19937 yields but not how uniform_int_distribution uses it, so a
    // seed may walk differently under another standard library.
    std::mt19937 rng(seed);
    // Gives 0 to n - 1, and n must not be 0. Each call advances the generator, so adding, removing
    // or reordering picks changes every seed's walk from there on.
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const std::vector<std::string> prefixes = {"", "CASE01", "case01 ", "SMITH01", "P1", "2024-0", "TK"};
    bool added = false;
    for (int step = 0; step < steps; ++step) {
        // The other actions pick an existing run, so the walk exports until one has succeeded.
        // After that 0 to 5 export, and 6, 7, 8 and 9 move away, bring back or find, forget, and
        // add the source.
        const std::size_t what = s.runs.empty() ? 0 : pick(10);
        SCOPED_TRACE(fmt::format("step {} ({})", step, what));
        if (what < 6) {
            Try t;
            t.prefix = prefixes[pick(prefixes.size())];
            // The first run leaves a conversation out, so that later supplements have something new.
            t.all_chats = !s.runs.empty() && pick(3) != 0;
            t.old_form = pick(5) == 0;
            // 0 compares with nothing, 1 is a full export compared with a run, 2 a supplement to
            // it. The compared run may be one that was moved or forgotten.
            const std::size_t mode = s.runs.empty() ? 0 : pick(3);
            if (mode > 0) t.compare = static_cast<int>(pick(s.runs.size()));
            t.supplement = mode == 2;
            // Taken before the attempt, because a successful export adds a run and moves the free
            // stamp on.
            const std::uint64_t free = s.next_stamp(t.prefix);
            const std::size_t start = pick(3);
            // Mixes a start likely to clash (1), one that can't (the first free stamp) and a
            // random one from 1 to 60. Refusals are therefore expected, and the checks below apply
            // to whichever answers are objects.
            t.start = static_cast<std::uint32_t>(start == 0 ? 1 : start == 1 ? free : 1 + pick(60));
            const auto done = s.attempt(t);
            if (!t.prefix.empty() && done.preview.is_object()) {
                EXPECT_EQ(done.preview["next_stamp"], free) << "the first stamp free of every run";
            }
            if (done.reply.is_object() && !t.prefix.empty()) {
                // Case and spaces are ignored when stamps are compared, but the record must keep
                // them: "case01 " stays "case01 ".
                EXPECT_EQ(done.reply["run"]["stamp_prefix"], t.prefix) << "kept as typed, apart from the numbers";
            }
        } else if (what == 6) {
            const std::size_t i = pick(s.runs.size());
            if (s.runs[i].now == s.runs[i].folder) s.move_away(i);
        } else if (what == 7) {
            const std::size_t i = pick(s.runs.size());
            // A run that is where the page thinks it is has nothing to undo, so the step passes
            // without effect.
            if (s.runs[i].now == s.runs[i].folder) continue;
            if (pick(2) == 0) s.move_back(i);
            else s.found_again(i);
        } else if (what == 8) {
            s.runs[pick(s.runs.size())].forgotten = true;
        } else if (!added) {
            // The source goes in at most once a walk; later draws of 9 do nothing. If adding it
            // fails, ASSERT leaves the walk before the folders are checked.
            added = true;
            ASSERT_TRUE(s.call("demo_add", {{"key", "march"}}).is_object());
        }
    }
    // Checked once at the end, so each run is held against all the others, including those moved
    // or forgotten along the way.
    check_folders(s);
}

// A long walk: TK_LEDGER_WALK=N runs N seeds (from TK_LEDGER_SEED, default 1); CI runs three.
TEST(ExportLedger, SeededWalksKeepEveryNumberAndStampOnce) {
    const char* count = std::getenv("TK_LEDGER_WALK");
    const char* first = std::getenv("TK_LEDGER_SEED");
    const auto seeds = static_cast<std::uint32_t>(count ? std::strtoul(count, nullptr, 10) : 3);
    const auto from = static_cast<std::uint32_t>(first ? std::strtoul(first, nullptr, 10) : 1);
    // A count of 50 from seed 10 walks seeds 10 to 59, each ten steps long on its own SavedExport.
    for (std::uint32_t seed = from; seed < from + seeds; ++seed) walk(seed, 10);
}

// Reproductions of what leaked past the guards when only the compared run was known: each case
// makes the runs, changes what the case says, then tries one export, whose reply is checked.
TEST(ExportLedger, EveryExportAnswersToEveryRun) {
    using Check = std::function<void(SavedExport&, const Tried&)>;
    // `last` is tried exactly as written, while the starts in `runs` are raised when needed so
    // that the setup itself doesn't clash. `change` may be empty.
    struct Case {
        std::string name;
        std::vector<Try> runs;
        std::function<void(SavedExport&)> change;
        Try last;
        Check check;
    };
    // The run's last stamp, or 0 without stamps. It equals the page count just for a run stamped
    // from 1.
    const auto pages = [](const SavedExport& s, std::size_t i) { return number_of(s.runs[i].record["last_stamp"]); };
    const auto id = [](const SavedExport& s, std::size_t i) { return s.runs[i].record["export_id"].get<std::string>(); };
    // The refusal of stamps from `prefix`+`start` that repeat run i's, and the start it advises.
    const auto clash = [&](const std::string& prefix, std::uint64_t start, std::size_t i, std::uint64_t advice) -> Check {
        // Captures by copy, since the returned check outlives this call and its parameters. An
        // advice of 0 stands for the stamp after run i's last, which is right when no other run
        // with the prefix goes higher.
        return [=](SavedExport& s, const Tried& t) {
            const auto& r = s.runs[i].record;
            const std::string theirs = r["stamp_prefix"].get<std::string>();
            const std::string sentence = fmt::format(
                "Page stamps from {}{:06} would repeat those of export {} ({}{:06} to {}{:06}). Start at {} or later, "
                "or use another prefix.",
                prefix, start, id(s, i), theirs, number_of(r["first_stamp"]), theirs, number_of(r["last_stamp"]),
                advice ? advice : pages(s, i) + 1);
            // The same sentence comes two ways: the export fails with it after "ERR ", while the
            // preview still succeeds and carries it bare in stamp_clash.
            EXPECT_EQ(t.reply, "ERR " + sentence);
            EXPECT_EQ(t.preview["stamp_clash"], sentence);
        };
    };
    std::vector<Case> cases;
    for (const std::string prefix : {"CASE01", "SMITH01", "P1", "2024-0"}) {
        // Being a supplement to run 0 excuses nothing: its message numbers go on, but stamps from
        // 1 would repeat run 0's first page.
        cases.push_back({"a supplement stamped again from 1 with the prefix " + prefix,
                         {{.prefix = prefix, .all_chats = false}},
                         {},
                         {.prefix = prefix, .compare = 0, .supplement = true},
                         clash(prefix, 1, 0, 0)});
    }
    // The refusal quotes each prefix as typed, so the new stamp reads " q 000002" and run 0's
    // begin with Q. Starting at 2 clashes just because run 0 has a second page.
    cases.push_back({"a prefix that differs only in case and spaces",
                     {{.prefix = "Q"}},
                     {},
                     {.prefix = " q ", .start = 2},
                     clash(" q ", 2, 0, 0)});
    // No compare_with is sent, so run 0 is known to the command through `series` alone.
    cases.push_back({"not compared with any run", {{.prefix = "TK"}}, {}, {.prefix = "TK"}, clash("TK", 1, 0, 0)});
    cases.push_back({"a run whose folder is gone, known by its record",
                     {{.prefix = "TK"}},
                     [](SavedExport& s) { s.move_away(0); },
                     {.prefix = "tk"},
                     clash("tk", 1, 0, 0)});
    // If run 0 ended at 12 and run 1 at 511, stamp 2 clashes with run 0, yet the advice must be
    // 512: 13 would be free now but could run into 500 later.
    cases.push_back({"the advice is past every run of the prefix, not the one that clashes",
                     {{.prefix = "TK"}, {.prefix = "TK", .start = 500}, {.prefix = "XY"}},
                     {},
                     {.prefix = "TK", .start = 2},
                     [&](SavedExport& s, const Tried& t) {
                         clash("TK", 2, 0, pages(s, 1) + 1)(s, t);
                         EXPECT_EQ(t.preview["next_stamp"], pages(s, 1) + 1);
                     }});
    // Stamps 1 and 2 are free and the third page would repeat run 0's first stamp, 3. `refusal`
    // stays null, as the clash has its own field in the preview.
    cases.push_back({"a clash past the first page is named before the export",
                     {{.prefix = "TK", .start = 3}},
                     {},
                     {.prefix = "TK", .start = 1},
                     [&](SavedExport& s, const Tried& t) {
                         EXPECT_TRUE(t.preview["refusal"].is_null()) << t.preview["refusal"];
                         clash("TK", 1, 0, 0)(s, t);
                     }});
    // Run 1 is not the compared run, yet its messages must be left out too. The refusal names the
    // path the page knows, not the attic.
    cases.push_back({"a supplement whose run does not read is refused, not turned into a full export",
                     {{.all_chats = false}, {.all_chats = true}},
                     [](SavedExport& s) { s.move_away(1); },
                     {.compare = 0, .supplement = true},
                     [&](SavedExport& s, const Tried& t) {
                         EXPECT_EQ(t.reply, fmt::format("ERR Run {} of this saved export is not at {} any more. A "
                                                        "supplement leaves out every message the runs of this saved "
                                                        "export hold, so without it nothing is exported: find its "
                                                        "folder, or forget that run to let its messages be exported "
                                                        "again under new numbers.",
                                                        id(s, 1), s.runs[1].folder.native()));
                     }});
    // Run 1 must be moved first, or the copy would go into its own folder. The path then reads
    // well but holds run 0's export. Starting at 900 keeps clear of run 0's stamps, so the refusal
    // comes from the mismatch, and it applies although this is not a supplement.
    cases.push_back({"a run whose folder now holds another export",
                     {{.prefix = "TK", .all_chats = false}, {.all_chats = true}},
                     [](SavedExport& s) {
                         s.move_away(1);
                         fs::copy(s.runs[0].folder, s.runs[1].folder, fs::copy_options::recursive);
                     },
                     {.prefix = "TK", .start = 900},
                     [&](SavedExport& s, const Tried& t) {
                         EXPECT_EQ(t.reply, fmt::format("ERR Run {} of this saved export was at {}, which now holds "
                                                        "export {}. Without it the numbers and page stamps it gave "
                                                        "can't be kept from being given again, so nothing is exported: "
                                                        "put that folder back, then try again.",
                                                        id(s, 1), s.runs[1].folder.native(), id(s, 0)));
                     }});
    // The added source gives the supplement something that neither run holds. Its first number
    // must follow run 1's last, although run 0 is the one compared.
    cases.push_back({"a supplement compared with an older run leaves out what the later runs hold",
                     {{.all_chats = false}, {.compare = 0, .all_chats = true}},
                     [](SavedExport& s) { ASSERT_TRUE(s.call("demo_add", {{"key", "march"}}).is_object()); },
                     {.compare = 0, .supplement = true, .formats = {"pdf", "csv", "txt"}},
                     [](SavedExport& s, const Tried& t) {
                         ASSERT_TRUE(t.reply.is_object()) << t.reply;
                         check_folders(s);
                         EXPECT_EQ(t.preview["messages"][0]["number"], number_of(s.runs[1].record["last_number"]) + 1);
                     }});
    // The same move as in the refused supplement above, but forgetting the run lifts the refusal.
    // No source is added, so what is included can only be messages that run 1 held.
    cases.push_back({"a forgotten run's messages may come again, under numbers past it",
                     {{.all_chats = false}, {.all_chats = true}},
                     [](SavedExport& s) {
                         s.move_away(1);
                         s.runs[1].forgotten = true;
                     },
                     {.compare = 0, .supplement = true},
                     [](SavedExport& s, const Tried& t) {
                         ASSERT_TRUE(t.reply.is_object()) << t.reply;
                         EXPECT_GT(t.reply["stats"]["included"].get<std::uint64_t>(), 0u);
                         check_folders(s);
                     }});
    cases.push_back({"a forgotten run that the compared run continues may be gone",
                     {{.all_chats = false}, {.compare = 0, .supplement = true}},
                     [](SavedExport& s) {
                         s.move_away(0);
                         s.runs[0].forgotten = true;
                     },
                     {.compare = 1, .supplement = true},
                     [](SavedExport& s, const Tried& t) {
                         ASSERT_TRUE(t.reply.is_object()) << t.reply;
                         check_folders(s);
                     }});
    // Compared but not a supplement, so it holds old messages as well and numbers them afresh, and
    // the PDF has to say so.
    cases.push_back({"a full export with what's new marked says its numbers are its own",
                     {{.all_chats = false}, {.compare = 0, .supplement = true}},
                     {},
                     {.compare = 0},
                     [](SavedExport& s, const Tried& t) {
                         ASSERT_TRUE(t.reply.is_object()) << t.reply;
                         const auto read = read_folders({s.runs.back().folder});
                         EXPECT_NE(read[0]["text"].get<std::string>().find(
                                       "The numbers in this export are its own, from #00001; they are not the numbers "
                                       "that export " + s.runs[0].record["export_id"].get<std::string>() +
                                       " or the other runs gave its messages."),
                                   std::string::npos)
                             << read[0]["text"];
                     }});
    // Run 1 was made while run 0 was at its old path. The page's series tells the new one, and
    // that has to be enough to follow run 1 back to run 0.
    cases.push_back({"an export the compared run continues, moved on its own and found again by the page",
                     {{.all_chats = false}, {.compare = 0, .supplement = true}},
                     [](SavedExport& s) {
                         ASSERT_TRUE(s.call("demo_add", {{"key", "march"}}).is_object());
                         s.move_away(0);
                         s.found_again(0);
                     },
                     {.compare = 1, .supplement = true},
                     [](SavedExport& s, const Tried& t) {
                         ASSERT_TRUE(t.reply.is_object()) << t.reply;
                         check_folders(s);
                         // Run 1 is read with the series, which says where run 0 is now. Run 2 is
                         // read below without it, so it must lead to the moved folder by its own
                         // record.
                         const auto read = s.call("read_earlier", {{"folder", s.runs[1].folder.native()},
                                                                   {"series", s.series(1, false)}});
                         EXPECT_TRUE(read.is_object()) << read;
                         // The new run's record names the folder where that export is now.
                         const auto last = s.call("read_earlier", {{"folder", s.runs[2].folder.native()}});
                         EXPECT_TRUE(last.is_object()) << last;
                     }});
    cases.push_back({"a preview told before a run's folder went is not told again after",
                     {{.all_chats = false}, {.all_chats = true}},
                     [](SavedExport& s) {
                         ASSERT_TRUE(s.call("demo_add", {{"key", "march"}}).is_object());
                         // The same options as `last`, so the later preview asks the same question
                         // again and an answer kept from this one would show. The output folder is
                         // not used, as a preview takes just the filter and options.
                         auto a = s.args({.compare = 0, .supplement = true}, s.tmp / "unused");
                         const auto ready = s.call("preview", {{"filter", a["filter"]}, {"opts", a["opts"]}});
                         ASSERT_TRUE(ready.is_object()) << ready;
                         EXPECT_TRUE(ready["refusal"].is_null()) << ready["refusal"];
                         // Deleted for good, so `now` leads nowhere either and check_folders can't
                         // be used in this case.
                         fs::remove_all(s.runs[1].folder);
                     },
                     {.compare = 0, .supplement = true},
                     [&](SavedExport& s, const Tried& t) {
                         EXPECT_TRUE(t.reply.is_string()) << t.reply;
                         // The preview must fail with the very error the export gives, not return
                         // the object it gave before the folder went.
                         EXPECT_EQ(t.preview, t.reply);
                         const auto gone = s.call("read_earlier", {{"folder", s.runs[1].folder.native()}});
                         EXPECT_EQ(gone, "ERR There is no folder at " + s.runs[1].folder.native() +
                                             " any more: it was moved, renamed or deleted.");
                     }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh demo, so run indices begin at 0 and no stamps carry over.
        SavedExport s;
        for (const auto& r : c.runs) {
            Try t = r;
            // Raises a setup start to the first free stamp, so two runs that both say 1 don't
            // clash, while 500 stays 500 if the earlier run ended below it.
            if (!t.prefix.empty()) t.start = static_cast<std::uint32_t>(std::max<std::uint64_t>(t.start, s.next_stamp(t.prefix)));
            ASSERT_TRUE(s.attempt(t).reply.is_object());
        }
        // Calling an empty std::function throws, and several cases have no change to make.
        if (c.change) c.change(s);
        // The attempt finishes before the check's body runs, so after a success the new run is
        // already the last in s.runs.
        c.check(s, s.attempt(c.last));
    }
}

// read_earlier tells the run's own record, kept apart from the stamps' text, and the first stamp
// free over the runs the page names as well as the folder's own series.
TEST(ExportLedger, ReadEarlierAnswersTheRunAndTheFirstFreeStampOfEveryRun) {
    SavedExport s;
    ASSERT_TRUE(s.attempt({.prefix = "CASE01"}).reply.is_object());
    // Continues the first run's stamps under the other spelling, so the two runs share one
    // sequence.
    ASSERT_TRUE(s.attempt({.prefix = "case01", .start = static_cast<std::uint32_t>(s.next_stamp("CASE01"))})
                    .reply.is_object());
    const std::uint64_t free = s.next_stamp("CASE01");
    // With no series sent, the second run is unknown here: the free stamp is just past run 0,
    // although the second run has already used it.
    auto alone = s.call("read_earlier", {{"folder", s.runs[0].folder.native()}});
    ASSERT_TRUE(alone.is_object()) << alone;
    EXPECT_EQ(alone["run"], s.runs[0].record);
    EXPECT_EQ(alone["stamps"], json::Value({"CASE01", s.runs[0].record["last_stamp"]}));
    EXPECT_EQ(alone["next_stamp"], json::Value({"CASE01", s.runs[0].record["last_stamp"].get<std::uint64_t>() + 1}));
    // Once the other run is told, the free stamp moves past both, and the prefix is still spelled
    // as run 0 has it.
    auto told = s.call("read_earlier", {{"folder", s.runs[0].folder.native()}, {"series", s.series(0, false)}});
    EXPECT_EQ(told["next_stamp"], json::Value({"CASE01", free}));
    // A prefix given in the call replaces the run's own. No run used P1, so its first free stamp
    // is 1.
    auto other = s.call("read_earlier",
                        {{"folder", s.runs[0].folder.native()}, {"series", s.series(0, true)}, {"prefix", "P1"}});
    EXPECT_EQ(other["next_stamp"], json::Value({"P1", 1}));
    // An entry that is not an absolute path fails the whole call, and is not just skipped.
    const auto bad = s.call("read_earlier", {{"folder", s.runs[0].folder.native()}, {"series", {"relative"}}});
    EXPECT_TRUE(bad.get<std::string>().starts_with("ERR invalid args `series` for command `read_earlier`: ")) << bad;
}

}  // namespace
}  // namespace threadkeep::ledger_walk
