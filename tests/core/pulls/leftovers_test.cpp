/*
 * Checks which unfinished files the store's sweep removes, and that a half-made copy stays out of
 * the list of copies. A temporary carries the id of the process that made it, and the sweep takes
 * it when that process is gone. The first test builds a store with names from dead and living
 * processes, sweeps it once and compares what is left.
 */
#include "pulls/leftovers.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "macpull/record.hpp"
#include "processes.hpp"
#include "pulls/macpull_copy.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Leftovers, OnlyTheTemporariesOfDeadProcessesGo) {
    tk_test::TempDir tmp;
    const fs::path root = tmp / "store";
    const std::string dead = std::to_string(tk_test::dead_pid());
    // The parent process is a live one other than this test.
    const std::string live = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    struct Case {
        std::string path;  // below the store root; a trailing "/" makes a folder
        bool removed;
    };
    // A name is not enough by itself: the place and the kind of entry must fit too. So notes.tmp
    // stays because it has no process id, and a dead process's name under Vault/objects stays
    // because it is not a temporary there.
    const Case cases[] = {
        {"MacPulls/.pulling-" + dead + "-1765960000000/", true},
        {"MacPulls/.pulling-1765960000000/", true},  // named before the process id was in it
        {"MacPulls/.pulling-" + live + "-1765960000000/", false},
        {"MacPulls/.pulling-" + self + "-1765960000000/", false},
        {"MacPulls/.pulling-" + dead + "-1", false},  // a file, not a copy's folder
        {"Vault/tmp/" + dead + "-3-0123abcd.z", true},
        {"Vault/tmp/" + live + "-3-0123abcd.z", false},
        {"owners.json." + dead + "-0-1f2e.tmp", true},
        {"merges.json." + live + "-0-1f2e.tmp", false},
        {"notes.tmp", false},
        {"owners.json", false},
        {"MacPulls/shared-files.json." + dead + "-2-ff.tmp", true},
        {"MacPulls/changes/log.json." + dead + "-0-a.tmp", true},
        {"MacPulls/2026-01-01-000000-000/pull-counts.json." + dead + "-0-a.tmp", true},
        {"MacPulls/2026-01-01-000000-000/chat.db", false},
        {"Vault/changes/log.json." + dead + "-0-a.tmp", true},
        {"Vault/objects/ab/" + dead + "-0-x", false},
    };
    for (const auto& c : cases) {
        if (c.path.ends_with('/')) {
            fs::create_directories(root / c.path);
            // The record makes the folder non-empty, so removal has to be recursive, and it shows
            // that a finished record does not protect a folder from the sweep.
            tmp.write("store/" + c.path + "mac-pull.json", "{}");
        } else {
            tmp.write("store/" + c.path, "x");
        }
    }
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", root / "MacPulls" / (".pulling-" + dead + "-2"));

    tk_core::leftovers::sweep_store(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // symlink_status looks at the entry itself and does not follow a link.
        EXPECT_EQ(fs::exists(fs::symlink_status(root / c.path)), !c.removed);
    }
    EXPECT_TRUE(fs::is_symlink(root / "MacPulls" / (".pulling-" + dead + "-2")));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere"));
}

TEST(Leftovers, ACopyBeingMadeIsNeverListed) {
    tk_test::TempDir tmp;
    const fs::path root = tmp / "MacPulls";
    // Killed after its record was written, before the rename that names it.
    tk_core::macpull::MacPull pull;
    // This is 2023-11-14 22:13:20 UTC, the time in the finished copy's folder name below.
    pull.pulled_at = *tk_core::time::UtcTime::from_unix(1'700'000'000);
    pull.has_messages = true;
    tmp.write("MacPulls/.pulling-" + std::to_string(::getppid()) + "-1700000000000/mac-pull.json",
              tk_core::macpull::record_text(pull));
    tmp.write("MacPulls/2023-11-14-221320-000/mac-pull.json", tk_core::macpull::record_text(pull));
    const auto listed = tk_core::macpull::list(root);
    // Both folders hold the same record, so the unfinished one can be told apart only by its name.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].dir.filename(), "2023-11-14-221320-000");
}

}  // namespace
