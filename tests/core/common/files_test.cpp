#include "common/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "denied_files.hpp"
#include "platform/platform.hpp"
#include "temp_dir.hpp"

namespace tk_core::files {
namespace {

TEST(Files, ReadsAndListsWhatIsThere) {
    tk_test::TempDir dir;
    dir.write("a.txt", std::string("bin\0ary", 7));
    dir.write("sub/b.txt", "b");
    EXPECT_EQ(read_file(dir / "a.txt").value(), std::string("bin\0ary", 7));
    auto entries = list_dir(dir.path()).value();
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

}  // namespace
}  // namespace tk_core::files
