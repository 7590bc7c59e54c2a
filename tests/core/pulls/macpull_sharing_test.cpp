/*
 * Exercises the sharing of identical attachments between pull folders, where duplicates become
 * hard links to one file and a record in the root lists them. Each test builds its own temporary
 * root with hand-written files and judges the outcome by byte counts, inode numbers and the record
 * loaded back from disk. Sharing has to run before checking or unsharing has anything to work on,
 * and unsharing leaves a record that turns later sharing off.
 */
#include "pulls/macpull_sharing.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pulls/macpull_copy.hpp"
#include "pulls/macpull_status.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp = tk_core::macpull;

// The stream is a temporary, so the bytes are flushed and the file closed before the next
// statement reads the tree.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Equal inodes within one temporary directory mean two names of one file, which comparing contents
// could not tell from two copies.
ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

// Pull folders with records, made by hand so each test controls every attachment.
struct Root {
    tk_test::TempDir tmp;
    fs::path root = tmp / "MacPulls";

    // Gives the pull a time that many seconds after a fixed instant, so 2 yields 1'700'000'002'000
    // ms. The tests number their pulls in name order, so sorting by name or by time gives the same
    // order.
    fs::path pull(const std::string& name, int second) {
        fs::path dir = root / name;
        mp::MacPull m;
        m.pulled_at = *tk_core::time::UtcTime::from_unix_millis(1'700'000'000'000 + second * 1000);
        m.attachments = m.has_messages = true;
        write(dir / "mac-pull.json", mp::record_text(m));
        return dir;
    }
};

TEST(Sharing, LinksIdenticalFilesToTheKeeperThatSortsFirst) {
    Root r;
    fs::path a = r.pull("2024-01-01-000000-000", 1), b = r.pull("2024-02-01-000000-000", 2);
    write(a / "Attachments/x/photo.jpg", "same content");
    write(b / "Attachments/x/photo.jpg", "same content");
    write(b / "Attachments/x/photo.sharing", "a real attachment with that name");
    write(b / "Attachments/empty", "");
    write(a / "Attachments/empty", "");
    // Same length as the file called different, 8 bytes, but other content: equal size alone must
    // not link them.
    write(a / "Attachments/lonely", "12345678");
    write(b / "Attachments/different", "87654321");

    // One of the two 12-byte photos becomes a link, which saves 12 bytes; the empty pair and the
    // 8-byte pair add nothing.
    EXPECT_EQ(mp::share_files(r.root), 12u);
    EXPECT_EQ(inode(a / "Attachments/x/photo.jpg"), inode(b / "Attachments/x/photo.jpg"));
    EXPECT_NE(inode(a / "Attachments/empty"), inode(b / "Attachments/empty"));
    EXPECT_NE(inode(a / "Attachments/lonely"), inode(b / "Attachments/different"));
    EXPECT_EQ(tk_test::read_text(b / "Attachments/x/photo.sharing"), "a real attachment with that name");

    auto record = mp::SharedRecord::load(r.root);
    ASSERT_EQ(record.files.size(), 1u);
    EXPECT_EQ(record.files[0].paths, (std::vector<std::string>{"2024-01-01-000000-000/Attachments/x/photo.jpg",
                                                               "2024-02-01-000000-000/Attachments/x/photo.jpg"}));
    EXPECT_EQ(record.files[0].size, 12u);
    EXPECT_EQ(record.pulls, (std::vector<std::string>{"2024-01-01-000000-000", "2024-02-01-000000-000"}));
    EXPECT_EQ(tk_test::read_text(r.root / "shared-files.json").find('\n'), std::string::npos);  // compact

    EXPECT_EQ(mp::share_files(r.root), 0u);  // nothing came or went
    mp::enable_sharing(r.root);
    EXPECT_EQ(mp::share_files(r.root), 0u);  // full pass, already shared
    // Turning sharing on again and running the full pass keeps the existing group rather than
    // dropping it or adding a second one.
    EXPECT_EQ(mp::SharedRecord::load(r.root).files.size(), 1u);

    auto status = mp::status(r.tmp / "home", r.root);
    EXPECT_EQ(status.sharing.saved_bytes, 12u);
    EXPECT_EQ(status.sharing.files, 1u);
    EXPECT_TRUE(status.sharing.enabled);
}

