// Runs the real encrypted image (gocryptfs over FUSE); needs /dev/fuse.
#include "storelock/lock.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lock = tk_core::lock;
using tk_core::platform::ImageTool;

// Long enough to pass the rule of at least eight characters, so an enable that fails with it fails
// for another reason.
constexpr const char* password = "correct horse";

// Both the device and the program are needed; if either is absent the fixture skips its tests
// instead of failing them.
bool fuse_available() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && fs::exists("/usr/bin/gocryptfs"); }

// The real tool, with one step made to fail on request.
class FailingTool final : public ImageTool {
public:
    // copy_vault fails while the store is copied into the image, copy_back while it is copied out
    // again; the other two fail before anything is copied.
    enum class Step { none, create, attach, copy_vault, copy_back };
    Step fail = Step::none;
    // Counts the tries to detach, failed ones included, which shows whether a forced second try
    // was made.
    int detaches = 0;

    std::expected<void, Failure> create(const fs::path& image, std::string_view pw) override {
        // The spaces and the line break imitate raw tool output; the message shown to the user is
        // expected without them.
        if (fail == Step::create) return std::unexpected(Failure{false, "  disk full \n"});
        return real().create(image, pw);
    }
    std::expected<void, Failure> attach(const fs::path& image, const fs::path& mp, std::string_view pw) override {
        if (fail == Step::attach) return std::unexpected(Failure{false, "no fuse"});
        return real().attach(image, mp, pw);
    }
    bool detach(const fs::path& mp, bool force) override {
        ++detaches;
        return real().detach(mp, force);
    }
    std::expected<void, Failure> copy(const fs::path& from, const fs::path& to) override {
        // Matched by the name of the source, so other items copy normally and the failure can hit
        // a half-filled image. The third field set to true is what leads to the message about a
        // full disk.
        if (fail == Step::copy_vault && from.filename() == "Vault")
            return std::unexpected(Failure{false, "No space left on device", true});
        // The name is the same on the way in, so a tool with this step set would fail enable as
        // well; the test therefore enables with the real tool and passes this one only to disable.
        if (fail == Step::copy_back && from.filename() == "owners.json")
            return std::unexpected(Failure{false, "Input/output error"});
        return real().copy(from, to);
    }

private:
    static ImageTool& real() { return tk_core::platform::image_tool(); }
};

// The stream is a temporary that is closed at the end of the statement, so the bytes are in the
// file before the next step reads or links it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// An application folder with protected items and a folder that is never protected.
void fill_store(const fs::path& base) {
    // Four protected items are made: MacPulls, Vault, owners.json and merges.json. The hard link
    // checks that a copy keeps two names for one file instead of writing the content twice, and
    // the empty objects folder that empty folders survive.
    fs::create_directories(base / "MacPulls" / "2026-01-01");
    fs::create_directories(base / "Backups" / "one");
    write(base / "MacPulls" / "2026-01-01" / "chat.db", "messages");
    fs::create_hard_link(base / "MacPulls" / "2026-01-01" / "chat.db", base / "MacPulls" / "linked.db");
    fs::create_directories(base / "Vault" / "objects");
    write(base / "owners.json", "{\"by_device\": {}}");
    write(base / "merges.json", "{\"merges\": []}");
}

// Gives each test its own filled application folder, with the lock off. Tests mount a real file
// system below it, so clean-up has an order to keep.
class StoreLock : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves base empty, which TearDown() uses to tell that there is nothing to lock.
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
        base = tmp / "com.larkspire.threadkeep";
        fill_store(base);
    }
    void TearDown() override {
        // Detaches the image if a test left it open. It has to happen here, before tmp is
        // destroyed, or the folder would be removed with a file system still mounted inside it.
        if (!base.empty()) (void)lock::lock(base);
    }

    tk_test::TempDir tmp;
    fs::path base;
};

