// The store lock and reset commands without an encrypted image: refusals, the reset end to end.
// The commands against a real image are in lock_commands_itest.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "busy.hpp"
#include "command_harness.hpp"
#include "demo_set.hpp"
#include "macpull/disk_space.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;

// Adds to the shared harness the two things these tests ask again and again: open the demo backup
// through the real command, and count the open sources. A count of 1 or 0 tells whether a command
// closed the sources before it answered.
struct Harness : testing::Harness {
    void open_today() {
        // A failed command answers with a string that starts with "ERR ", so an object means the
        // source is open. A failed ASSERT leaves only this helper, not the calling test.
        auto r = call("open_source", {{"source", {{"kind", "iphone_backup"},
                                                  {"backup_dir", tk_test::demo_backup("today").native()}}}});
        ASSERT_TRUE(r.is_object()) << r;
    }
    std::size_t open_count() { return state.workspace->lock()->size(); }
};

// Each row must be refused with its exact text while the opened source stays open and no image
// appears. Rows with two reasons at once pin which one is asked first.
TEST(LockCommands, RefusalsComeBeforeAnySourceIsClosed) {
    struct Case {
        const char* command;
        bool busy;
        bool demo;
        // While start-up still finishes after the window showed: the line it shows, if any.
        std::optional<std::string> finishing;
        bool linked;  // the application folder is a symbolic link to the real one
        std::string reply;
    };
    const std::string busy_text = "ERR " + std::string(busy_sentence);
    const std::string saving = "Saving the iPhone copies you chose to keep into your saved pulls.";
    const std::string wait = "ERR Wait for start-up to finish what an earlier run left.";
    // Busy and demo together answer busy for lock_now but demo for reset_app. An empty finishing
    // line still refuses, with the bare wait sentence and no trailing space, while no value at all
    // means start-up is done.
    const Case cases[] = {
        {"lock_enable", true, false, {}, false, busy_text},
        {"lock_now", true, true, {}, false, busy_text},
        {"lock_disable", false, true, {}, false, "ERR Exit demo mode first."},
        {"reset_app", true, true, {}, false, "ERR Exit demo mode first."},  // demo is asked first here
        {"reset_app", true, false, {}, false, busy_text},
        // What start-up saves into the store would be copied half-written into the image.
        {"lock_enable", false, false, saving, false, wait + " " + saving},
        {"lock_now", false, true, "", false, wait},
        {"reset_app", false, false, saving, false, wait + " " + saving},
        {"reset_app", false, false, {}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.busy ? " busy" : "") + (c.demo ? " demo" : "") +
                     (c.finishing ? " finishing" : "") + (c.linked ? " linked" : ""));
        // A fresh harness for each row keeps demo mode, the finishing line and the link of one row
        // out of the next.
        Harness h;
        h.open_today();
        // The mark exists only in busy rows and ends with the loop turn, so RUNNING, which
        // outlives the harness, must be back at zero after the loop.
        std::optional<BusyMark> mark;
        if (c.busy) mark.emplace();
        if (c.demo) *h.state.demo.lock() = tk_core::demo::Demo{};
        *h.state.finishing.lock() = c.finishing;
        std::string reply = c.reply;
        // The reply for the link row contains the temporary root, so it can't stand in the table
        // and is put together here.
        if (c.linked) {
            const fs::path real = h.tmp / "elsewhere" / "com.larkspire.threadkeep";
            h.tmp.write("elsewhere/com.larkspire.threadkeep/owners.json", "{}");
            // The link takes the root's own name, so nothing may have created that folder before:
            // create_directory_symlink throws if the name is taken.
            fs::create_directory_symlink(real, h.desktop.root);
            reply = "ERR " + h.desktop.root.string() +
                    " is a link to another folder, not the application's own folder, so nothing was reset or deleted.";
        }
        json::Value args = json::Value::object();
        // Eleven characters, above the minimum of 8, so the length can't be the reason for the
        // refusal.
        if (std::string_view(c.command) == "lock_enable") args["password"] = "long enough";
        EXPECT_EQ(h.call(c.command, args), reply);
        // Still 1: the refusal came before the step that closes sources. With a short password, in
        // the next test, the same count falls to 0.
        EXPECT_EQ(h.open_count(), 1u);
        EXPECT_FALSE(fs::exists(h.desktop.root / "Protected.sparsebundle"));
        if (c.linked) {
            // A reset that followed the link would have erased this file in the real folder.
            EXPECT_TRUE(fs::exists(h.tmp / "elsewhere" / "com.larkspire.threadkeep" / "owners.json"));
        }
    }
    EXPECT_EQ(RUNNING.load(), 0u);
}

