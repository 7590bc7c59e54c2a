#include "foundation/staging_places.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/folder_rename.hpp"
#include "platform/platform.hpp"
#include "processes.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace staging = tk_core::staging;

TEST(StagingRecord, IsWrittenBeforeThePlaceAndGoesWithTheObject) {
    tk_test::TempDir tmp;
    const fs::path records = tmp / "app" / "Staging";
    const fs::path place = tmp / "chosen" / ".tk-export-1-0-host";
    {
        auto record = staging::Record::make(records, place);
        ASSERT_TRUE(record) << record.error().message();
        ASSERT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 1);
        const fs::path file = fs::directory_iterator(records)->path();
        EXPECT_EQ(tk_test::read_text(file), place.string() + "\n");
        // A living writer's place is never swept.
        fs::create_directories(place);
        EXPECT_EQ(staging::sweep(records), 0u);
        EXPECT_TRUE(fs::exists(file));
        staging::Record moved = std::move(*record);
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_TRUE(fs::is_empty(records));
    EXPECT_TRUE(fs::exists(place));
    EXPECT_TRUE(staging::Record::make({}, place)) << "no folder: nothing recorded";
    EXPECT_TRUE(fs::is_empty(records));
}

TEST(StagingRecord, TheSweepRemovesOnlyTheNamedPlacesOfEndedWriters) {
    tk_test::TempDir tmp;
    const fs::path records = tmp / "Staging";
    const fs::path chosen = tmp / "chosen";
    const std::string dead = std::to_string(tk_test::dead_pid());
    fs::create_directories(chosen / "mine");
    tmp.write("chosen/mine/keep.txt", "the user's own");
    struct Case {
        const char* what;
        std::string record;  // the record's name
        fs::path place;      // what it names
        bool file;           // a file rather than a folder
        bool removed;
    };
    const std::string own = std::to_string(tk_core::platform::current_pid());
    const Case cases[] = {
        {"an export's staging folder", "staging-" + dead + "-0",
         chosen / (".tk-export-" + dead + "-0-host"), false, true},
        {"an update's download", "staging-" + dead + "-1", chosen / (".download-" + dead),
         true, true},
        {"an update's unpacked archive", "staging-" + dead + "-2",
         chosen / (".partial-" + dead), false, true},
        {"a place of another process's id", "staging-" + dead + "-3",
         chosen / ".tk-export-77-0-host", false, false},
        {"a folder of the user's", "staging-" + dead + "-4", chosen / "mine", false, false},
        {"a name that climbs out", "staging-" + dead + "-5",
         chosen / (".partial-" + dead) / ".." / "mine", false, false},
        {"a record of this process", "staging-" + own + "-0", chosen / (".partial-" + own), false, false},
    };
    for (const auto& c : cases) {
        fs::create_directories(records);
        std::string text = c.place.string() + "\n";
        tmp.write("Staging/" + c.record, text);
        if (c.file) tmp.write(fs::relative(c.place, tmp.path()).string(), "archive");
        else fs::create_directories(c.place / "inside");
    }
    const auto removed = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.removed; });
    EXPECT_EQ(staging::sweep(records), static_cast<std::uint64_t>(removed));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fs::exists(c.place.lexically_normal()), !c.removed);
        // Every record of an ended writer goes, whether or not its place could be removed.
        EXPECT_EQ(fs::exists(records / c.record), c.record.starts_with("staging-" + own));
    }
    EXPECT_EQ(tk_test::read_text(chosen / "mine" / "keep.txt"), "the user's own");
}

// Where a disk has no rename-without-replacing, the export's final name is first claimed with an
// empty folder and the finished folder renamed onto it. The claim is recorded and its record goes
// once the rename is done; a writer killed in between leaves an empty folder under the export's
// name, which the sweep removes, while a claim that already holds the finished folder stays.
TEST(StagingRecord, AClaimedNameIsSweptOnlyWhileEmpty) {
    tk_test::TempDir tmp;
    const fs::path records = tmp / "Staging";
    const fs::path chosen = tmp / "chosen";
    tmp.write("chosen/.tk-export-1-0-host/chat.csv", "rows");
    tk_core::folder_rename::set_no_replace_hook([](const fs::path&, const fs::path&) { return std::optional<int>(EINVAL); });
    auto renamed = staging::rename_no_replace(chosen / ".tk-export-1-0-host", chosen / "Export", records);
    tk_core::folder_rename::set_no_replace_hook({});
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(tk_test::read_text(chosen / "Export" / "chat.csv"), "rows");
    EXPECT_TRUE(fs::is_empty(records));

    struct Case {
        const char* what;
        const char* name;
        bool filled;  // the finished folder was renamed onto the claim before the kill
        bool removed;
    };
    const Case cases[] = {
        {"killed between the claim and the rename", "Export (2)", false, true},
        {"killed after the rename", "Export (3)", true, false},
    };
    for (const auto& c : cases) {
        const fs::path place = chosen / c.name;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto record = staging::Record::claim(records, place);
            if (record && ::mkdir(place.c_str(), 0700) == 0) {
                if (c.filled) tmp.write(fs::relative(place / "chat.csv", tmp.path()).string(), "rows");
                ::kill(::getpid(), SIGKILL);
            }
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.what;
    }
    // A living writer's claim is never swept, empty or not.
    const fs::path living = chosen / "Export (4)";
    auto own = staging::Record::claim(records, living);
    ASSERT_TRUE(own) << own.error().message();
    fs::create_directory(living);

    EXPECT_EQ(staging::sweep(records), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fs::exists(chosen / c.name), !c.removed);
    }
    EXPECT_EQ(tk_test::read_text(chosen / "Export (3)" / "chat.csv"), "rows");
    EXPECT_TRUE(fs::exists(living));
    EXPECT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 1);
}

}  // namespace
