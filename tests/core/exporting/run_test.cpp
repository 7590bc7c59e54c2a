/*
 * Runs whole exports into a temporary folder and checks what is left on disk: the files and their
 * manifest, the folder's name, the reported progress, and the absence of remains after a failure
 * or a kill. The fixture supplies one conversation of three messages, and run_with turns options
 * into a job, exports it to "out" and collects the progress. Tests change the store or plant files
 * in the way before they start the run. Results are confirmed from outside as well, with sha256sum
 * over the manifest's list and by reading the finished folder back as an earlier export.
 */
#include "exporting/run.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/files.hpp"
#include "common/folder_rename.hpp"
#include "denied_files.hpp"
#include "exporting/compare.hpp"
#include "exporting/csv_records.hpp"
#include "foundation/staging_places.hpp"
#include "export_fixture.hpp"
#include "platform/process.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

namespace tk_core::exporting {
namespace {

namespace fs = std::filesystem;
using tk_test::utc;

// googletest builds a new fixture for each test, so folder, store and progress start fresh. Within
// one test, progress keeps growing over repeated calls of run_with.
struct RunFixture : ::testing::Test {
    tk_test::TempDir dir;
    tk_test::FakeStore store;
    std::vector<std::pair<std::string, float>> progress;

    void SetUp() override {
        store.chat_list = {tk_test::chat(1, "Anna Smith")};
        // The database lies in src, which makes src the source's folder: pictures in it may be
        // copied, while outside.jpg, one level up, must be refused.
        library::Source src = library::ChatDbFile{dir / "src/chat.db"};
        store.snapshot_list.resize(1);
        store.snapshot_list[0].source = src;
        store.snapshot_list[0].label = "chat.db (Mac)";
        // The size fits the "abc" written below, but the digest is filler. Finding it in the
        // manifest shows that the hash recorded with the snapshot is printed, not one computed
        // during the export.
        store.snapshot_list[0].files = {{"chat.db", 3, std::string(64, 'f')}};
        dir.write("src/chat.db", "abc");
        dir.write("src/a.jpg", "picture");
        dir.write("src/denied.jpg", "secret");
        dir.write("outside.jpg", "outside");
        for (int i = 1; i <= 3; ++i) {
            auto m = tk_test::message("g" + std::to_string(i), 1, utc(2024, 3, 1, 8, static_cast<unsigned>(i)), "SMS",
                                      "text " + std::to_string(i));
            store.messages.push_back(m);
        }
        // Bound after the loop, because push_back may move the vector's elements and leave an
        // earlier reference dangling.
        auto& m = store.messages[0];
        // One attachment for each outcome: copied under a cleaned name, file gone, reading denied,
        // file outside the source's folder, and already known to be missing.
        m.attachments = {tk_test::attachment("a/b:c.jpg", (dir / "src/a.jpg").string()),
                         tk_test::attachment("gone.jpg", (dir / "src/gone.jpg").string()),
                         tk_test::attachment("denied.jpg", (dir / "src/denied.jpg").string()),
                         tk_test::attachment("out.jpg", (dir / "outside.jpg").string()),
                         tk_test::attachment("missing.jpg", std::nullopt, model::AttachmentState::missing)};
    }

