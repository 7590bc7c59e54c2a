/*
 * Runs whole pulls of this computer's messages, attachments, calls and contacts from a made-up
 * home folder into a store, and checks the folders that result. A pull is built in a folder named
 * .pulling- and appears in the list under its time once it is complete, so a failed or killed one
 * must never be listed. Later pulls hard-link attachments that have not changed and record what
 * differs from the previous copy. The remaining tests cover file copying, access to the Messages
 * folder, deletion, and reading a choice from JSON.
 */
#include "pulls/macpull_copy.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "denied_files.hpp"
#include "foundation/snapshot_files.hpp"
#include "messages_db.hpp"
#include "pulls/leftovers.hpp"
#include "pulls/macpull_sharing.hpp"
#include "macpull/disk_space.hpp"
#include "pulls/macpull_status.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp = tk_core::macpull;

// Replaces any earlier content. The stream is a temporary that closes at the end of its statement,
// so the bytes are in the file when this returns.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Two paths on one file system with the same inode number are hard links to one file, which is how
// the tests tell a link from a copy.
ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// A home folder laid out as this computer keeps its data.
struct Home {
    // Declared first because the paths below are built from it.
    tk_test::TempDir tmp;
    fs::path home = tmp / "home";
    // Not created here, so a test can see whether a pull leaves a folder behind. Its parent is the
    // store root that the sweep takes.
    fs::path root = tmp / "store" / "MacPulls";
    fs::path messages = home / "Library/Messages";

    // The text goes into the second message while the guids stay the same, so two databases made
    // with different texts differ in one message. A test that calls this again removes the old
    // chat.db first.
    void messages_db(const std::string& text = "hello") {
        fs::create_directories(messages);
        tk_test::MessagesDb db(messages / "chat.db");
        auto h = db.handle("+15550100");
        auto chat = db.chat("+15550100", {h});
        db.message(chat, {{"guid", "A"}, {"text", "hi"}, {"handle_id", h}, {"date", 700'000'000}});
        db.message(chat, {{"guid", "B"}, {"text", text}, {"handle_id", h}, {"date", 700'000'100}});
    }
    void attachment(const std::string& rel, const std::string& text) { write(messages / "Attachments" / rel, text); }
    void calls() { write(home / "Library/Application Support/CallHistoryDB/CallHistory.storedata", "calls"); }
    void address_book() { write(home / "Library/Application Support/AddressBook/AddressBook-v22.abcddb", "book"); }
};

// The values fill PullChoice by position, so the parameters have to keep the order of its fields.
mp::PullChoice choose(bool messages, bool attachments, bool calls, bool contacts, bool whatsapp = false) {
    return {messages, attachments, calls, contacts, whatsapp};
}

// Copies and comparisons go by megabyte chunks: files of sizes around a chunk's edge copy
// whole, within one file system and into another (/dev/shm), and compare equal only when
// every byte and the length agree.
TEST(MacPullFiles, CopyAndCompareAcrossChunkEdges) {
    constexpr std::size_t mib = 1 << 20;
    tk_test::TempDir tmp;
    std::optional<tk_test::TempDir> other_fs;
    {
        // The temporary folder is made while TMPDIR points at /dev/shm. It sits in an optional so
        // that it can be built inside this block and outlive it.
        tk_test::ScopedEnv shm("TMPDIR", "/dev/shm");
        other_fs.emplace();
    }
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, 2 * mib + mib / 2}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // i * 131 alone would repeat every 256 bytes; the shifted part varies the pattern from one
        // 2048-byte block to the next.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 11));
        const fs::path from = tmp / ("f" + std::to_string(size));
        write(from, bytes);
        for (const fs::path& to : {tmp / ("copy" + std::to_string(size)), *other_fs / ("copy" + std::to_string(size))}) {
            SCOPED_TRACE(to.string());
            auto n = mp::copy_regular_file(from, to);
            ASSERT_TRUE(n) << n.error().message();
            EXPECT_EQ(*n, size);
            // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
            EXPECT_TRUE(tk_test::read_text(to) == bytes);
            EXPECT_TRUE(mp::same_bytes(from, to));
        }
        const fs::path longer = tmp / "longer";
        // One file is now the exact start of the other, so the length alone must decide, whichever
        // of the two comes first.
        write(longer, bytes + "x");
        EXPECT_FALSE(mp::same_bytes(from, longer));
        EXPECT_FALSE(mp::same_bytes(longer, from));
        // An empty file has no last byte to change. For the others one bit of the last byte is
        // flipped at equal length, so a comparison that ends early would miss it.
        if (size > 0) {
            std::string last = bytes;
            last.back() = static_cast<char>(last.back() ^ 1);
            write(longer, last);
            EXPECT_FALSE(mp::same_bytes(from, longer));
        }
    }
}

