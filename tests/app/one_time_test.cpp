/*
 * Checks when closing a source also deletes the folder it was read from. drop_one_time() receives
 * the closed sources, those still open, the register of copies made by this process and the
 * Backups folder. A registered copy goes once no open source reads it, and one under Backups only
 * if its pull record does not keep it. The helpers make real copies of a demo backup, so the
 * outcome is read from the file system.
 */
#include "one_time.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "backup/pull_info.hpp"
#include "demo_set.hpp"
#include "platform/platform.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
namespace library = tk_core::library;

TEST(PullFolder, GivesTheParentInsideBackupsOnly) {
    const fs::path b = "/data/app/Backups";
    struct Case {
        fs::path path;
        std::optional<fs::path> copy;
    };
    // The answer is the parent of the path, provided that parent itself lies below Backups:
    // "Backups/a" gives nothing because its parent is Backups. "Backups-x" shares only the leading
    // text, so whole path components must be compared.
    const Case cases[] = {
        {b / "a", std::nullopt},
        {b / "a" / "b", b / "a"},
        {b / "a" / "b" / "c", b / "a" / "b"},
        {"/data/app/Other/a/b", std::nullopt},
        {"/data/app/Backups-x/a/b", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.native());
        EXPECT_EQ(pull_folder(b, c.path), c.copy);
    }
}

// A copy of a demo backup at `dir`, with a pull record saying whether it is kept.
fs::path copy_backup(const fs::path& dir, std::optional<bool> keep) {
    fs::create_directories(dir.parent_path());
    fs::copy(tk_test::demo_backup("today"), dir, fs::copy_options::recursive);
    // Any record that came with the demo is removed first, so without a `keep` value the copy has
    // none at all.
    fs::remove(dir / "pull.json");
    if (keep) {
        tk_core::backup::PullInfo info;
        info.keep = *keep;
        EXPECT_TRUE(tk_core::backup::write_pull_info(dir, info).has_value());
    }
    return dir;
}

library::Library open(const fs::path& dir, bool whatsapp = false) {
    library::Source s = library::IphoneBackup{dir, std::nullopt};
    if (whatsapp) s = library::WhatsappBackup{dir, std::nullopt};
    auto lib = library::Library::open_with(s, {.attachments = false, .contacts = false});
    EXPECT_TRUE(lib.has_value()) << (lib ? "" : lib.error().message());
    return std::move(*lib);
}

std::vector<library::Library> one(library::Library lib) {
    // An initializer list would copy its elements, so the library is moved in with push_back.
    std::vector<library::Library> v;
    v.push_back(std::move(lib));
    return v;
}

// Only names the folder; copy_backup() creates it. The destructor takes an error code so that a
// failed removal does not throw, and a folder already deleted by the test is no error.
struct TempCopy {
    fs::path folder;
    explicit TempCopy(std::string_view kind)
        : folder(tk_core::platform::temp_dir() /
                 ("tk-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-test" + std::to_string(rand()))) {}
    ~TempCopy() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

TEST(DropOneTime, DeletesARegisteredDecryptedCopyWithItsLastSource) {
    TempCopy made("decrypted");
    OneTimeCopies copies;
    // The registered folder is the outer one; the backup that the sources open lies one level
    // below it.
    copies.add(made.folder);
    const fs::path dir = copy_backup(made.folder / "backup", std::nullopt);
    auto messages = open(dir);
    auto whatsapp = open(dir, true);
    // Read now, because `messages` is moved away in the call below.
    const fs::path snapshot = messages.snapshot_dir();

    std::vector<library::Library> remaining;
    remaining.push_back(std::move(whatsapp));
    drop_one_time(one(std::move(messages)), remaining, copies, "/nowhere/Backups");
    EXPECT_FALSE(fs::exists(snapshot));
    EXPECT_TRUE(fs::exists(dir));  // the WhatsApp source still reads it

    // No source remains after this call, so the outer folder goes and the register forgets it.
    drop_one_time(std::move(remaining), {}, copies, "/nowhere/Backups");
    EXPECT_FALSE(fs::exists(made.folder));
    EXPECT_FALSE(copies.contains(made.folder));
}

TEST(DropOneTime, LeavesFoldersThisProcessDidNotMake) {
    TempCopy foreign("vault");
    // The register stays empty: the layout matches the decrypted copy above, and only the missing
    // entry protects the folder.
    OneTimeCopies copies;
    const fs::path dir = copy_backup(foreign.folder / "backup", std::nullopt);
    drop_one_time(one(open(dir)), {}, copies, "/nowhere/Backups");
    EXPECT_TRUE(fs::exists(dir));
}

TEST(DropOneTime, DeletesAPhoneCopyOnlyWhenItIsNotKept) {
    tk_test::TempDir app;
    const fs::path backups = app / "Backups";
    OneTimeCopies copies;
    const fs::path once = copy_backup(backups / "2024-01-01 10.00.00" / "UDID1", false);
    const fs::path kept = copy_backup(backups / "2024-01-02 10.00.00" / "UDID2", true);
    const fs::path finder = copy_backup(app / "MobileSync" / "UDID3", std::nullopt);
    const fs::path unregistered = copy_backup(backups / "2024-01-03 10.00.00" / "UDID4", false);
    // Just `once` is both registered and marked as not kept. `kept` fails the second condition,
    // `unregistered` the first, and `finder` lies outside Backups with no record.
    copies.add(once.parent_path());
    copies.add(kept.parent_path());

    std::vector<library::Library> removed;
    for (const auto& d : {once, kept, finder, unregistered}) removed.push_back(open(d));
    drop_one_time(std::move(removed), {}, copies, backups);

    // The dated folder above the device folder must go too, so no empty shell is left in Backups.
    EXPECT_FALSE(fs::exists(once.parent_path()));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(finder));
    EXPECT_TRUE(fs::exists(unregistered));
}

}  // namespace
}  // namespace threadkeep