    std::expected<ExportResult, RunError> run_with(ExportOptions o) {
        auto job = tk_test::job_of(store, std::move(o));
        return run(job, dir / "out", [&](std::string_view phase, float f) { progress.emplace_back(phase, f); });
    }
};

TEST_F(RunFixture, WritesFilesAndAManifestOutsideToolsConfirm) {
    ExportOptions o;
    o.formats = {"txt", "csv"};
    o.copy_attachments = true;
    o.time_mode = TimeMode::utc;
    // Held in a named variable so that it lasts through the run; a temporary would be gone before
    // the attachment is read.
    tk_test::DeniedFiles denied(dir / "src/denied.jpg");
    auto r = run_with(o);
    ASSERT_TRUE(r) << r.error().message();

    const fs::path folder = r->folder;
    const std::string stem = folder.filename().string();
    EXPECT_TRUE(stem.starts_with("Messages - Anna Smith - ")) << stem;
    // Of the five attachments one is copied; with the text and CSV files that makes three. The
    // manifest is not among the listed files.
    ASSERT_EQ(r->files.size(), 3u);
    // Message number, then the attachment's place within the message, then its name with slash and
    // colon replaced by underscores.
    EXPECT_EQ(r->files[0].path, (folder / "Attachments/00001-1-a_b_c.jpg").string());
    EXPECT_EQ(r->files[1].path, (folder / (stem + ".txt")).string());
    EXPECT_EQ(r->files[2].path, (folder / (stem + ".csv")).string());
    EXPECT_EQ(files::read_file(r->files[0].path).value(), "picture");
    EXPECT_FALSE(r->pages);
    EXPECT_EQ(r->stats.included, 3u);
    // The full sequence is compared, so a phase that is added, renamed or moved in run needs a
    // change here too.
    EXPECT_EQ(progress, (std::vector<std::pair<std::string, float>>{
                            {"Copying attachments", 0.05f}, {"Writing text", 0.3f}, {"Writing CSV", 0.2f},
                            {"Hashing files", 0.97f}, {"Done", 1.0f}}));

    const std::string manifest = files::read_file(folder / "SHA256-MANIFEST.txt").value();
    EXPECT_TRUE(manifest.starts_with("Threadkeep 0.1.0 export "));
    EXPECT_NE(manifest.find("\nMessages included: 3\nMessage numbers: #00001 to #00003\nContent SHA-256 (see integrity "
                            "page): " + r->content_sha256 + "\n\nSource database files, hashed when the app opened each "
                            "copy:\n  " + std::string(64, 'f') + "  chat.db  (3 bytes, hashed when the app opened this copy, "),
              std::string::npos)
        << manifest;
    // A failed attachment does not fail the export; the manifest records it with its reason. The
    // second number is the place among all of the message's attachments, so 2, 3 and 4 keep their
    // numbers although only 1 was copied.
    EXPECT_NE(manifest.find("Attachment not copied: 00001-2-gone.jpg (No such file or directory)\n"), std::string::npos);
    EXPECT_NE(manifest.find("Attachment not copied: 00001-3-denied.jpg (Permission denied)\n"), std::string::npos);
    EXPECT_NE(manifest.find("Attachment not copied: 00001-4-out.jpg (the file lies outside its source's folder)\n"),
              std::string::npos);

    // sha256sum checks every listed file (made absolute: the tool runs elsewhere).
    std::string check_lines;
    std::string_view rest = std::string_view(manifest).substr(manifest.find("<file>):\n") + 9);
    while (rest.starts_with("  ")) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(2, end - 2);
        check_lines += std::string(line.substr(0, 64)) + "  " + (folder / line.substr(66)).string() + "\n";
        rest.remove_prefix(end + 1);
    }
    // Makes sure the loop above found every file; a list cut short would otherwise still check
    // out.
    EXPECT_EQ(std::count(check_lines.begin(), check_lines.end(), '\n'), 3);
    const std::string check = dir.write("check.txt", check_lines).string();
    auto tool = platform::run_tool("/usr/bin/sha256sum", std::vector<std::string>{"--strict", "-c", check}, {});
    ASSERT_TRUE(tool);
    EXPECT_TRUE(tool->ok()) << tool->out << tool->err;

    // The content hash recomputed from the CSV, and the CSV read back as an earlier export.
    std::string lines;
    bool header = true;
    ASSERT_TRUE(csv::read_file(folder / (stem + ".csv"), [&](std::vector<std::string>& f) {
        // exchange returns true for the first row only, which skips the header.
        if (std::exchange(header, false)) return;
        std::string att = f[13];
        // The CSV sets " | " between attachment names, the hashed text a bare "|".
        for (auto p = att.find(" | "); p != std::string::npos; p = att.find(" | ")) att.replace(p, 3, "|");
        // The hashed text has one line per message: number, time, sender, text and attachments,
        // separated by tabs. A sent message has "me" as its sender in place of the CSV's sender
        // column. Any change to the CSV's columns shifts these indexes.
        lines += f[0] + "\t" + f[3] + "\t" + (f[4] == "sent" ? "me" : f[6]) + "\t" + f[8] + "\t" + att + "\n";
    }));
    EXPECT_EQ(hashing::sha256_hex(lines), r->content_sha256);
    auto earlier = compare::read_earlier(folder);
    ASSERT_TRUE(earlier) << earlier.error().message();
    EXPECT_EQ(earlier->count, 3u);
    EXPECT_EQ(earlier->last_number, 3u);
    EXPECT_EQ(earlier->export_id.size(), 8u);
    EXPECT_EQ(earlier->rows.at("g1").text, "text 1");
}

// Also on file systems without a rename that refuses to replace (NFS, sshfs and ntfs-3g answer EINVAL).
TEST_F(RunFixture, FoldersAreNeverReused) {
    struct Case {
        const char* name;
        std::optional<int> no_replace_answer;
    };
    const Case cases[] = {{"rename without replacing", std::nullopt}, {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}};
    ExportOptions o;
    o.formats = {"csv"};
    auto job = tk_test::job_of(store, o);
    // The name is needed before the run, to occupy it; since all cases use one job, it is the same
    // in each, and each case therefore exports into a folder of its own.
    const std::string stem = job.file_stem();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No answer leaves the real rename in place; an error number stands in for a file system
        // that does not support it.
        folder_rename::set_no_replace_hook([&](const fs::path&, const fs::path&) { return c.no_replace_answer; });
        const std::string in_out = std::string("out/") + c.name + "/" + stem;
        const fs::path out = dir / "out" / c.name;
        // An empty folder is what a plain rename would replace.
        fs::create_directories(dir / in_out);
        // The plain name, " (2)" and " (3)" are now taken, the last by a file and not a folder, so
        // the export must end up as " (4)".
        dir.write(in_out + " (2)/kept.txt", "kept");
        dir.write(in_out + " (3)", "a file");
        auto r = run(job, out, {});
        // Cleared before the first ASSERT, which would leave the test at once and let the hook
        // affect later ones.
        folder_rename::set_no_replace_hook({});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->folder, (out / (stem + " (4)")).string());
        EXPECT_TRUE(fs::exists(out / (stem + " (4)") / (stem + ".csv")));
        EXPECT_TRUE(fs::is_empty(out / stem));
        EXPECT_EQ(tk_test::read_text(out / (stem + " (2)") / "kept.txt"), "kept");
        EXPECT_EQ(tk_test::read_text(out / (stem + " (3)")), "a file");
        // Three planted entries and the new export: no staging folder may remain beside them.
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 4);
    }
}