// Walks through the whole life of the lock in order; each stage relies on the state the one before
// left behind. Enable ends with the store open, lock closes it, and disable is refused until it is
// open again.
TEST_F(StoreLock, EnableLockUnlockDisableRoundTrip) {
    EXPECT_EQ(lock::store_root(base), base);
    EXPECT_FALSE(lock::status(base).on);
    EXPECT_GT(lock::used_bytes(base), 0u);  // off: the whole base folder

    ASSERT_TRUE(lock::enable(base, password));
    EXPECT_TRUE(lock::status(base).on);
    EXPECT_TRUE(lock::is_open(base));
    EXPECT_EQ(lock::store_root(base), base / "Unlocked");
    for (const char* item : {"MacPulls", "Vault", "owners.json"}) {
        SCOPED_TRACE(item);
        EXPECT_FALSE(fs::exists(base / item));
        EXPECT_TRUE(fs::exists(base / "Unlocked" / item));
    }
    EXPECT_TRUE(fs::exists(base / "Backups" / "one"));  // one-time copies stay outside
    // Two links inside the image show that chat.db and linked.db are still one file after the
    // copy.
    EXPECT_EQ(fs::hard_link_count(base / "Unlocked" / "MacPulls" / "linked.db"), 2u);

    ASSERT_TRUE(lock::lock(base));
    EXPECT_TRUE(lock::locked(base));
    // The store root stays at the mount point while locked; it does not fall back to the base
    // folder, so nothing is read from or written to the unprotected place by mistake.
    EXPECT_EQ(lock::store_root(base), base / "Unlocked");
    EXPECT_TRUE(fs::is_empty(base / "Unlocked"));
    EXPECT_EQ(lock::disable(base).error().message(), "Unlock first.");

    auto wrong = lock::unlock(base, "not the password");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "That password is not right.");
    // A failed try must not leave anything mounted.
    EXPECT_TRUE(fs::is_empty(base / "Unlocked"));

    ASSERT_TRUE(lock::unlock(base, password));
    EXPECT_TRUE(lock::unlock(base, "anything at all"));  // already open: not tried
    EXPECT_EQ(tk_test::read_text(base / "Unlocked" / "owners.json"), "{\"by_device\": {}}");

    // Disable copies the items back out and then removes both the image and the mount folder, so
    // the base folder is as it was before enable.
    ASSERT_TRUE(lock::disable(base));
    EXPECT_FALSE(lock::status(base).on);
    EXPECT_FALSE(fs::exists(base / "Protected.sparsebundle"));
    EXPECT_FALSE(fs::exists(base / "Unlocked"));
    EXPECT_EQ(tk_test::read_text(base / "MacPulls" / "2026-01-01" / "chat.db"), "messages");
    EXPECT_EQ(fs::hard_link_count(base / "MacPulls" / "linked.db"), 2u);
}

TEST_F(StoreLock, PasswordRules) {
    struct Case {
        const char* password;
        const char* error;  // none: accepted
    };
    const char* line_break = "A password cannot contain a line break.";
    // The cases share one folder and the order matters: the refused ones must leave the lock off
    // for the next, and the accepted one comes last because it turns the lock on for the checks
    // after the loop. The texts with a line break have at least eight characters, so length is not
    // what refuses them.
    const Case cases[] = {
        {"ééééééé", "Use at least 8 characters."},  // fourteen bytes, seven characters
        {"ab\ncdefghij", line_break},  // would have protected the store with "ab"
        {"abcdefgh\r", line_break},
        {"abcdefghij\n", line_break},
        {"éééééééé", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        auto r = lock::enable(base, c.password);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_FALSE(lock::status(base).on);
            EXPECT_TRUE(fs::exists(base / "owners.json"));
        } else {
            ASSERT_TRUE(r) << r.error().message();
        }
    }
    EXPECT_EQ(lock::enable(base, "éééééééé").error().message(), "The lock is already on.");
    ASSERT_TRUE(lock::lock(base));
    // Unlock checks for a line break too and says so, instead of calling the password wrong.
    EXPECT_EQ(lock::unlock(base, "éé\néééééé").error().message(), line_break);
    EXPECT_TRUE(lock::locked(base));
}

