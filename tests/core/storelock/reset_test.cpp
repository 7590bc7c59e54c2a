/*
 * Builds small application folders in temporary directories and checks what reset::stored counts
 * in them and what reset::erase agrees to remove. The helpers supply the input: one writes a file
 * along with its parent folders, the other makes a change log that changelog::save puts on disk.
 * The counting test takes one folder through two states, open and then locked, so its second half
 * depends on the files left by the first.
 */
#include "storelock/reset.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/changelog.hpp"
#include "pulls/macpull_copy.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace reset = tk_core::reset;
namespace changelog = tk_core::changelog;

// An output stream does not create missing folders, so the parents come first. Binary mode writes
// the text byte for byte, which keeps file sizes equal to the string lengths.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Makes a log with the given number of removed messages. The id is derived from newer_at and kind,
// so newer_at must be set before it; second moves that time, with 1 giving 1'700'000'001'000 ms.
changelog::ChangeLog log_with(int removed, int second) {
    changelog::ChangeLog log;
    log.kind = "messages";
    log.device_key = "mac:this";
    log.older_at = *tk_core::time::UtcTime::from_unix_millis(1'700'000'000'000);
    log.newer_at = *tk_core::time::UtcTime::from_unix_millis(1'700'000'000'000 + second * 1000);
    log.id = changelog::log_id(log.newer_at, log.kind);
    // Added messages stay out of logged_messages: logs with 3 and 4 removed ones total 7, whatever
    // this number is.
    log.added = 5;
    for (int i = 0; i < removed; ++i) {
        changelog::LoggedMessage m;
        m.guid = "g" + std::to_string(i);
        m.service = "iMessage";
        log.removed.push_back(m);
    }
    return log;
}

TEST(Reset, FreshFolderCountsNothing) {
    tk_test::TempDir tmp;
    fs::path base = tmp / "com.larkspire.threadkeep";
    fs::create_directories(base);
    EXPECT_EQ(reset::stored(base), reset::Stored{});
    // Pins the key names and their order as well as the zeros, so renaming or reordering a field
    // fails here.
    EXPECT_EQ(tk_core::json::dump(reset::to_json(reset::stored(base))),
              R"({"mac_pulls":0,"saved_iphone_pulls":0,"iphone_copies":0,"change_logs":0,"logged_messages":0,)"
              R"("owners":0,"merges":0,"saved_exports":0,"protected":false,"bytes":0,"found_while_locked":[]})");
}

TEST(Reset, CountsEveryKindOfStoredThingAndEachFileOnce) {
    tk_test::TempDir tmp;
    fs::path base = tmp / "com.larkspire.threadkeep";
    tk_core::macpull::MacPull m;
    m.pulled_at = *tk_core::time::UtcTime::from_unix_millis(1'700'000'000'000);
    // The folder name is the pull time in UTC: 1'700'000'000 s is 2023-11-14 22:13:20, followed by
    // the milliseconds.
    write(base / "MacPulls/2023-11-14-221320-000/mac-pull.json", tk_core::macpull::record_text(m));
    write(base / "MacPulls/not-a-pull/file", "x");
    ASSERT_TRUE(changelog::save(base / "MacPulls/changes", log_with(3, 1)));
    ASSERT_TRUE(changelog::save(base / "Vault/changes", log_with(4, 2)));
    write(base / "Vault/pulls/a.json", "{}");
    write(base / "Vault/pulls/b.JSON", "{}");
    // Of these three files one counts, so the extension has to be .json in lower case.
    write(base / "Vault/pulls/c.txt", "{}");
    fs::create_directories(base / "Backups/one");
    fs::create_directories(base / "Backups/two");
    // Copies are counted by folder; a loose file beside them adds nothing to the two.
    write(base / "Backups/file", "x");
    write(base / "owners.json", R"({"by_device": {"a": {"mine": true, "name": "Me"}, "b": {"mine": false, "name": "Bo"}}})");
    // One pair, one dismissed entry and one nickname make up the three merges expected below.
    write(base / "merges.json", R"({"pairs": [["a", "b"]], "dismissed": ["c~d"], "nicknames": {"e": "Ed"}})");
    write(base / "exports.json", R"({"items": [1, 2]})");
    write(base / "big", std::string(1000, 'z'));
    // Taken before the hard link exists, so an unchanged total afterwards shows that the second
    // name added no bytes.
    const std::uint64_t before_link = reset::stored(base).bytes;
    fs::create_hard_link(base / "big", base / "big-link");

    reset::Stored s = reset::stored(base);
    EXPECT_EQ(s.mac_pulls, 1u);
    EXPECT_EQ(s.saved_iphone_pulls, 1u);
    EXPECT_EQ(s.iphone_copies, 2u);
    EXPECT_EQ(s.change_logs, 2u);
    EXPECT_EQ(s.logged_messages, 7u);
    EXPECT_EQ(s.owners, 2u);
    EXPECT_EQ(s.merges, 3u);
    EXPECT_EQ(s.saved_exports, 2u);
    EXPECT_FALSE(s.protected_);
    EXPECT_EQ(s.bytes, before_link);  // the linked file counts once
    EXPECT_GE(s.bytes, 1000u);

    // Locked: the counts lie behind the unmounted image; the phone copies stay outside it.
    fs::create_directories(base / "Protected.sparsebundle");
    // The earlier files are still on disk, yet once the bundle exists their counts drop to zero
    // and bytes covers just these 300.
    write(base / "Protected.sparsebundle/blob", std::string(300, 'c'));
    s = reset::stored(base);
    EXPECT_TRUE(s.protected_);
    EXPECT_EQ(s.mac_pulls + s.owners + s.merges + s.change_logs + s.saved_exports, 0u);
    EXPECT_EQ(s.iphone_copies, 2u);
    EXPECT_EQ(s.bytes, 300u);
}

TEST(Reset, EraseOnlyTheApplicationFolder) {
    tk_test::TempDir tmp;
    struct Case {
        const char* name;
        bool refused;
    };
    // The name must match in full: one refused case only begins with it, the other is only its
    // tail.
    const Case cases[] = {{"com.larkspire.threadkeep.old", true}, {"threadkeep", true}, {"com.larkspire.threadkeep", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(tmp / c.name / "owners.json", "{}");
        auto r = reset::erase(tmp / c.name);
        EXPECT_EQ(!r, c.refused);
        EXPECT_EQ(fs::exists(tmp / c.name), c.refused);
    }
    EXPECT_TRUE(reset::erase(tmp / "com.larkspire.threadkeep"));  // already gone

    write(tmp / "real/keep.txt", "keep");
    fs::create_directories(tmp / "links");
    // The link carries the accepted name, so this refusal comes from its being a link; the folder
    // it points to must keep its file.
    fs::create_directory_symlink(tmp / "real", tmp / "links/com.larkspire.threadkeep");
    EXPECT_FALSE(reset::erase(tmp / "links/com.larkspire.threadkeep"));
    EXPECT_TRUE(fs::exists(tmp / "real/keep.txt"));
}

}  // namespace