TEST(MacPull, ChoicesThatCannotMakeAPullAreRefusedWithoutAFolder) {
    struct Case {
        const char* name;
        mp::PullChoice choice;
        const char* message;
    };
    // Attachments and contacts only accompany other data and cannot make a pull alone. Calls that
    // were asked for by themselves and are missing are an error, as is a missing Messages
    // database.
    const Case cases[] = {
        {"contacts and attachments only", choose(false, true, false, true),
         "File error: Choose Messages, WhatsApp or calls to pull."},
        {"calls without call history", choose(false, false, true, false),
         "File error: Neither call history nor a WhatsApp database could be copied from this computer."},
        {"messages without chat.db", choose(true, true, false, false),
         "File error: There is no Messages database on this computer to copy."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        // The folder exists but is empty, so the third case fails for want of chat.db and not of
        // the folder.
        fs::create_directories(h.messages);
        auto r = mp::pull_chosen(h.home, h.root, c.choice, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_TRUE(mp::list(h.root).empty());
        std::error_code ec;
        // The list would hide an unfinished folder, so the root itself is checked for leftovers.
        EXPECT_TRUE(!fs::exists(h.root) || fs::is_empty(h.root, ec));
    }
}

TEST(MacPull, CopiesEveryChosenKindAndWritesItsRecord) {
    Home h;
    h.messages_db();
    h.attachment("ab/01/photo.jpg", "jpeg bytes");
    h.calls();
    h.address_book();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    auto pull = mp::pull_chosen(h.home, h.root, choose(true, true, true, true),
                                [&](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); });
    ASSERT_TRUE(pull) << pull.error().message();
    EXPECT_TRUE(pull->has_messages && pull->attachments && pull->has_calls && pull->has_contacts);
    EXPECT_FALSE(pull->has_whatsapp);
    EXPECT_EQ(pull->dir.parent_path(), h.root);
    // The folder is named by the pull's own time down to the millisecond, so name and record
    // agree.
    EXPECT_EQ(pull->dir.filename().string(), pull->pulled_at.format("%Y-%m-%d-%H%M%S-%3f"));
    for (const char* f : {"chat.db", "Attachments/ab/01/photo.jpg", "CallHistory.storedata",
                          "AddressBook/AddressBook-v22.abcddb"})
        EXPECT_TRUE(fs::is_regular_file(pull->dir / f)) << f;
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, reports.back().second);  // everything estimated was copied
    std::string stored = tk_test::read_text(pull->dir / "mac-pull.json");
    // The folder's path is stored empty and filled in when the record is read, so the stored text
    // holds no path that a rename could make wrong. There was no earlier copy, so there are no
    // changes to record.
    EXPECT_NE(stored.find("\"dir\": \"\""), std::string::npos);
    EXPECT_NE(stored.find("\"changes\": null"), std::string::npos);
    auto again = mp::record_of(pull->dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dir, pull->dir);
    EXPECT_EQ(again->bytes, pull->bytes);
}

