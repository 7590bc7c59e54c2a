/*
 * Runs the backup delegate against real files in a temporary folder that holds both its root and a
 * sibling folder outside it. The tests do one operation through the delegate and then look at the
 * disk with std::filesystem or the test helpers, so a wrong result can't hide behind the
 * delegate's own view. Two rules return throughout: nothing outside the root is touched, and
 * failures other than a missing file opened for reading come back as InternalError.
 */
#include "services/backup_delegate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "temp_dir.hpp"

namespace mb = phonelink::services::mobilebackup2;
namespace fs = std::filesystem;
using Kind = phonelink::PhonelinkError::Kind;

namespace {

// Each test gets a new folder with an empty root. The file outside/secret is the witness: tests
// that plant links towards it check afterwards that it still says "keep".
class FsDelegate : public ::testing::Test {
protected:
    tk_test::TempDir dir;
    fs::path root = dir / "root";
    fs::path outside = dir / "outside";
    mb::FsBackupDelegate delegate{root};

    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(outside);
        dir.write("outside/secret", "keep");
    }
    // Returns the contents, or the error text in angle brackets when the file can't be opened. A
    // read that fails halfway looks like the end of the file, so compare the whole text.
    std::string read(const fs::path& p) {
        auto reader = delegate.open_file_read(p);
        if (!reader) return "<" + reader.error().message() + ">";
        std::string out;
        // Four bytes make "old contents" (12 bytes) take at least three reads, which checks that
        // the reader keeps its position.
        char buf[4];
        for (;;) {
            auto n = (*reader)->read(buf);
            if (!n || *n == 0) return out;
            out.append(buf, *n);
        }
    }
    // Returns an empty string on success, so a failed comparison prints the reason.
    std::string write(const fs::path& p, std::string_view text) {
        auto writer = delegate.create_file_write(p);
        if (!writer) return writer.error().message();
        return (*writer)->write_all(text) ? "" : "write failed";
    }
};

// f_bavail counts the blocks open to ordinary users, in units of f_frsize; f_bfree would also
// include the reserved ones.
std::uint64_t volume_free(const fs::path& p) {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(p.c_str(), &st), 0);
    return std::uint64_t{st.f_frsize} * st.f_bavail;
}

TEST_F(FsDelegate, FreeSpaceOfTheNearestExistingFolder) {
    auto expected = volume_free(root);
    auto got = delegate.get_free_disk_space(root / "missing" / "deeper");
    // Other processes can write to the volume between the two measurements, hence the 64 MiB of
    // tolerance.
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 64.0 * 1024 * 1024);
    // The explicit length keeps the zero byte inside the name; a plain literal would end at "a".
    EXPECT_GT(mb::free_disk_space(fs::path("/") / std::string("a\0b", 3)), 0u);
    // A relative path that doesn't exist gives the fixed answer of 2^50 bytes, not 0 and not an
    // error.
    EXPECT_EQ(mb::free_disk_space("relative-missing"), std::uint64_t{1} << 50);
}

TEST_F(FsDelegate, WritesReadsAndTruncates) {
    EXPECT_EQ(write(root / "f", "old contents"), "");
    EXPECT_EQ(read(root / "f"), "old contents");
    // The second writer opens a longer file: without truncation "new" would be followed by the
    // rest of "old contents".
    auto writer = delegate.create_file_write(root / "f");
    ASSERT_TRUE(writer);
    EXPECT_EQ(tk_test::read_text(root / "f"), "");  // empty before any byte is written
    ASSERT_TRUE((*writer)->write_all("new"));
    EXPECT_EQ(tk_test::read_text(root / "f"), "new");  // visible before the writer is released

    // Creating a file doesn't create its folder. The kind is InternalError even for a missing
    // folder, and the system's text travels in carried_text().
    auto missing_folder = delegate.create_file_write(root / "nofolder" / "f");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().kind(), Kind::InternalError);
    EXPECT_EQ(missing_folder.error().carried_text(), "No such file or directory (os error 2)");
}