TEST(LockCommands, ShortPasswordClosesSourcesThenRefusesAndDisableNeedsTheLock) {
    Harness h;
    h.open_today();
    // "seven77" has 7 characters, one below the limit. The length is checked only after the
    // sources are closed, which the next line pins.
    EXPECT_EQ(h.call("lock_enable", {{"password", "seven77"}}), "ERR Use at least 8 characters.");
    EXPECT_EQ(h.open_count(), 0u);
    // A missing argument is refused with the general text for arguments, not with the sentence
    // about the length.
    EXPECT_EQ(h.call("lock_enable", json::Value::object()),
              "ERR invalid args `password` for command `lock_enable`: command lock_enable missing required key password");
    EXPECT_EQ(h.call("lock_now"), nullptr);  // nothing to lock
    EXPECT_EQ(RUNNING.load(), 0u);
}

// Runs the inventory and the reset over three states of the folder: unprotected with data and
// found files, locked with new files in the mount point, and no folder at all. The found files
// must live through both resets of the first two states.
TEST(ResetCommands, InventoryThenResetErasesTheFolderAndForgetsTheState) {
    Harness h;
    // The empty folder alone counts as one iPhone copy in the inventory below.
    fs::create_directories(h.desktop.root / "Backups/copy");
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // command reads it.
    std::ofstream(h.desktop.root / "owners.json")
        << R"({"by_device": {"iphone:X": {"mine": true, "name": "Me"}}})";
    std::ofstream(h.desktop.root / "exports.json") << R"({"items": [{"a": 1}]})";
    // What unlocks found in the mount point and moved aside: the user's own files.
    const fs::path found = h.tmp.write("com.larkspire.threadkeep/Unlocked (found while locked)/chat.csv",
                                       std::string(10000, 'x')).parent_path();
    // A found item may be a plain file as well as a folder, hence the two ways of measuring below.
    const fs::path found2 = h.tmp.write("com.larkspire.threadkeep/Unlocked (found while locked 2)", "a file");
    // The suffix 02 doesn't match the names that unlocking gives, so this folder counts as
    // application data: it is missing from the found list, its size stays in the total, and the
    // reset erases it.
    h.tmp.write("com.larkspire.threadkeep/Unlocked (found while locked 02)/x", "no such name is made");
    json::Value stored = h.call("reset_stored");
    const auto bytes = [&](const fs::path& p) {
        return std::to_string(fs::is_regular_file(p) ? fs::file_size(p) : tk_core::macpull::disk_bytes(p));
    };
    // Comparing the dumped text pins the order of the keys as well as the values. The total is
    // taken from the reply itself here and checked on its own in the next statement.
    EXPECT_EQ(json::dump(stored),
              R"({"mac_pulls":0,"saved_iphone_pulls":0,"iphone_copies":1,"change_logs":0,"logged_messages":0,)"
              R"("owners":1,"merges":0,"saved_exports":1,"protected":false,"bytes":)" +
                  std::to_string(stored["bytes"].get<std::uint64_t>()) + R"(,"found_while_locked":[{"path":")" +
                  found.string() + R"(","bytes":)" + bytes(found) + R"(},{"path":")" + found2.string() +
                  R"(","bytes":)" + bytes(found2) + "}]}");
    // The total is what a reset would free, so both found items are taken off the size of the
    // folder.
    EXPECT_EQ(stored["bytes"].get<std::uint64_t>(),
              tk_core::macpull::disk_bytes(h.desktop.root) - tk_core::macpull::disk_bytes(found) - fs::file_size(found2));

    // Gives the reset something to forget in memory too: an open source, an owner and the last
    // copy. Erasing the files alone would leave all three standing.
    h.open_today();
    h.state.workspace->lock()->set_owners({{"iphone:X", tk_core::devices::Owner{true, "Me", {}}}});
    *h.state.last_copy.lock() = h.tmp / "copy";
    EXPECT_EQ(h.call("reset_app"), nullptr);
    // Only the found files are left, where they were.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(h.desktop.root)) left.push_back(e.path().filename().string());
    // A directory is listed in no fixed order. After sorting, the name with 2 comes first, because
    // a space sorts before a closing bracket.
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"Unlocked (found while locked 2)", "Unlocked (found while locked)"}));
    EXPECT_EQ(tk_test::read_text(found / "chat.csv"), std::string(10000, 'x'));
    EXPECT_EQ(tk_test::read_text(found2), "a file");
    EXPECT_EQ(h.open_count(), 0u);
    EXPECT_TRUE(h.state.workspace->lock()->owners().empty());
    EXPECT_FALSE(h.state.last_copy.lock()->has_value());
    // The found files are still listed, yet the total is 0, as they don't count as stored data.
    stored = h.call("reset_stored");
    EXPECT_EQ(stored["owners"], 0);
    EXPECT_EQ(stored["bytes"], 0);
    EXPECT_EQ(stored["found_while_locked"].size(), 2u);

    // Locked, with files written into the empty mount point since: they are the user's too.
    h.tmp.write("com.larkspire.threadkeep/Protected.sparsebundle/blob", "sealed");
    h.tmp.write("com.larkspire.threadkeep/Unlocked/export.csv", "written while locked");
    stored = h.call("reset_stored");
    EXPECT_EQ(stored["protected"], true);
    // The two items from before and the mount point itself, which now holds a file. The mount
    // point is listed first, under its present path.
    ASSERT_EQ(stored["found_while_locked"].size(), 3u) << stored;
    EXPECT_EQ(stored["found_while_locked"][0]["path"], (h.desktop.root / "Unlocked").string());
    // Resetting needs no unlock. The mount point's content moves to the first free name: the plain
    // one and 2 are taken, so it becomes 3.
    EXPECT_EQ(h.call("reset_app"), nullptr);
    EXPECT_EQ(tk_test::read_text(found / "chat.csv"), std::string(10000, 'x'));
    EXPECT_EQ(tk_test::read_text(found2), "a file");
    EXPECT_EQ(tk_test::read_text(h.desktop.root / "Unlocked (found while locked 3)" / "export.csv"), "written while locked");
    EXPECT_FALSE(fs::exists(h.desktop.root / "Protected.sparsebundle"));

    // With no folder at all a reset still succeeds, and the inventory answers zeros and an empty
    // list, not an error.
    fs::remove_all(h.desktop.root);
    EXPECT_EQ(h.call("reset_app"), nullptr);
    EXPECT_EQ(json::dump(h.call("reset_stored")),
              R"({"mac_pulls":0,"saved_iphone_pulls":0,"iphone_copies":0,"change_logs":0,"logged_messages":0,)"
              R"("owners":0,"merges":0,"saved_exports":0,"protected":false,"bytes":0,"found_while_locked":[]})");
}