TEST(MacPull, ACopyKilledAtAnyFileIsNeverListedAndStartUpRemovesIt) {
    Home h;
    h.messages_db();
    h.attachment("ab/01/photo.jpg", "jpeg bytes");
    h.attachment("cd/02/movie.mov", "movie bytes");
    h.calls();
    bool finished = false;
    // Each round lets the child get one progress report further before it dies, until a child
    // finishes the pull without reaching its kill point.
    for (int kill_at = 0; !finished; ++kill_at) {
        SCOPED_TRACE(kill_at);
        // Bounds the loop, which would otherwise never end if the pull kept failing.
        ASSERT_LT(kill_at, 20);
        const pid_t child = ::fork();
        if (child == 0) {
            int calls = 0;
            auto pull = mp::pull_chosen(h.home, h.root, choose(true, true, true, false), [&](std::uint64_t, std::uint64_t) {
                // _exit skips destructors, so the half-made copy stays as a kill would leave it,
                // and the child does not delete the temporary folder the parent still uses.
                if (calls++ == kill_at) ::_exit(9);
            });
            ::_exit(pull ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // The child exits with 9 when stopped and 1 when the pull failed; both leave the loop
        // running.
        finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Checked before the sweep, because a half-made copy must be hidden even if nothing has
        // cleaned up yet.
        EXPECT_EQ(mp::list(h.root).size(), finished ? 1u : 0u);
        // The child has been waited for above, so its id is gone and its folder counts as a dead
        // process's leftover.
        tk_core::leftovers::sweep_store(h.root.parent_path());
        for (const auto& e : fs::directory_iterator(h.root)) {
            EXPECT_FALSE(e.path().filename().string().starts_with(".pulling-")) << e.path();
        }
    }
}

TEST(MacPull, SecondPullLinksUnchangedAttachmentsAndLogsTheChanges) {
    Home h;
    h.messages_db("first");
    h.attachment("same.bin", "unchanged bytes");
    h.attachment("other.bin", "aaaa");
    auto first = mp::pull_chosen(h.home, h.root, choose(true, true, false, false), {});
    ASSERT_TRUE(first);
    // The size stays at 4 bytes, so size alone cannot show that this file has changed.
    h.attachment("other.bin", "bbbb");  // same size, other bytes
    fs::remove(h.messages / "chat.db");
    h.messages_db("second");
    auto second = mp::pull_chosen(h.home, h.root, choose(true, true, false, false), {});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(inode(first->dir / "Attachments/same.bin"), inode(second->dir / "Attachments/same.bin"));
    EXPECT_NE(inode(first->dir / "Attachments/other.bin"), inode(second->dir / "Attachments/other.bin"));
    EXPECT_EQ(second->bytes, first->bytes);  // linked files still count in full

    auto pulls = mp::list(h.root);
    ASSERT_EQ(pulls.size(), 2u);
    EXPECT_EQ(pulls[0].dir, second->dir);  // newest first
    ASSERT_TRUE(pulls[0].changes);
    // The oldest pull has no copy before it to be compared with.
    EXPECT_FALSE(pulls[1].changes);
    // The linked file counts once on disk, at both paths in a plain folder size.
    EXPECT_EQ(mp::disk_bytes(h.root) + std::string("unchanged bytes").size(), tk_core::library::folder_size(h.root));

    // With sharing off every attachment is copied.
    ASSERT_TRUE(mp::unshare_files(h.root));
    auto third = mp::pull_chosen(h.home, h.root, choose(true, true, false, false), {});
    ASSERT_TRUE(third);
    EXPECT_NE(inode(second->dir / "Attachments/same.bin"), inode(third->dir / "Attachments/same.bin"));
}

TEST(MacPull, AChangeLogThatCannotBeRecordedIsSaidAndThePullKept) {
    struct Case {
        const char* name;
        std::function<void(const mp::MacPull& first, const fs::path& root)> damage;
    };
    // The first damage stops the comparison, since the old database can no longer be read. The
    // second lets it run but blocks the saving, since a file stands where the changes folder has
    // to be made.
    const Case cases[] = {
        {"the previous copy cannot be read",
         [](const mp::MacPull& first, const fs::path&) { write(first.dir / "chat.db", "not a database"); }},
        {"the log cannot be saved",
         [](const mp::MacPull&, const fs::path& root) { write(root / "changes", "a file where the folder goes"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        h.messages_db("first");
        auto first = mp::pull_chosen(h.home, h.root, choose(true, false, false, false), {});
        ASSERT_TRUE(first);
        EXPECT_FALSE(first->change_log_failure);
        // Has to happen between the pulls: the first must succeed so that the second has a copy to
        // compare with.
        c.damage(*first, h.root);
        fs::remove(h.messages / "chat.db");
        h.messages_db("second");
        auto second = mp::pull_chosen(h.home, h.root, choose(true, false, false, false), {});
        ASSERT_TRUE(second) << second.error().message();
        // The failure travels inside a successful result, so a caller that looks only for an error
        // will not notice it.
        ASSERT_TRUE(second->change_log_failure);
        EXPECT_TRUE(second->change_log_failure->starts_with(
            "The copy was made, but what changed since the previous copy could not be recorded: "))
            << *second->change_log_failure;
        EXPECT_EQ(mp::list(h.root).size(), 2u);
    }
}

TEST(MacPull, LiveDatabaseChangingDuringTheCopyIsCopiedAgainOrRefused) {
    Home h;
    h.messages_db();
    write(h.messages / "chat.db-wal", "wal-1");
    int calls = 0;
    auto once = mp::pull_chosen(h.home, h.root, choose(true, false, false, false), [&](std::uint64_t, std::uint64_t) {
        // The log changes once, at the first report, from 5 bytes to 7. The pull has to notice and
        // copy again, so that chat.db and its log belong together.
        if (++calls == 1) write(h.messages / "chat.db-wal", "wal-two");
    });
    ASSERT_TRUE(once) << once.error().message();
    EXPECT_EQ(tk_test::read_text(once->dir / "chat.db-wal"), "wal-two");

    int n = 0;
    auto always = mp::pull_chosen(h.home, h.root, choose(true, false, false, false), [&](std::uint64_t, std::uint64_t) {
        ++n;
        // The log gets longer at every report, so no attempt finds it unchanged and the pull gives
        // up with an error instead of trying for ever.
        write(h.messages / "chat.db-wal", "wal-" + std::to_string(n) + std::string(static_cast<std::size_t>(n), 'x'));
    });
    ASSERT_FALSE(always);
    EXPECT_EQ(always.error().message(),
              "File error: The Messages database kept changing while it was copied. Quit Messages and pull again.");
    // Just the first pull is listed; the refused one left no entry.
    EXPECT_EQ(mp::list(h.root).size(), 1u);
}

TEST(MacPull, AccessAnswers) {
    struct Case {
        const char* name;
        std::string chat_db;  // empty: no file
        bool folder;
        bool denied;
        mp::Access expected;
    };
    // The question is whether the file can be read, not whether it is a sound database: a hundred
    // letters x are enough for enabled. A refused folder has its own answer, distinct from a
    // missing one.
    const Case cases[] = {
        {"database readable", std::string(100, 'x'), true, false, mp::Access::enabled},
        {"database shorter than its header is damaged, not refused", "short", true, false, mp::Access::enabled},
        {"no database in the folder", "", true, false, mp::Access::no_messages},
        {"no folder at all", "", false, false, mp::Access::no_messages},
        {"folder refused", "", true, true, mp::Access::not_enabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h;
        if (c.folder) fs::create_directories(h.messages);
        if (!c.chat_db.empty()) write(h.messages / "chat.db", c.chat_db);
        std::optional<tk_test::DeniedFiles> denied;
        // Declared after h and so destroyed before it, ahead of the removal of Home's folder.
        if (c.denied) denied.emplace(h.messages);
        EXPECT_EQ(mp::access(h.home), c.expected);
    }
}

TEST(MacPull, RefusedMessagesFolderGivesTheFullDiskAccessSentence) {
    Home h;
    h.messages_db();
    // The refusal starts after the database is written, since the test itself could not write
    // there any more.
    tk_test::DeniedFiles denied(h.messages);
    auto r = mp::pull_chosen(h.home, h.root, choose(true, false, false, false), {});
    ASSERT_FALSE(r);
    // The kind sets a refusal by the system apart from a database that is not there.
    EXPECT_EQ(r.error().kind(), tk_core::library::Error::Kind::blocked);
}

TEST(MacPull, DeleteRemovesOnlyARealPullInsideTheRoot) {
    Home h;
    h.calls();
    auto pull = mp::pull_chosen(h.home, h.root, choose(false, false, true, false), {});
    ASSERT_TRUE(pull);
    fs::create_directories(h.root / "not-a-pull");
    fs::create_directory_symlink(pull->dir, h.root / "link");
    // Each path misses in its own way: a folder that is no pull, a link to a real pull, a path
    // that leaves the root through "..", and one outside it from the start.
    for (const fs::path& bad : {h.root / "not-a-pull", h.root / "link", h.root / ".." / pull->dir.filename(),
                                h.tmp / "elsewhere"}) {
        SCOPED_TRACE(bad.string());
        auto r = mp::delete_pull(h.root, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "No messages database found at " + bad.string());
    }
    // The link pointed at this pull, so it would be gone if the delete had followed it.
    EXPECT_TRUE(fs::exists(pull->dir));
    ASSERT_TRUE(mp::delete_pull(h.root, pull->dir));
    EXPECT_FALSE(fs::exists(pull->dir));
    EXPECT_TRUE(fs::exists(h.root / "not-a-pull"));
}

TEST(MacPull, ChoiceReadsBothForms) {
    struct Case {
        const char* json;
        std::optional<mp::PullChoice> expected;
    };
    // The array form lists the values in the same order as the object's keys. WhatsApp may be left
    // out of either form and then means false, and an unknown key is ignored. A missing required
    // key or a repeated one refuses the whole choice.
    const Case cases[] = {
        {R"({"messages": true, "attachments": false, "calls": true, "contacts": false, "x": 1})",
         choose(true, false, true, false)},
        {R"({"messages": true, "attachments": true, "calls": false, "contacts": true, "whatsapp": true})",
         choose(true, true, false, true, true)},
        {R"([true, false, false, true])", choose(true, false, false, true)},
        {R"([false, false, true, false, true])", choose(false, false, true, false, true)},
        {R"({"messages": true, "attachments": true, "calls": false})", std::nullopt},
        {R"({"messages": true, "messages": true, "attachments": true, "calls": false, "contacts": true})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto v = tk_core::json::parse(c.json);
        // The text with the repeated key parses too, so its refusal comes from read_pull_choice
        // and not from the parser.
        ASSERT_TRUE(v);
        auto r = mp::read_pull_choice(*v);
        EXPECT_EQ(r.has_value(), c.expected.has_value());
        if (r && c.expected) {
            EXPECT_EQ(*r, *c.expected);
        }
    }
}

}  // namespace