TEST_F(FsDelegate, OpenForReadReportsOnlyAMissingFileAsNotFound) {
    fs::create_directories(root / "folder");
    fs::create_symlink(outside / "secret", root / "link");
    // The root itself and an existing file outside it are refused with InternalError, so NotFound
    // is left to mean that a path inside the root has nothing there.
    const std::pair<fs::path, Kind> cases[] = {
        {root / "missing", Kind::NotFound},
        {root / "nofolder" / "missing", Kind::NotFound},
        {root / "link", Kind::InternalError},  // never followed
        {root, Kind::InternalError},
        {outside / "secret", Kind::InternalError},
    };
    for (const auto& [path, kind] : cases) {
        auto r = delegate.open_file_read(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind(), kind) << path;
    }
    // A folder opens and then fails to read, with the system's text.
    auto folder = delegate.open_file_read(root / "folder");
    ASSERT_TRUE(folder);
    char buf[4];
    auto n = (*folder)->read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(mb::system_error_text(n.error()), "Is a directory (os error 21)");
    // Opening a pipe for reading normally blocks until someone opens it for writing. Nobody does
    // here, so a delegate that waited would hang the test.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(delegate.open_file_read(root / "pipe"));  // refused, not waited on
}

TEST_F(FsDelegate, CreatesFoldersWithParents) {
    ASSERT_TRUE(delegate.create_dir_all(root / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
    EXPECT_TRUE(delegate.create_dir_all(root / "a" / "b"));  // existing
    // A regular file in the middle of the path can't be turned into a folder.
    dir.write("root/file", "x");
    EXPECT_FALSE(delegate.create_dir_all(root / "file" / "sub"));

    // A root that does not exist yet is made with the first folder.
    mb::FsBackupDelegate fresh(dir / "new" / "root");
    ASSERT_TRUE(fresh.create_dir_all(dir / "new" / "root" / "udid"));
    EXPECT_TRUE(fs::is_directory(dir / "new" / "root" / "udid"));
}

TEST_F(FsDelegate, RemovesTreesAndFiles) {
    dir.write("root/t/a/b/file", "x");
    dir.write("root/t/top", "y");
    // The link sits deep inside the tree, so a removal that descended through it would delete the
    // secret.
    fs::create_directory_symlink(outside, root / "t" / "a" / "out");
    ASSERT_TRUE(delegate.remove(root / "t"));
    EXPECT_FALSE(fs::exists(root / "t"));
    EXPECT_EQ(tk_test::read_text(outside / "secret"), "keep");

    dir.write("root/f", "x");
    EXPECT_TRUE(delegate.remove(root / "f"));
    // Removing something that isn't there is an error. Callers that want to tolerate it have to
    // check for existence first.
    auto missing = delegate.remove(root / "f");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::InternalError);

    // A link to a folder goes as a link; its target stays.
    fs::create_directory_symlink(outside, root / "linkdir");
    EXPECT_TRUE(delegate.remove(root / "linkdir"));
    EXPECT_TRUE(fs::exists(outside / "secret"));

    EXPECT_FALSE(delegate.remove(root));
    EXPECT_TRUE(fs::exists(root));
}

TEST_F(FsDelegate, RenamesAndCopies) {
    dir.write("root/a", "A");
    dir.write("root/b", "B");
    // The target exists already: rename replaces it without complaint.
    ASSERT_TRUE(delegate.rename(root / "a", root / "b"));
    EXPECT_EQ(tk_test::read_text(root / "b"), "A");
    EXPECT_FALSE(delegate.rename(root / "b", root / "nofolder" / "c"));

    ASSERT_TRUE(delegate.copy(root / "b", root / "c"));
    EXPECT_EQ(tk_test::read_text(root / "c"), "A");
    // A copy that truncated its target before reading the source would leave an empty file here.
    ASSERT_TRUE(delegate.copy(root / "c", root / "c"));  // onto itself: kept whole
    EXPECT_EQ(tk_test::read_text(root / "c"), "A");
    EXPECT_EQ(delegate.copy(root / "missing", root / "d").error().kind(), Kind::InternalError);

    dir.write("root/folder/inner", "x");
    // Copying a folder makes an empty folder of the new name, with its missing parent "x"; the
    // file "inner" isn't copied along.
    ASSERT_TRUE(delegate.copy(root / "folder", root / "x" / "copy"));
    EXPECT_TRUE(fs::is_directory(root / "x" / "copy"));
    EXPECT_TRUE(fs::is_empty(root / "x" / "copy"));
}

TEST_F(FsDelegate, NeverFollowsLinksOutOfTheRoot) {
    fs::create_directory_symlink(outside, root / "out");
    fs::create_symlink(outside / "secret", root / "secretlink");
    dir.write("root/mine", "m");

    // Links are tried both as a folder on the way (out) and as the last part of the path
    // (secretlink), then paths that leave the root without any link.
    EXPECT_FALSE(delegate.create_file_write(root / "out" / "new"));
    EXPECT_FALSE(delegate.create_file_write(root / "secretlink"));
    EXPECT_FALSE(delegate.create_dir_all(root / "out" / "sub"));
    EXPECT_FALSE(delegate.rename(root / "mine", root / "out" / "mine"));
    EXPECT_FALSE(delegate.copy(root / "mine", root / "out" / "mine"));
    EXPECT_FALSE(delegate.copy(root / "secretlink", root / "copied"));
    EXPECT_FALSE(delegate.remove(root / "out" / "secret"));
    EXPECT_FALSE(delegate.list_dir(root / "out"));
    EXPECT_FALSE(delegate.create_file_write(outside / "direct"));
    EXPECT_FALSE(delegate.create_file_write(root / ".." / "outside" / "dotdot"));

    EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "secret");
    // Together with the name checked above, a count of one shows that no call created or removed
    // anything outside.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(tk_test::read_text(outside / "secret"), "keep");
    EXPECT_FALSE(fs::exists(root / "copied"));
}

