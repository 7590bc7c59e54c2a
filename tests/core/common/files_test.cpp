/*
 * Checks small-file reading, folder listing and the Reader on real files in a temporary folder. A
 * result holds either a value or an error with a code and a message, so the tests assert the
 * outcome first and then use the code to tell a denial from other failures. By default read_file
 * takes a regular file within its size cap and not through a link; Links::follow lifts the link
 * rule alone. A Reader fixes its size on opening, and both its streamed and its positional reads
 * stay within that size when the file grows.
 */
#include "common/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <span>

#include "denied_files.hpp"
#include "platform/platform.hpp"
#include "temp_dir.hpp"

namespace tk_core::files {
namespace {

namespace fs = std::filesystem;

TEST(Files, ReadsAndListsWhatIsThere) {
    tk_test::TempDir dir;
    // The length is given because the literal alone would end at its zero byte.
    dir.write("a.txt", std::string("bin\0ary", 7));
    dir.write("sub/b.txt", "b");
    EXPECT_EQ(read_file(dir / "a.txt").value(), std::string("bin\0ary", 7));
    auto entries = list_dir(dir.path()).value();
    // The file system lists entries in no fixed order, so they are sorted before being compared by
    // position. Two entries are expected, since sub/b.txt lies one level down and is not listed.
    std::sort(entries.begin(), entries.end());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].filename(), "a.txt");
    EXPECT_EQ(entries[1].filename(), "sub");
}

TEST(Files, DeniedSeamFailsOnlyUnderItsFolder) {
    tk_test::TempDir dir;
    dir.write("locked/a", "a");
    dir.write("open/b", "b");
    {
        // The denial lasts as long as this object, so the inner block ends it and the same read
        // succeeds afterwards.
        tk_test::DeniedFiles denied(dir / "locked");
        auto r = read_file(dir / "locked/a");
        ASSERT_FALSE(r);
        EXPECT_TRUE(platform::is_access_denied(r.error().code));
        auto l = list_dir(dir / "locked");
        ASSERT_FALSE(l);
        EXPECT_TRUE(platform::is_access_denied(l.error().code));
        EXPECT_TRUE(read_file(dir / "open/b"));
        EXPECT_TRUE(list_dir(dir / "open"));
    }
    EXPECT_TRUE(read_file(dir / "locked/a"));
}

TEST(Files, MissingPathsAreErrorsNotDenials) {
    tk_test::TempDir dir;
    auto r = read_file(dir / "missing");
    ASSERT_FALSE(r);
    EXPECT_FALSE(platform::is_access_denied(r.error().code));
    EXPECT_NE(r.error().message().find("missing"), std::string::npos);
    EXPECT_FALSE(list_dir(dir / "missing"));
}

// What must never hang, fill memory or pass through a link: each case is read through the one
// small-file reader and refused with a sentence naming the path.
TEST(Files, HostileFilesAreRefusedWithoutHangingOrFillingMemory) {
    tk_test::TempDir dir;
    const auto target = dir.write("real.json", "{}");
    // Nothing ever writes to this pipe, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // /dev/zero never reaches an end, so reading until the end would not finish.
    fs::create_symlink("/dev/zero", dir / "zero-link");
    fs::create_symlink(target, dir / "link");
    dir.write("big", std::string(100, 'x'));
    fs::create_directories(dir / "folder");
    struct Case {
        const char* name;
        fs::path path;
        std::uint64_t cap;
        std::string_view says;
    };
    const Case cases[] = {
        {"named pipe", dir / "fifo", small_file_cap, "not a regular file"},
        {"device", "/dev/zero", small_file_cap, "not a regular file"},
        {"link to a device", dir / "zero-link", small_file_cap, "a symbolic link, which is not followed"},
        {"link to a regular file", dir / "link", small_file_cap, "a symbolic link, which is not followed"},
        {"above the cap", dir / "big", 99, "File too large"},
        {"folder", dir / "folder", small_file_cap, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_file(c.path, c.cap);
        ASSERT_FALSE(r);
        // The whole message is compared, path, colon and reason, so a change of wording has to be
        // made here as well.
        EXPECT_EQ(r.error().message(), c.path.string() + ": " + std::string(c.says));
        EXPECT_FALSE(platform::is_access_denied(r.error().code));
    }
    // The cap is inclusive: the same 100 bytes that were refused at 99 are accepted at 100.
    EXPECT_EQ(read_file(dir / "big", 100).value().size(), 100u);
    EXPECT_EQ(read_file(dir / "link", small_file_cap, Links::follow).value(), "{}");
    // A link followed still leads only to a regular file.
    EXPECT_FALSE(read_file(dir / "zero-link", small_file_cap, Links::follow));
    EXPECT_FALSE(read_file(dir / "fifo", small_file_cap, Links::follow));
}

TEST(Files, AReaderEndsAtTheSizeSeenWhenOpened) {
    tk_test::TempDir dir;
    const auto path = dir.write("growing", "12345");
    auto in = Reader::open(path).value();
    // The temporary stream closes at the end of the statement, so the file really holds 9 bytes
    // before the first read.
    std::ofstream(path, std::ios::app) << "6789";
    std::string got(64, '\0');
    std::size_t total = 0;
    for (;;) {
        // Passing the unfilled rest of the buffer allows for short reads, and zero marks the end.
        // The 64-byte buffer has room for the appended bytes too, so reading too far would show up
        // in the total.
        auto n = in.read(std::span(got).subspan(total)).value();
        if (n == 0) break;
        total += n;
    }
    EXPECT_EQ(got.substr(0, total), "12345");
    EXPECT_EQ(in.size(), 5u);
}

// Positional reads stop at the size seen when opened, whatever the file does later, and leave
// the streamed reading where it was.
TEST(Files, PositionalReadsStayWithinTheSizeSeenWhenOpened) {
    tk_test::TempDir dir;
    const auto path = dir.write("growing", "0123456789");
    auto in = Reader::open(path).value();
    std::ofstream(path, std::ios::app) << "abcdef";
    struct Case {
        std::uint64_t offset;
        std::size_t length;
        std::string expected;
    };
    // With 10 bytes seen on opening, offset 8 leaves 2 of the 6 asked for. Offsets at or past the
    // end give zero bytes and no error, and the appended letters must not appear.
    const Case cases[] = {
        {0, 4, "0123"}, {6, 4, "6789"}, {8, 6, "89"}, {10, 4, ""}, {1000, 4, ""}, {0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::string got(c.length, '\0');
        auto n = in.read_at(got, c.offset);
        ASSERT_TRUE(n);
        EXPECT_EQ(got.substr(0, *n), c.expected);
    }
    // Streamed reading still starts at byte 0 after the positional reads above.
    std::string streamed(3, '\0');
    ASSERT_EQ(in.read(streamed).value(), 3u);
    EXPECT_EQ(streamed, "012");

    // The reader still remembers 10 bytes, but the file now ends at 7, so a read from offset 4
    // finds bytes 4 to 6.
    fs::resize_file(path, 7);
    std::string got(8, '\0');
    EXPECT_EQ(in.read_at(got, 4).value(), 3u);  // a file that shrank ends where it ends now
    EXPECT_EQ(got.substr(0, 3), "456");
}

}  // namespace
}  // namespace tk_core::files
