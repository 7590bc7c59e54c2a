/*
 * Checks whole-file writing and the owning descriptor wrapper on real files in a temporary folder.
 * write_file and close hand back an error code that tests false on success, so EXPECT_FALSE on
 * them means that the call worked, whereas an Fd tests true while it holds a descriptor.
 */
#include "common/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace fd = tk_core::fd;
namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(WriteFile, CreatesReplacesAndKeepsTheModeAskedFor) {
    tk_test::TempDir dir;
    const auto file = dir.path() / "out.txt";
    const std::string big(3 << 20, 'x');  // more than one write may take
    ASSERT_FALSE(fd::write_file(file, big, 0600));
    EXPECT_EQ(contents(file), big);
    // No mode is passed this time, so the 0600 checked below has to survive from the first write.
    ASSERT_FALSE(fd::write_file(file, "short"));
    EXPECT_EQ(contents(file), "short");  // truncated, not overwritten in place
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFile, NeverWritesThroughALinkAndNamesTheError) {
    tk_test::TempDir dir;
    const auto target = dir.path() / "target";
    { std::ofstream(target) << "kept"; }
    // The target is an existing regular file, so a write that followed the link would succeed and
    // change it.
    fs::create_symlink(target, dir.path() / "link");
    EXPECT_EQ(fd::write_file(dir.path() / "link", "changed"), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(contents(target), "kept");
    EXPECT_EQ(fd::write_file(dir.path() / "missing" / "x", "y"), std::errc::no_such_file_or_directory);
}

TEST(Fd, ClosesOnceAndReportsNothingForNone) {
    tk_test::TempDir dir;
    fd::Fd file(::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    const int raw = file.get();
    fd::Fd moved(std::move(file));
    // A move hands over ownership: if the source kept the number, both objects would close it.
    EXPECT_FALSE(file);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_FALSE(moved.close());
    EXPECT_FALSE(moved.close());  // already closed: not a second close of a reused number
    EXPECT_FALSE(fd::Fd().close());
}

}  // namespace
