/*
 * Covers the file helpers around database snapshots: reading Apple timestamps, creating and
 * sweeping temporary folders, expanding home paths, measuring folders and building SQLite URIs.
 * The temporary folders carry the id of the process that made them in their name, and the sweeps
 * use it to decide what may be removed. The tests point TMPDIR at a folder of their own, so sweeps
 * never reach the real one.
 */
#include "foundation/snapshot_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/hashing.hpp"
#include "denied_files.hpp"
#include "processes.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tk_core::library {
namespace {

namespace fs = std::filesystem;

TEST(AppleTime, SecondsNanosecondsAndTheBoundary) {
    struct Case {
        std::int64_t value;
        const char* expected;  // nullptr: no time
    };
    // Values count from 2001 in seconds or nanoseconds, told apart by size. 1'000'000'000'000 is
    // still seconds and lands in year 33689, while one more is read as nanoseconds: 1000 s and 1
    // ns, or 00:16:40.000000001. Zero means no time, but -1 is a real second before 2001.
    const Case cases[] = {
        {0, nullptr},
        {1, "2001-01-01T00:00:01Z"},
        {700'000'000, "2023-03-08T20:26:40Z"},
        {700'000'000'000'000'000, "2023-03-08T20:26:40Z"},
        {1'000'000'000'000, "+33689-09-27T01:46:40Z"},
        {1'000'000'000'001, "2001-01-01T00:16:40.000000001Z"},
        {-978'307'200, "1970-01-01T00:00:00Z"},
        {-1, "2000-12-31T23:59:59Z"},
        {INT64_MAX, "2293-04-11T23:47:16.854775807Z"},
        {-9'000'000'000'000'000'000, nullptr},
    };
    for (const auto& c : cases) {
        auto t = apple_time(c.value);
        if (c.expected == nullptr) {
            EXPECT_FALSE(t) << c.value;
        } else {
            ASSERT_TRUE(t) << c.value;
            EXPECT_EQ(t->to_rfc3339(), c.expected) << c.value;
        }
    }
}

TEST(TempFolders, OwnerIdsOfNames) {
    // The owner is the number right after a known prefix, and whatever follows the next dash is
    // ignored. A leading plus is accepted; a minus, a blank or letters are not. 4294967295 is the
    // largest 32-bit value, and one more is refused instead of wrapping round to another process.
    EXPECT_EQ(temp_owner("tk-snapshot-12-34-0"), 12u);
    EXPECT_EQ(temp_owner("tk-demo-+42-x"), 42u);
    EXPECT_EQ(temp_owner("tk-demo-7"), 7u);
    EXPECT_EQ(temp_owner("tk-vault-4294967295-compare"), 4294967295u);
    EXPECT_FALSE(temp_owner("tk-vault-4294967296-compare"));
    EXPECT_FALSE(temp_owner("tk-snapshot-abc-1"));
    EXPECT_FALSE(temp_owner("tk-snapshot-"));
    EXPECT_FALSE(temp_owner("tk-snapshot--1"));
    EXPECT_FALSE(temp_owner("tk-pdf- 5"));
    EXPECT_FALSE(temp_owner("tk-other-5"));
}

TEST(TempFolders, CreatedPrivateAndExclusively) {
    tk_test::TempDir tmp;
    tk_test::ScopedEnv env("TMPDIR", tmp.path().string());
    auto made = create_temp_folder("tk-pdf-1-a");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, tmp / "tk-pdf-1-a");
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    // Only the owner may enter, since the folders can hold private data.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing folder is refused and not reused, so two callers never share one.
    EXPECT_FALSE(create_temp_folder("tk-pdf-1-a"));
    // A link planted under the name is not followed.
    fs::create_directory(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "tk-pdf-1-b");
    EXPECT_FALSE(create_temp_folder("tk-pdf-1-b"));
}

TEST(TempFolders, SweepRemovesOnlyFoldersOfGoneProcessesAndOwnOnRequest) {
    tk_test::TempDir tmp;
    tk_test::ScopedEnv env("TMPDIR", tmp.path().string());
    const auto dead = static_cast<pid_t>(tk_test::dead_pid());
    pid_t live = ::fork();
    // The child only waits, to provide an id that is alive but not our own. Should pause return,
    // _exit ends it without running the rest of the test in a second process.
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    std::string self = std::to_string(::getpid()), gone = std::to_string(dead), other = std::to_string(live);

    // Among these seven folders only the tk-pdf and tk-demo ones have both a known prefix and a
    // dead owner. The others belong to live processes, have no readable id, or carry an unknown
    // prefix.
    for (const std::string& name : {"tk-snapshot-" + self + "-1-0", "tk-pdf-" + gone + "-x", "tk-demo-+" + gone,
                                    "tk-vault-" + other + "-compare", std::string("tk-snapshot-abc-1"), std::string("tk-snapshot-"),
                                    "tk-other-" + gone}) {
        tmp.write(name + "/file", "x");
    }
    tmp.write("tk-decrypted-" + gone + "-keep", "a plain file, not a folder");
    tmp.write("precious/data", "keep me");
    // Name and dead owner both fit, but it is a link: neither the link nor the precious folder
    // behind it may be touched.
    fs::create_directory_symlink(tmp / "precious", tmp / ("tk-selfcheck-" + gone));

    EXPECT_EQ(clean_stale_temp(), 2u);
    EXPECT_FALSE(fs::exists(tmp / ("tk-pdf-" + gone + "-x")));
    EXPECT_FALSE(fs::exists(tmp / ("tk-demo-+" + gone)));
    for (const std::string& kept : {"tk-snapshot-" + self + "-1-0", "tk-vault-" + other + "-compare",
                                    std::string("tk-snapshot-abc-1"), std::string("tk-snapshot-"), "tk-other-" + gone,
                                    "tk-decrypted-" + gone + "-keep", std::string("precious/data")}) {
        EXPECT_TRUE(fs::exists(tmp / kept)) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(tmp / ("tk-selfcheck-" + gone)));

    // Folders of the running process go only through this call, as they may still be in use during
    // an ordinary sweep.
    EXPECT_EQ(clean_own_temp(), 1u);
    EXPECT_FALSE(fs::exists(tmp / ("tk-snapshot-" + self + "-1-0")));
    EXPECT_TRUE(fs::exists(tmp / ("tk-vault-" + other + "-compare")));
    EXPECT_TRUE(fs::exists(tmp / "precious/data"));

    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    // The child has been killed and also waited for; until then it would linger as a zombie whose
    // id still exists. Now its tk-vault folder counts as stale.
    EXPECT_EQ(clean_stale_temp(), 1u);

    {
        tk_test::DeniedFiles denied(tmp.path());
        EXPECT_EQ(clean_own_temp(), 0u);
    }
}

TEST(ExpandHome, OnlyTildeSlash) {
    // The home folder is taken from this variable here, so the result does not depend on who runs
    // the test.
    tk_test::ScopedEnv home("TK_TEST_HOME", "/home/someone");
    EXPECT_EQ(expand_home("~/Library/SMS/a.jpg"), fs::path("/home/someone/Library/SMS/a.jpg"));
    EXPECT_EQ(expand_home("~/"), fs::path("/home/someone/"));
    // Only a tilde followed by a slash is expanded; a lone tilde or another user's home stays as
    // written.
    EXPECT_EQ(expand_home("~"), fs::path("~"));
    EXPECT_EQ(expand_home("~bob/x"), fs::path("~bob/x"));
    EXPECT_EQ(expand_home("/var/mobile/Library/a.jpg"), fs::path("/var/mobile/Library/a.jpg"));
}

TEST(FolderSize, CountsRegularFilesWithoutFollowingLinks) {
    tk_test::TempDir dir;
    dir.write("tree/a", std::string(100, 'a'));
    dir.write("tree/sub/deeper/b", std::string(23, 'b'));
    dir.write("tree/empty/.keep", "");
    dir.write("outside/big", std::string(5000, 'c'));
    fs::create_symlink(dir / "outside/big", dir / "tree/link-to-big");
    fs::create_directory_symlink(dir / "outside", dir / "tree/link-to-folder");
    fs::create_hard_link(dir / "tree/a", dir / "tree/hard");
    // 100 for a, 100 again for its hard link and 23 for b make 223. The 5000 bytes outside are
    // reachable only through links and do not count.
    EXPECT_EQ(folder_size(dir / "tree"), 223u);
    EXPECT_EQ(folder_size(dir / "missing"), 0u);
    // A path to a file, like a missing one, gives zero: only folders are measured.
    EXPECT_EQ(folder_size(dir / "tree/a"), 0u);
    tk_test::DeniedFiles denied(dir / "tree/sub");
    // The unreadable subfolder is left out, which takes away its 23 bytes, and the rest is still
    // added up.
    EXPECT_EQ(folder_size(dir / "tree"), 200u);
}

TEST(ImmutableUri, PercentEncodesAwkwardPaths) {
    // An unescaped ? or # would end the path, and "mode=rw" in a file name would then reach SQLite
    // as an option. The percent sign must be escaped too, or it would be decoded. A byte that is
    // not UTF-8 becomes the replacement character, EF BF BD.
    const std::pair<fs::path, const char*> cases[] = {
        {"/Users/a b/chat.db", "file:/Users/a%20b/chat.db?immutable=1"},
        {"/tmp/ä.db", "file:/tmp/%C3%A4.db?immutable=1"},
        {"/x/A-Z_a.z~0/9", "file:/x/A-Z_a.z~0/9?immutable=1"},
        {"/q?mode=rw#f%&.db", "file:/q%3Fmode%3Drw%23f%25%26.db?immutable=1"},
        {"/bad\xff/x", "file:/bad%EF%BF%BD/x?immutable=1"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(immutable_uri(path), uri) << path;
}

}  // namespace
}  // namespace tk_core::library