TEST_F(RunFixture, FailuresLeaveNoExportBehind) {
    struct Case {
        std::vector<std::string> formats;
        std::string error;
    };
    // Format names are matched by case, and a valid one ahead of the unknown one must not lead to
    // a partial export.
    const Case cases[] = {
        {{"csv", "PDF"}, "Unknown format PDF"},
        {{"pdf", "PDF"}, "Unknown format PDF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ExportOptions o;
        o.formats = c.formats;
        auto r = run_with(o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        // Both are accepted: refused before the folder was made, or after it with nothing left
        // inside.
        EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
    }
}

TEST_F(RunFixture, AnExportKilledAtAnyPhaseLeavesNoFolderThatReadsBack) {
    ExportOptions o;
    o.formats = {"txt", "csv"};
    o.copy_attachments = true;
    const auto job = tk_test::job_of(store, o);
    const fs::path records = dir / "records";
    bool finished = false;
    // Each round kills the export one report later, until a run gets through. Going by the five
    // reports listed in the first test, rounds 0 to 4 are killed and round 5 finishes.
    for (int kill_at = 0; !finished; ++kill_at) {
        SCOPED_TRACE(kill_at);
        // Stops the loop if the child fails for another reason, since exit code 1 does not count
        // as finished either.
        ASSERT_LT(kill_at, 20);
        const fs::path out = dir / fmt::format("out{}", kill_at);
        const pid_t child = ::fork();
        // The child must leave through _exit on every path, or it would go on to run the remaining
        // tests. _exit also skips destructors, so the export gets no chance to tidy up, as in a
        // real kill.
        if (child == 0) {
            int calls = 0;
            auto r = run(job, out, [&](std::string_view, float) {
                if (calls++ == kill_at) ::_exit(9);
            }, records);
            ::_exit(r ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;

        std::vector<fs::path> visible;
        // The iterator throws if the folder does not exist, so this also relies on run having made
        // it before its first report.
        for (const auto& e : fs::directory_iterator(out))
            if (!e.path().filename().string().starts_with(".")) visible.push_back(e.path());
        // Only a whole export carries the name, killed before it or at its last report.
        ASSERT_LE(visible.size(), 1u);
        if (finished) {
            EXPECT_EQ(visible.size(), 1u);
        }
        for (const auto& folder : visible) {
            EXPECT_TRUE(fs::exists(folder / "SHA256-MANIFEST.txt"));
            auto earlier = compare::read_earlier(folder);
            ASSERT_TRUE(earlier) << earlier.error().message();
            EXPECT_EQ(earlier->count, 3u);
        }
        // The staging folder, with its plaintext, was recorded before it was made: start-up's
        // sweep removes it without waiting for the next export into that folder.
        staging::sweep(records);
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_FALSE(e.path().filename().string().starts_with(".tk-export-")) << e.path();
        // The sweep must clear the record as well as the folder it points to, or records would
        // pile up.
        EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records));
    }
}

TEST_F(RunFixture, AnExportSweepsOnlyTheHiddenFoldersOfDeadExportsOnThisComputer) {
    // Zeroed and passed one byte short, so the name stays terminated even if gethostname cuts it
    // off.
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::string host = name;
    // The parent process serves as the live one, since it is running for as long as it waits for
    // this test.
    const std::string dead = std::to_string(tk_test::dead_pid()), live = std::to_string(::getppid()),
                      self = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool folder;
        bool removed;
    };
    // The name is process id, counter and computer. The first row meets every condition; the
    // others break one each: owner alive, owner this very process, another computer, a file
    // instead of a folder, a counter that is no number, parts absent, no leading dot.
    const Case cases[] = {
        {".tk-export-" + dead + "-0-" + host, true, true},
        {".tk-export-" + live + "-0-" + host, true, false},  // another export still running
        {".tk-export-" + self + "-3-" + host, true, false},
        {".tk-export-" + dead + "-0-other-computer", true, false},  // its id means nothing here
        {".tk-export-" + dead + "-1-" + host, false, false},
        {".tk-export-" + dead + "-x-" + host, true, false},
        {".tk-export-" + dead, true, false},
        {"tk-export-" + dead + "-0-" + host, true, false},
    };
    const fs::path out = dir / "out";
    for (const auto& c : cases) {
        if (c.folder) {
            dir.write("out/" + c.name + "/Chat.csv", "cut short");
        } else {
            dir.write("out/" + c.name, "a file");
        }
    }
    // The name fits a dead export, but it is a link. The sweep must neither remove it nor follow
    // it into src, which holds the source database.
    fs::create_directory_symlink(dir / "src", out / (".tk-export-" + dead + "-2-" + host));

    // The sweep is part of an export into the same folder, so an ordinary run sets it off.
    ExportOptions o;
    o.formats = {"csv"};
    auto r = run_with(o);
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(out / c.name), !c.removed);
    }
    EXPECT_TRUE(fs::is_symlink(out / (".tk-export-" + dead + "-2-" + host)));
    EXPECT_TRUE(fs::exists(dir / "src" / "chat.db"));
}

