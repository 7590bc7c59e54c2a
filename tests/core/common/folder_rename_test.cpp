/*
 * Checks that a folder takes its final name only if nothing holds that name, both with the file
 * system's own rename-without-replacing and with the fallback for file systems that lack it. A
 * hook that answers with an errno brings the fallback into play. The fallback claims the name with
 * a folder of its own and renames onto it, so the tests also check that a failed attempt leaves no
 * claim behind and both sides unchanged.
 */
#include "common/folder_rename.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "temp_dir.hpp"

namespace tk_core::folder_rename {
namespace {

namespace fs = std::filesystem;

// Plays a file system that lacks rename-without-replacing for as long as it lives.
struct Lacking {
    explicit Lacking(int answer) {
        set_no_replace_hook([answer](const fs::path&, const fs::path&) { return std::optional<int>(answer); });
    }
    // Sets an empty hook and does not restore an earlier one, so two of these must not overlap:
    // the first to end would switch the other off.
    ~Lacking() { set_no_replace_hook({}); }
    // The destructor of a copy would clear the hook while the original was still in use.
    Lacking(const Lacking&) = delete;
    Lacking& operator=(const Lacking&) = delete;
};

TEST(FolderRename, NeverReplacesWhateverHoldsTheName) {
    struct Case {
        const char* name;
        std::optional<int> lacking;  // what the file system answers to rename-without-replacing
        const char* target;          // already there: "" nothing, "empty", "full" (a folder with a file), "file"
        std::optional<std::errc> error;
    };
    // The empty-folder cases matter most, because a plain POSIX rename of a folder silently
    // replaces an empty one.
    const Case cases[] = {
        {"native, free name", std::nullopt, "", std::nullopt},
        {"native, empty folder there", std::nullopt, "empty", std::errc::file_exists},
        {"EINVAL, free name", EINVAL, "", std::nullopt},
        {"EINVAL, empty folder there", EINVAL, "empty", std::errc::file_exists},
        {"EINVAL, folder with a file there", EINVAL, "full", std::errc::file_exists},
        {"EINVAL, a file there", EINVAL, "file", std::errc::file_exists},
        {"ENOSYS, empty folder there", ENOSYS, "empty", std::errc::file_exists},
        {"ENOTSUP, free name", ENOTSUP, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh folder, since a successful rename uses up staging and leaves
        // done behind.
        tk_test::TempDir dir;
        dir.write("staging/a.csv", "rows");
        const std::string target = c.target;
        if (target == "empty") fs::create_directory(dir / "done");
        if (target == "full") dir.write("done/kept.txt", "kept");
        if (target == "file") dir.write("done", "a file");
        // Built in place because Lacking cannot be copied. It ends with the loop pass, so the next
        // case starts without a hook.
        std::optional<Lacking> lacking;
        if (c.lacking) lacking.emplace(*c.lacking);
        auto r = rename_no_replace(dir / "staging", dir / "done");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_EQ(tk_test::read_text(dir / "staging/a.csv"), "rows");
            if (target == "empty") {
                EXPECT_TRUE(fs::is_empty(dir / "done"));
            } else if (target == "full") {
                EXPECT_EQ(tk_test::read_text(dir / "done/kept.txt"), "kept");
            } else {
                EXPECT_EQ(tk_test::read_text(dir / "done"), "a file");
            }
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_FALSE(fs::exists(dir / "staging"));
            EXPECT_EQ(tk_test::read_text(dir / "done/a.csv"), "rows");
        }
    }
}

TEST(FolderRename, AClaimThatCannotBeUsedIsRemoved) {
    tk_test::TempDir dir;
    dir.write("not-a-folder", "x");
    // Nothing holds the name done beforehand, so what the rename runs into is the fallback's own
    // claim.
    Lacking lacking(EINVAL);
    // Renaming a file onto the claimed folder fails; the claim goes again.
    auto r = rename_no_replace(dir / "not-a-folder", dir / "done");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::is_a_directory);
    EXPECT_FALSE(fs::exists(dir / "done"));
    EXPECT_EQ(tk_test::read_text(dir / "not-a-folder"), "x");
}

}  // namespace
}  // namespace tk_core::folder_rename