// A locked store's mount point is empty: a reader would answer an empty store, as if the data
// were gone, so every reader and writer of the store refuses instead.
TEST(LockCommands, EveryReaderOfTheStoreRefusesWhileLocked) {
    // The same table runs twice, before and after the image appears, so the lock is the only
    // difference between the two passes.
    Harness h;
    fs::create_directories(h.desktop.root / "MacPulls");
    std::ofstream(h.desktop.root / "merges.json") << R"({"pairs": [], "dismissed": [], "nicknames": {}})";
    // The path lies below the mount point and doesn't exist, so mac_delete has nothing to remove
    // in the unprotected pass.
    const json::Value mac_dir = {{"dir", (h.desktop.root / "Unlocked" / "MacPulls" / "x").native()}};
    struct Case {
        const char* command;
        json::Value args;
    };
    const Case cases[] = {
        {"merges_load", json::Value::object()},
        {"saved_exports_load", json::Value::object()},
        {"mac_status", json::Value::object()},
        {"mac_sharing_check", json::Value::object()},
        {"mac_pull_counts", mac_dir},
        {"mac_delete", mac_dir},
        {"mac_open", mac_dir},
        {"backup_bytes", mac_dir},
        {"list_pulls", json::Value::object()},
        {"change_log", {{"scope", "mac"}, {"id", "x"}}},
        {"change_log", {{"scope", "iphone"}, {"id", "x"}}},
        {"change_log_delete", {{"scope", "mac"}, {"id", "x"}}},
    };
    // Unprotected, each answers from the store.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Other errors are fine here, for example for the missing pull. Only the lock may not be
        // the reason.
        EXPECT_NE(h.call(c.command, c.args), "ERR Unlock first.");
    }
    // From here on the store counts as protected and locked, though the folder is empty.
    fs::create_directories(h.desktop.root / "Protected.sparsebundle");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(h.call(c.command, c.args), "ERR Unlock first.");
    }
    // The inventory for the reset dialog still answers, telling that the store is locked.
    EXPECT_EQ(h.call("reset_stored")["protected"], true);
}

}  // namespace
}  // namespace threadkeep