TEST_F(FsDelegate, ProbesLookThroughTheLastLinkOnly) {
    fs::create_directories(root / "folder");
    fs::create_directory_symlink(root / "folder", root / "dirlink");
    fs::create_symlink(root / "gone", root / "broken");
    EXPECT_TRUE(delegate.exists(root / "folder"));
    EXPECT_TRUE(delegate.is_dir(root / "dirlink"));
    // The probe looks at the link's target, so a link to nothing doesn't exist.
    EXPECT_FALSE(delegate.exists(root / "broken"));
    EXPECT_FALSE(delegate.exists(root / "missing"));
    // The file is there, but outside the root the answer is no.
    EXPECT_FALSE(delegate.exists(outside / "secret"));
    EXPECT_FALSE(delegate.is_dir(root / "missing"));
    EXPECT_TRUE(delegate.exists(root));
}

TEST_F(FsDelegate, ListsEntriesWithTheirOwnTypes) {
    EXPECT_TRUE(delegate.list_dir(root)->empty());
    fs::create_directories(root / "a");
    dir.write("root/b", "0123456789");
    fs::create_directory_symlink(root / "a", root / "link");
    dir.write(std::string("root/bad\xff") + "name", "");

    auto listing = delegate.list_dir(root);
    ASSERT_TRUE(listing);
    // The system returns entries in no fixed order.
    std::sort(listing->begin(), listing->end(), [](auto& x, auto& y) { return x.name < y.name; });
    ASSERT_EQ(listing->size(), 4u);
    EXPECT_EQ((*listing)[0].name, "a");
    EXPECT_TRUE((*listing)[0].is_dir);
    EXPECT_EQ((*listing)[1].name, "b");
    EXPECT_TRUE((*listing)[1].is_file);
    EXPECT_EQ((*listing)[1].size, 10u);
    EXPECT_TRUE((*listing)[1].modified.has_value());
    // The byte 0xFF can't occur in UTF-8, so the name is reported with U+FFFD (EF BF BD) in its
    // place and no longer equals the name on disk.
    EXPECT_EQ((*listing)[2].name, "bad\xEF\xBF\xBDname");
    EXPECT_EQ((*listing)[3].name, "link");
    // Unlike is_dir(), the listing doesn't look through a link: even one to a folder is neither
    // folder nor file.
    EXPECT_FALSE((*listing)[3].is_dir);
    EXPECT_FALSE((*listing)[3].is_file);

    for (const fs::path& p : {root / "b", root / "missing"}) {
        auto r = delegate.list_dir(p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().kind(), Kind::InternalError);
    }
}

}  // namespace
