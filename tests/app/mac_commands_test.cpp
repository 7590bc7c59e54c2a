/*
 * Runs pulls, sharing, disk figures and saved exports against a made-up home folder, then checks
 * the replies, the files and their mode bits. The harness points the commands at that home, which
 * holds one message and one attachment of 7 bytes. Pulls land in MacPulls below the application
 * folder and later calls read them back, so the order of calls within a test matters: a second
 * pull shares its attachment with the first, and turning sharing off splits them again. A locked
 * store is played by an empty folder with the image's name.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "busy.hpp"
#include "command_harness.hpp"
#include "startup.hpp"
#include "messages_db.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;

// Makes the missing parent folders first, as a stream can't create them, and replaces a file that
// is already there. The temporary stream closes at once, so the text can be read by the next
// statement.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The application folder and a home folder with this computer's data.
struct Harness : testing::Harness {
    // Initialised from tmp, which belongs to the base class and so exists by then.
    fs::path home = tmp / "home";

    Harness() {
        // Sends the commands to the temporary home, so that a test doesn't read the real messages
        // of whoever runs it.
        desktop.vars = {{"TK_TEST_HOME", home.native()}};
        fs::create_directories(home / "Library/Messages");
        // The database object ends with the constructor, before a test can start a pull that reads
        // the file.
        tk_test::MessagesDb db(home / "Library/Messages/chat.db");
        auto h = db.handle("+15550100");
        auto chat = db.chat("+15550100", {h});
        db.message(chat, {{"guid", "A"}, {"text", "hi"}, {"handle_id", h}, {"date", 700'000'000}});
        // The 7 bytes of "picture" are the figure that the sharing and size checks below expect.
        write(home / "Library/Messages/Attachments/a/photo.jpg", "picture");
    }
};

// No key for WhatsApp is given and the pulls still go through, so that choice may be left out.
const json::Value messages_choice = {{"choice", {{"messages", true}, {"attachments", true}, {"calls", false}, {"contacts", false}}}};

// One long sequence in which each step builds on the pulls made before it: first pull, counts,
// second pull, sharing off, and a third pull whose change log fails.
TEST(MacCommands, PullStatusCountsAndSharing) {
    Harness h;
    json::Value pull = h.call("mac_pull", messages_choice);
    ASSERT_TRUE(pull.is_object()) << pull;
    EXPECT_EQ(RUNNING.load(), 0u);
    EXPECT_EQ(pull["has_messages"], true);
    const fs::path dir = pull["dir"].get<std::string>();
    EXPECT_EQ(dir.parent_path(), h.desktop.root / "MacPulls");
    auto sent = h.events.all();
    // Must hold before back() is called, which is undefined on an empty list.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().first, "mac-pull-progress");

    json::Value status = h.call("mac_status");
    EXPECT_EQ(status["access"], "enabled");
    ASSERT_EQ(status["pulls"].size(), 1u);
    EXPECT_EQ(status["sharing"]["enabled"], true);

    json::Value counts = h.call("mac_pull_counts", {{"dir", dir.native()}});
    EXPECT_TRUE(counts.is_object()) << counts;
    // Two ways to miss: a folder that exists but lies outside MacPulls, and a path that climbs out
    // and back in to a pull that isn't there. Both get the same answer.
    for (const fs::path& gone : {h.tmp / "elsewhere", dir / ".." / ".." / "MacPulls" / "missing"}) {
        fs::create_directories(h.tmp / "elsewhere");
        EXPECT_EQ(h.call("mac_pull_counts", {{"dir", gone.native()}}), "ERR That pull is gone") << gone;
    }

    json::Value second = h.call("mac_pull", messages_choice);
    ASSERT_TRUE(second.is_object()) << second;
    EXPECT_FALSE(second.contains("warning")) << second;
    EXPECT_EQ(h.call("mac_share"), 0);  // the second pull linked its unchanged attachment already
    EXPECT_EQ(h.call("mac_sharing_check")["damaged"], json::Value::array());
    // The reply is the number of bytes that now take up space again: one attachment of 7 bytes, no
    // longer shared between the two pulls.
    EXPECT_EQ(h.call("mac_sharing_set", {{"on", false}}), 7);  // "picture" got its own copy again
    EXPECT_EQ(h.call("mac_status")["sharing"]["enabled"], false);
    EXPECT_EQ(RUNNING.load(), 0u);

    // A change log that cannot be saved leaves the pull made and says so.
    const fs::path changes = h.desktop.root / "MacPulls" / "changes";
    // A plain file takes the place of the folder for the change logs, so nothing can be written
    // below that name.
    fs::remove_all(changes);
    write(changes, "in the way");
    json::Value third = h.call("mac_pull", messages_choice);
    ASSERT_TRUE(third.is_object()) << third;
    EXPECT_TRUE(third["warning"].get<std::string>().starts_with("The copy was made, but what changed")) << third;
    // The third pull counts in spite of its warning, and the file named changes isn't taken for a
    // pull.
    EXPECT_EQ(h.call("mac_status")["pulls"].size(), 3u);
}

TEST(MacCommands, RefusalsLeaveTheBusyCounterAlone) {
    Harness h;
    // Attachments and contacts only go along with something else, so choosing just these two is
    // refused as choosing nothing.
    EXPECT_EQ(h.call("mac_pull", {{"choice", {{"messages", false}, {"attachments", true}, {"calls", false},
                                              {"contacts", true}}}}),
              "ERR File error: Choose Messages, WhatsApp or calls to pull.");
    EXPECT_EQ(h.call("mac_pull"), "ERR invalid args `choice` for command `mac_pull`: command mac_pull missing required key choice");
    EXPECT_EQ(RUNNING.load(), 0u);

    // A protected store that is locked: nothing is written under its empty mount point.
    fs::create_directories(h.desktop.root / "Protected.sparsebundle");
    EXPECT_EQ(h.call("mac_pull", messages_choice), "ERR Unlock first.");
    EXPECT_EQ(h.call("mac_share"), "ERR Unlock first.");
    EXPECT_EQ(h.call("saved_exports_save", {{"saved", json::Value::parse(R"({"items":[{"id":"e1","name":"A","runs":[]}]})")}}),
              "ERR Unlock first.");
    EXPECT_EQ(h.call("lock_status"), json::Value::parse(R"({"on": true, "open": false})"));
    // The refusal must come before the pull creates its folder, since files written here would lie
    // outside the image.
    EXPECT_FALSE(fs::exists(h.desktop.root / "Unlocked" / "MacPulls"));
}

TEST(MacCommands, DiskFiguresAndSavedExports) {
    Harness h;
    json::Value disk = h.call("disk_space");
    std::vector<std::string> keys;
    for (auto it = disk.begin(); it != disk.end(); ++it) keys.push_back(it.key());
    // The list is compared in order, so the order of the keys in the reply is pinned too.
    EXPECT_EQ(keys, (std::vector<std::string>{"free", "total", "used_by_app"}));
    EXPECT_TRUE(disk["free"].is_number());
    // A folder that doesn't exist counts as 0 bytes, not as an error.
    EXPECT_EQ(h.call("backup_bytes", {{"dir", (h.tmp / "missing").native()}}), 0);
    // The second name lies outside the measured folder. The file must still count with its full 7
    // bytes, though its data is shared.
    fs::create_hard_link(h.home / "Library/Messages/Attachments/a/photo.jpg", h.home / "Library/Messages/link.jpg");
    EXPECT_EQ(h.call("backup_bytes", {{"dir", (h.home / "Library/Messages/Attachments").native()}}), 7);

    EXPECT_EQ(h.call("lock_status"), json::Value::parse(R"({"on": false, "open": false})"));
    // No exports.json exists yet, which reads as an empty list.
    EXPECT_EQ(h.call("saved_exports_load"), json::Value::parse(R"({"items": []})"));
    // Keys out of order, and some that the checks don't ask for (z, a, b). They must come back
    // unlost but sorted, in the runs as well: a, b, folder.
    const auto saved = json::Value::parse(R"({"items":[{"runs":[{"folder":"/x","b":1,"a":2}],"name":"A","id":"e1","z":0}]})");
    EXPECT_TRUE(h.call("saved_exports_save", {{"saved", saved}}).is_null());
    EXPECT_EQ(json::dump(h.call("saved_exports_load")),
              R"({"items":[{"id":"e1","name":"A","runs":[{"a":2,"b":1,"folder":"/x"}],"z":0}]})");
    EXPECT_EQ(h.call("saved_exports_save", {{"saved", {{"items", 5}}}}),
              "ERR invalid args `saved` for command `saved_exports_save`: invalid type: integer `5`, expected a sequence");
}

// The mode bits of a file or folder, not following a link.
unsigned mode_of(const fs::path& p) {
    // Zeroed, so a failed lstat gives mode 0 and not a random value.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky.
    return st.st_mode & 07777;
}

// The umask of a usual desktop for the object's life.
struct Umask {
    // The umask belongs to the whole process, so the old value is kept and put back even when an
    // ASSERT leaves the test early.
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

// A copy of this computer's messages is the user's alone: on a machine with other accounts the
// umask's 0644 let anyone who reaches the home folder read the whole history.
TEST(MacCommands, WhatTheAppWritesInItsFolderIsTheUsersAlone) {
    // Under 022 a file asked for with 0666 becomes 0644 and a folder asked for with 0777 becomes
    // 0755. The 0600 and 0700 found below must therefore come from the application, not from the
    // umask of whoever runs the test.
    Umask usual(022);
    Harness h;
    // An earlier run made the folder open to others; the start narrows it.
    fs::create_directories(h.desktop.root);
    fs::permissions(h.desktop.root, fs::perms(0755));
    auto instance = prepare_start(h.desktop, store_opener(h.desktop));
    ASSERT_TRUE(instance) << instance.error();
    EXPECT_EQ(mode_of(h.desktop.root), 0700u);

    const json::Value first = h.call("mac_pull", messages_choice);
    ASSERT_TRUE(first.is_object()) << first;
    // An earlier version left the copy that the next pull links to open to others.
    fs::permissions(fs::path(first["dir"].get<std::string>()) / "Attachments/a/photo.jpg", fs::perms(0644));
    // Hard links share one set of mode bits, so linking the opened attachment as it is would leave
    // it readable in both pulls. The second pull has to narrow it.
    ASSERT_TRUE(h.call("mac_pull", messages_choice).is_object());  // a change log too
    EXPECT_TRUE(h.call("saved_exports_save", {{"saved", json::Value::parse(R"({"items":[{"id":"e1","name":"a","runs":[]}]})")}})
                    .is_null());
    EXPECT_TRUE(h.call("merges_save", {{"merges", json::Value::parse(R"({"pairs":[["a","b"]],"dismissed":[],"nicknames":{}})")}})
                    .is_null());
    const json::Value mine = {{"mine", true}, {"name", "Me"}, {"handles", json::Value::array()}};
    ASSERT_TRUE(h.call("set_owner", {{"deviceKey", "iphone:x"}, {"owner", mine}}).is_object());

    // Folders 0700 (the attachments' below a pull too), files 0600.
    std::map<std::string, unsigned> open_files;
    std::size_t files = 0;
    // Visits what lies below the root but not the root itself, which was checked right after the
    // start.
    for (const auto& e : fs::recursive_directory_iterator(h.desktop.root)) {
        const unsigned want = e.is_directory() ? 0700 : 0600;
        files += e.is_regular_file() ? 1 : 0;
        if (mode_of(e.path()) != want) open_files[fs::relative(e.path(), h.desktop.root).native()] = mode_of(e.path());
    }
    EXPECT_TRUE(open_files.empty()) << ::testing::PrintToString(open_files);
    for (const char* name : {"exports.json", "merges.json", "owners.json"})
        EXPECT_TRUE(fs::exists(h.desktop.root / name)) << name;
    // Guards against a walk that passes because it found next to nothing.
    EXPECT_GT(files, 5u);
}

}  // namespace
}  // namespace threadkeep
