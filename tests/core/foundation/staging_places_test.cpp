#include "foundation/staging_places.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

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

}  // namespace