// An open file keeps a plain detach from succeeding, so lock() has to try again with force. That
// makes two calls, both counted by the tool; enable used the real tool and adds none.
TEST_F(StoreLock, LockWithAFileStillOpenForcesTheDetach) {
    ASSERT_TRUE(lock::enable(base, password));
    FailingTool tool;
    // Close-on-exec keeps the descriptor out of programs started by the tool, so this process
    // alone holds the file open.
    int fd = ::open((base / "Unlocked" / "owners.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(lock::lock(base, tool));
    ::close(fd);
    EXPECT_EQ(tool.detaches, 2);
    EXPECT_FALSE(lock::is_open(base));
}

// The cases run one after another on the same folder, so a rollback that left something behind
// would also upset the next case. Afterwards the lock is off, neither image nor mount folder
// exists, and the originals are still in place.
TEST_F(StoreLock, AFailedStepOfEnableRollsBackCompletely) {
    struct Case {
        FailingTool::Step step;
        const char* message;
    };
    const Case cases[] = {
        {FailingTool::Step::create, "Could not make the encrypted store: disk full"},
        {FailingTool::Step::attach, "Could not unlock: no fuse"},
        {FailingTool::Step::copy_vault, nullptr},  // the disk ran out of room
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        FailingTool tool;
        tool.fail = c.step;
        auto r = lock::enable(base, password, tool);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  c.message ? std::string(c.message)
                            : "Could not copy " + (base / "Vault").string() +
                                  ": the disk is full. Free some space on it and try again.");
        EXPECT_FALSE(lock::status(base).on);
        EXPECT_FALSE(lock::is_open(base));
        EXPECT_FALSE(fs::exists(base / "Protected.sparsebundle"));
        EXPECT_FALSE(fs::exists(base / "Unlocked"));
        EXPECT_EQ(tk_test::read_text(base / "MacPulls" / "2026-01-01" / "chat.db"), "messages");
        EXPECT_TRUE(fs::exists(base / "Vault" / "objects"));
        EXPECT_TRUE(fs::exists(base / "owners.json"));
    }
}

// When one item cannot be copied out, those already copied must go again: the image stays the only
// copy, open and still in use. Nothing may be half moved, so a second disable with a working tool
// succeeds.
TEST_F(StoreLock, AFailedCopyOfDisableLeavesNoPlaintextBesideTheImage) {
    ASSERT_TRUE(lock::enable(base, password));
    FailingTool tool;
    tool.fail = FailingTool::Step::copy_back;
    auto r = lock::disable(base, tool);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Could not copy " + (base / "Unlocked" / "owners.json").string() + ": Input/output error");
    EXPECT_TRUE(lock::is_open(base));
    for (const char* item : {"MacPulls", "Vault", "owners.json"}) EXPECT_FALSE(fs::exists(base / item)) << item;
    ASSERT_TRUE(lock::disable(base));
    EXPECT_TRUE(fs::exists(base / "owners.json"));
}

// The fixture's own folder is not used here; a second, empty one shows that enable needs no items
// to protect. Locking while the lock is off succeeds without calling the tool, hence no detaches.
TEST_F(StoreLock, EmptyFolderAndStatesWithoutTheTool) {
    tk_test::TempDir other;
    fs::path empty = other / "com.larkspire.threadkeep";
    fs::create_directories(empty);
    FailingTool tool;
    EXPECT_TRUE(lock::lock(empty, tool));  // off: nothing to do
    EXPECT_EQ(tool.detaches, 0);
    EXPECT_EQ(lock::disable(empty).error().message(), "Unlock first.");
    ASSERT_TRUE(lock::enable(empty, password));
    EXPECT_TRUE(fs::is_empty(empty / "Unlocked"));
    // TearDown() only knows the fixture's folder, so this one has to be detached here, before its
    // temporary folder is removed.
    ASSERT_TRUE(lock::lock(empty));
}

// Every regular file of the protected items below `root`, by relative path, with its bytes.
std::map<std::string, std::string> items_in(const fs::path& root) {
    // Paths are relative to root so that the map of the base folder can be compared directly with
    // the map of the mounted image. Items that do not exist add nothing, so a locked store without
    // leftovers gives an empty map.
    std::map<std::string, std::string> out;
    for (const auto& item : lock::protected_items) {
        const fs::path p = root / item;
        // symlink_status() does not follow links, so an item that is itself a link is not taken
        // for the file or folder it points to.
        if (fs::is_regular_file(fs::symlink_status(p))) out[std::string(item)] = tk_test::read_text(p);
        if (!fs::is_directory(fs::symlink_status(p))) continue;
        for (const auto& e : fs::recursive_directory_iterator(p)) {
            const std::string rel = fs::relative(e.path(), root).string();
            // Folders are recorded too, or the loss of an empty one such as Vault/objects would go
            // unnoticed.
            out[rel] = e.is_regular_file() ? tk_test::read_text(e.path()) : "(folder)";
        }
    }
    return out;
}

// Runs `change` in a child process that dies without any clean-up right after step `kill_at`
// (counted from 0); true when the change ran to its end before that step.
bool run_killed_at(int kill_at, const std::function<bool()>& change) {
    // The hook is set in the child only, so the parent's later calls run without it. Leaving
    // through _exit() skips destructors and exit handlers, which makes the stop as abrupt as a
    // kill and also keeps the child from running on into the remaining tests.
    const pid_t child = ::fork();
    if (child == 0) {
        int steps = 0;
        lock::set_step_hook([&](std::string_view) {
            // Steps count from 0: with kill_at 2 the child gets past the steps 0 and 1 and dies at
            // the third.
            if (steps++ == kill_at) ::_exit(9);
        });
        ::_exit(change() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Only exit code 0 counts as finished. A kill gives 9 and a change that failed gives 1, and
    // both make the caller go on with the next step.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(StoreLock, AKillAtAnyStepLeavesTheStoreWhollyInsideOrWhollyOutside) {
    const auto before = items_in(base);
    // Two folders and four files: the dated folder with chat.db, linked.db, the objects folder,
    // owners.json and merges.json. The check keeps the comparisons below from passing on an empty
    // map.
    ASSERT_EQ(before.size(), 6u);
    enum class Change { enable, disable };
    for (Change change : {Change::enable, Change::disable}) {
        bool finished = false;
        // Kills after step 0, then 1, and so on until a run gets to its end, so steps added later
        // are covered without a change here.
        for (int kill_at = 0; !finished; ++kill_at) {
            SCOPED_TRACE(::testing::Message() << (change == Change::enable ? "enable" : "disable") << " killed after step "
                                              << kill_at);
            // Stops the loop if the change never finishes, for example because it fails each time.
            ASSERT_LT(kill_at, 30);
            // A disable has to start from an open store. The round before may have ended with the
            // lock on or off, so it is turned on if needed; unlocking an open store does nothing.
            if (change == Change::disable) {
                if (!lock::status(base).on) {
                    ASSERT_TRUE(lock::enable(base, password));
                }
                ASSERT_TRUE(lock::unlock(base, password));
            }
            finished = run_killed_at(kill_at, [&] {
                return change == Change::enable ? lock::enable(base, password).has_value()
                                                : lock::disable(base).has_value();
            });
            // Start-up.
            EXPECT_FALSE(lock::recover(base));  // this build never leaves an unproven image
            // A mount can outlive the process that made it, so whatever the killed child left
            // attached is closed before the folder is looked at.
            ASSERT_TRUE(lock::lock(base));

            for (const auto& e : fs::directory_iterator(base)) {
                // These are working names; after recovery none may remain, whichever side the
                // store ended up on.
                EXPECT_FALSE(e.path().filename().string().starts_with(".tk-lock-")) << e.path();
            }
            // Both outcomes are right as long as they are complete: with the lock on, everything
            // is in the image and nothing beside it; with it off, everything is outside and there
            // is no mount folder.
            if (lock::status(base).on) {
                EXPECT_TRUE(lock::locked(base));
                EXPECT_TRUE(items_in(base).empty()) << "plaintext beside the image";
                ASSERT_TRUE(lock::unlock(base, password));
                EXPECT_EQ(items_in(base / "Unlocked"), before);
                // The next enable round has to start with the lock off. In the disable rounds the
                // store stays on and open, which is how the next one starts.
                if (change == Change::enable) {
                    ASSERT_TRUE(lock::disable(base));
                }
            } else {
                EXPECT_FALSE(fs::exists(base / "Unlocked"));
                EXPECT_EQ(items_in(base), before);
            }
        }
    }
}

// An image under its final name beside the originals, as a build that copied into it in place left
// it when killed: only what it got to copy is inside.
TEST_F(StoreLock, PlaintextBesideTheImageGoesOnlyWhenTheImageIsMarkedWhole) {
    // Recovery may delete the originals only if the image is marked whole. The second case has all
    // four items inside but no mark, and counts as unfinished just like the first. With no
    // originals left the image is the only copy, so the last case stays on even without a mark.
    struct Case {
        const char* what;
        std::size_t items_copied;  // of the four present, in the order they go in
        bool marked, originals_left, left_mounted;
        bool on_after;
    };
    const Case cases[] = {
        {"killed during the copy, image left mounted", 1, false, true, true, false},
        {"killed after the copy, without the mark", 4, false, true, false, false},
        {"enable killed after its commit", 4, true, true, false, true},
        {"a finished lock made before the mark", 4, false, false, false, true},
    };
    ImageTool& tool = tk_core::platform::image_tool();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tk_test::TempDir dir;
        const fs::path app = dir / "com.larkspire.threadkeep";
        fill_store(app);
        const auto before = items_in(app);
        const fs::path image = app / lock::image_name, mount = app / lock::mount_name;
        // The image is built with the tool directly, not through enable(), because enable() would
        // not leave these states behind.
        ASSERT_TRUE(tool.create(image, password));
        fs::create_directory(mount);
        ASSERT_TRUE(tool.attach(image, mount, password));
        std::size_t copied = 0;
        for (std::string_view item : lock::protected_items) {
            // Goes on through the list without copying once the wanted number is reached, and
            // skips protected items that fill_store() did not make.
            if (copied == c.items_copied || !fs::exists(app / item)) continue;
            ASSERT_TRUE(tool.copy(app / item, mount / item));
            ++copied;
        }
        // Detaching is left out for the killed copy, so recovery also has to cope with an image
        // that is still mounted.
        if (!c.left_mounted) {
            ASSERT_TRUE(tool.detach(mount, false));
        }
        if (c.marked) {
            ASSERT_TRUE(tk_core::platform::mark_image_whole(image));
        }
        if (!c.originals_left)
            for (std::string_view item : lock::protected_items) fs::remove_all(app / item);

        const auto note = lock::recover(app);
        ASSERT_EQ(lock::status(app).on, c.on_after);
        if (c.on_after) {
            // A note is returned only when something was put aside; finishing a lock that had
            // already been committed is silent.
            EXPECT_FALSE(note);
            EXPECT_TRUE(items_in(app).empty()) << "plaintext beside the image";
            ASSERT_TRUE(lock::unlock(app, password));
            EXPECT_EQ(items_in(mount), before);
            // This folder is outside the fixture's, so it must be detached before dir goes out of
            // scope.
            ASSERT_TRUE(lock::lock(app));
        } else {
            // The unfinished image is renamed, not deleted, and the note names its new path so
            // that the user can find it. The originals stay in use.
            const fs::path aside = app / "Protected (unfinished).sparsebundle";
            ASSERT_TRUE(note);
            EXPECT_NE(note->find(aside.string()), std::string::npos) << *note;
            EXPECT_EQ(items_in(app), before);
            // gocryptfs keeps its settings file in the encrypted folder, so finding it here shows
            // that the image itself was moved.
            EXPECT_TRUE(fs::exists(aside / "gocryptfs.conf"));
            EXPECT_FALSE(fs::exists(mount));
        }
    }
}

}  // namespace