TEST_F(RunFixture, PdfAmongTheFormatsGivesPagesAndTheirStamps) {
    ExportOptions o;
    o.formats = {"txt", "pdf"};
    o.bates_prefix = "ABC";
    auto r = run_with(o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->pages);
    // The stamps' prefix and numbers kept apart in a record of their own, listed with its hash.
    ASSERT_EQ(r->files.size(), 3u);
    EXPECT_TRUE(r->files[0].path.ends_with(".txt"));
    EXPECT_TRUE(r->files[1].path.ends_with(".pdf"));
    EXPECT_TRUE(r->files[2].path.ends_with("/EXPORT-RUN.json"));
    const std::string manifest = files::read_file(fs::path(r->folder) / "SHA256-MANIFEST.txt").value();
    // With 12 pages the line reads ABC000001 to ABC000012: stamps start at 1 and there is one for
    // each page.
    EXPECT_NE(manifest.find(fmt::format("Page stamps: ABC000001 to ABC{:06}\n", *r->pages)), std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("  " + r->files[2].sha256 + "  EXPORT-RUN.json\n"), std::string::npos) << manifest;
    // The file on disk must read back to the same record that the result carries in memory.
    EXPECT_EQ(ledger::read_record(files::read_file(r->files[2].path).value()), r->run);
    EXPECT_EQ(r->run.stamp_prefix, "ABC");
    EXPECT_EQ(r->run.first_stamp, 1u);
    EXPECT_EQ(r->run.last_stamp, *r->pages);
    // The PDF's own phases come through unchanged, mapped into 0.35 to 0.95.
    auto at = std::find_if(progress.begin(), progress.end(), [](const auto& p) { return p.first == "Laying out pages"; });
    ASSERT_NE(at, progress.end());
    EXPECT_FLOAT_EQ(at->second, 0.35f);
    at = std::find_if(progress.begin(), progress.end(), [](const auto& p) { return p.first == "Embedding fonts and images"; });
    ASSERT_NE(at, progress.end());
    // The writer's own 0.85 becomes 0.35 + 0.6 * 0.85 = 0.86 in the whole export.
    EXPECT_FLOAT_EQ(at->second, 0.35f + 0.6f * 0.85f);
}

// An export of nothing still succeeds and leaves a folder with its manifest, whose number range is
// then 0 to 0. The stamp prefix has no effect without a PDF, as there are no pages to stamp.
TEST_F(RunFixture, EmptyFormatsAndPageStamps) {
    ExportOptions o;
    o.formats = {};
    o.bates_prefix = "ABC";
    store.messages.clear();
    auto r = run_with(o);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->files.empty());
    const std::string manifest = files::read_file(fs::path(r->folder) / "SHA256-MANIFEST.txt").value();
    EXPECT_NE(manifest.find("Message numbers: #00000 to #00000\n"), std::string::npos);
    EXPECT_EQ(manifest.find("Page stamps"), std::string::npos);
    // The list's heading is the end of the manifest, which shows that no file is listed under it.
    EXPECT_TRUE(manifest.ends_with("Exported files (verify with: sha256sum <file>):\n"));
}

}  // namespace
}  // namespace tk_core::exporting