TEST(Sharing, ThreeCopiesWithTwoAlreadySharedLinkOnlyTheThird) {
    Root r;
    fs::path a = r.pull("a", 1), b = r.pull("b", 2), c = r.pull("c", 3);
    write(a / "Attachments/f", "bytes");
    fs::create_directories(b / "Attachments");
    fs::create_hard_link(a / "Attachments/f", b / "Attachments/f");
    write(c / "Attachments/f", "bytes");
    // Only the copy in c still takes its own 5 bytes; counting the existing link in b as well
    // would give 10.
    EXPECT_EQ(mp::share_files(r.root), 5u);
    EXPECT_EQ(inode(c / "Attachments/f"), inode(a / "Attachments/f"));
    EXPECT_EQ(mp::SharedRecord::load(r.root).files.at(0).paths.size(), 3u);
}

TEST(Sharing, CheckFindsDamageAndUnshareGivesEveryFileItsOwnCopy) {
    Root r;
    fs::path a = r.pull("a", 1), b = r.pull("b", 2), c = r.pull("c", 3);
    for (const auto& dir : {a, b, c}) write(dir / "Attachments/f", "abcdef");
    for (const auto& dir : {a, b}) write(dir / "Attachments/g", "xyz");
    // Three copies of the 6-byte f leave two to replace, and two copies of the 3-byte g leave one:
    // 12 + 3 = 15.
    ASSERT_EQ(mp::share_files(r.root), 6u * 2 + 3u);

    auto ok = mp::check_shared(r.root);
    // Counts shared contents, not paths: f and g make 2, though five paths lead to them.
    EXPECT_EQ(ok.checked, 2u);
    EXPECT_TRUE(ok.damaged.empty());
    { std::ofstream(a / "Attachments/g", std::ios::binary | std::ios::trunc) << "XYZ"; }
    // The write above truncates in place, so the inode stays and the change shows under both
    // names. The size is still 3 bytes, so only the content can give the damage away.
    auto bad = mp::check_shared(r.root);
    EXPECT_EQ(bad.damaged, (std::vector<std::string>{"a/Attachments/g", "b/Attachments/g"}));

    auto copied = mp::unshare_files(r.root);
    ASSERT_TRUE(copied);
    // Matches what sharing saved, since each link beyond the first name needs its bytes written
    // out again, the damaged g included.
    EXPECT_EQ(*copied, 6u * 2 + 3u);
    EXPECT_NE(inode(a / "Attachments/f"), inode(b / "Attachments/f"));
    EXPECT_NE(inode(b / "Attachments/f"), inode(c / "Attachments/f"));
    auto record = mp::SharedRecord::load(r.root);
    EXPECT_FALSE(record.enabled);
    EXPECT_TRUE(record.files.empty());
    EXPECT_EQ(mp::share_files(r.root), 0u);  // off
}

TEST(Sharing, UnshareStopsAtAMissingFileAndKeepsTheRecord) {
    Root r;
    fs::path a = r.pull("a", 1), b = r.pull("b", 2);
    for (const auto& dir : {a, b}) write(dir / "Attachments/f", "abcdef");
    ASSERT_EQ(mp::share_files(r.root), 6u);
    fs::remove_all(b);
    // With b gone its file cannot be given a copy of its own, so the call fails and must leave
    // sharing on and the group recorded.
    EXPECT_FALSE(mp::unshare_files(r.root));
    EXPECT_TRUE(mp::SharedRecord::load(r.root).enabled);
    EXPECT_EQ(mp::SharedRecord::load(r.root).files.size(), 1u);
}

TEST(Sharing, MissingRecordReadsAsOn) {
    Root r;
    fs::create_directories(r.root);
    EXPECT_TRUE(mp::SharedRecord::load(r.root).enabled);
    // Succeeds with nothing to copy and still has to write a record, because a missing one would
    // read as on.
    ASSERT_TRUE(mp::unshare_files(r.root));
    EXPECT_FALSE(mp::SharedRecord::load(r.root).enabled);
}

}  // namespace
