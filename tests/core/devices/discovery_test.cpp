/*
 * Checks how a folder of phone backups is turned into a list, how a single folder is judged to be
 * a backup or not, and how one result is written as JSON. The tests build their folders inside a
 * temporary directory of their own, then call discover on a root or found_backup on one folder and
 * compare the fields. The largest test also checks the order of the list, which depends on dates
 * first and on the directory listing second. Two tests change process-wide state, a fault hook or
 * environment variables, so that state has to end with the test that set it.
 */
#include "devices/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup_fixture.hpp"
#include "common/files.hpp"
#include "denied_files.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tk_core::devices::discover;
using tk_core::devices::found_backup;
using tk_core::devices::FoundBackup;
using namespace tk_test::backup;

// The device name is fixed and no identifier is given, so folders made with this differ only in
// their date, and the label cannot be built from a known phone.
std::string info_dated(std::string_view iso) {
    return plist({{"Device Name", str("Phone")}, {"Last Backup Date", date(iso)}});
}

// A root that does not exist counts as success with nothing found, not as an error. The ASSERT has
// to come before the dereference, because reading the value of a failed result is undefined.
TEST(Discover, MissingRootIsAnEmptyList) {
    tk_test::TempDir tmp;
    auto found = discover(tmp / "nothing-here");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->empty());
}

TEST(Discover, DeniedRootNeedsFullDiskAccess) {
    tk_test::TempDir tmp;
    // The folder must exist before access is denied; otherwise the missing-root case, which
    // succeeds, could be what is tested.
    fs::create_directories(tmp / "Backup");
    tk_test::DeniedFiles denied(tmp.path());
    auto found = discover(tmp / "Backup");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(),
              "Your account may not read " + (tmp / "Backup").string() +
                  ". Give it read permission, or pick a copy of chat.db instead");
}

TEST(Discover, DeniedAsOperationNotPermittedToo) {
    tk_test::TempDir tmp;
    // Only list operations get the error; for other operations the hook returns no error code.
    // This covers a refusal reported as operation_not_permitted, which must lead to the same
    // advice as the other denial.
    tk_core::files::set_fault_hook([](const fs::path&, tk_core::files::Op op) -> std::optional<std::error_code> {
        if (op == tk_core::files::Op::list) return std::make_error_code(std::errc::operation_not_permitted);
        return std::nullopt;
    });
    auto found = discover(tmp.path());
    // The hook is cleared before the first ASSERT, since a failed ASSERT returns at once and would
    // leave the hook set for later tests in the same process.
    tk_core::files::set_fault_hook(nullptr);
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().message().find("pick a copy of chat.db"), std::string::npos);
}

TEST(Discover, OtherListingFailureIsAFileError) {
    tk_test::TempDir tmp;
    // The path exists and is readable but is a regular file, so listing it fails for a reason that
    // is neither absence nor denial.
    auto file = tmp.write("not-a-folder", "x");
    auto found = discover(file);
    ASSERT_FALSE(found);
    // rfind with position 0 can only match at the start, so this is a prefix test; the rest of the
    // message comes from the failure and is left open.
    EXPECT_EQ(found.error().message().rfind("File error: ", 0), 0u) << found.error().message();
}

// Nine entries go into the root and seven must come out, newest first and undated last: the two of
// May 2024, the one of March, the two of January, then the two without a usable date. "neither"
// and "plain-file" must not appear.
TEST(Discover, MixedRoot) {
    tk_test::TempDir tmp;
    const fs::path root = tmp / "Backup";
    // name -> (Info.plist, Manifest.plist, sms.db present)
    write_file(root / "info-only/Info.plist", info_dated("2024-03-01T08:00:00Z"));
    put_sms_db(root / "info-only");
    write_file(root / "manifest-only/Manifest.plist", manifest_plain);
    write_file(root / "neither/Status.plist", manifest_plain);
    write_file(root / "plain-file", "x");
    write_file(root / "enc-with-sms/Info.plist", info_dated("2024-05-01T08:00:00Z"));
    write_file(root / "enc-with-sms/Manifest.plist", manifest_encrypted);
    put_sms_db(root / "enc-with-sms");
    write_file(root / "enc-without/Info.plist", info_dated("2024-05-01T08:00:00Z"));
    write_file(root / "enc-without/Manifest.plist", manifest_encrypted);
    write_file(root / "same-date-a/Info.plist", info_dated("2024-01-01T00:00:00Z"));
    write_file(root / "same-date-a/Manifest.plist", manifest_plain);
    write_file(root / "same-date-b/Info.plist", info_dated("2024-01-01T00:00:00Z"));
    write_file(root / "same-date-b/Manifest.plist", manifest_plain);
    // The date is stored as a string element instead of a date element, so it must be ignored. If
    // it were parsed, 2025 would put this folder first instead of among the undated.
    write_file(root / "date-not-a-date/Info.plist",
               plist({{"Last Backup Date", str("2025-01-01T00:00:00Z")}, {"Device Name", str("Phone")}}));

    // The listing order decides among equal dates and among the undated.
    std::vector<std::string> listed;
    // The root is listed here with list_dir and again inside discover, so the expected order
    // relies on nothing changing in the folder between the two calls.
    const auto entries = tk_core::files::list_dir(root).value();
    for (const auto& p : entries) listed.push_back(p.filename().string());
    auto before = [&](const std::string& a, const std::string& b) {
        return std::find(listed.begin(), listed.end(), a) < std::find(listed.begin(), listed.end(), b);
    };
    std::vector<std::string> expected_order;
    // Appends two names that tie on date in the order the listing gave them. The parameters are
    // copies, so the swap touches nothing outside.
    auto pair = [&](std::string a, std::string b) {
        if (!before(a, b)) std::swap(a, b);
        expected_order.push_back(a);
        expected_order.push_back(b);
    };
    pair("enc-with-sms", "enc-without");
    expected_order.push_back("info-only");
    pair("same-date-a", "same-date-b");
    pair("manifest-only", "date-not-a-date");

    auto found = discover(root);
    ASSERT_TRUE(found) << found.error().message();
    std::vector<std::string> order;
    std::map<std::string, FoundBackup> by_name;
    for (const auto& b : *found) {
        order.push_back(b.dir.filename().string());
        by_name.emplace(b.dir.filename().string(), b);
    }
    // Comparing the whole vector checks the order and also that the two entries that are not
    // backups were left out.
    EXPECT_EQ(order, expected_order);

    const auto& info_only = by_name.at("info-only");
    EXPECT_EQ(info_only.dir, root / "info-only");
    EXPECT_FALSE(info_only.encrypted);
    EXPECT_EQ(info_only.has_messages, true);
    ASSERT_TRUE(info_only.last_backup);
    EXPECT_EQ(info_only.last_backup->to_rfc3339(), "2024-03-01T08:00:00Z");
    // No identifier and no UDID folder name: a copy of an unknown phone, described by its Info.plist.
    EXPECT_EQ(info_only.device.label, "iPhone copy (unknown phone)");
    EXPECT_EQ(info_only.device.info.name, "Phone");

    // has_messages has three states: true or false for a plain backup, and nullopt for an
    // encrypted one. The two encrypted folders differ only in whether sms.db is there, and both
    // must give nullopt.
    EXPECT_EQ(by_name.at("manifest-only").has_messages, false);
    EXPECT_FALSE(by_name.at("manifest-only").last_backup);
    EXPECT_TRUE(by_name.at("enc-with-sms").encrypted);
    EXPECT_EQ(by_name.at("enc-with-sms").has_messages, std::nullopt);
    EXPECT_EQ(by_name.at("enc-without").has_messages, std::nullopt);
    EXPECT_FALSE(by_name.at("date-not-a-date").last_backup);
}

TEST(FoundBackup, NotABackup) {
    tk_test::TempDir tmp;
    // Covers a missing path, a regular file and a folder with no property lists; each gives an
    // empty result, not an error.
    EXPECT_FALSE(found_backup(tmp / "gone"));
    EXPECT_FALSE(found_backup(tmp.write("file", "x")));
    fs::create_directories(tmp / "empty");
    EXPECT_FALSE(found_backup(tmp / "empty"));
    fs::create_directories(tmp / "dirs/Info.plist");  // a folder by that name is not the file
    EXPECT_FALSE(found_backup(tmp / "dirs"));
}

TEST(FoundBackup, MessagesDatabaseInSnapshotFolderCounts) {
    tk_test::TempDir tmp;
    write_file(tmp / "b/Manifest.plist", manifest_plain);
    // The database is placed only under Snapshot, in a subfolder named after the first two
    // characters of its file name, so true can come from nowhere else.
    write_file(tmp / "b/Snapshot/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "SQLite format 3");
    auto b = found_backup(tmp / "b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->has_messages, true);
}

TEST(FoundBackup, BinaryPropertyListsFromPlistlib) {
    tk_test::TempDir tmp;
    const fs::path data = fs::path(TK_TEST_DATA_DIR) / "devices";
    fs::create_directories(tmp / "b");
    fs::copy_file(data / "info_binary.plist", tmp / "b/Info.plist");
    fs::copy_file(data / "manifest_encrypted_binary.plist", tmp / "b/Manifest.plist");
    auto b = found_backup(tmp / "b");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->encrypted);
    ASSERT_TRUE(b->last_backup);
    // The half second in the binary date must survive and is printed as three digits.
    EXPECT_EQ(b->last_backup->to_rfc3339(), "2024-05-09T10:34:56.500Z");
    EXPECT_EQ(b->device.key, "iphone:ABCDEF0123456789ABCDEF0123456789ABCDEF01");
}

// Without an identifier in Info.plist the device key is taken from the folder name, in upper case.
// info.udid stays empty all the same, because the name of the folder does not fill it.
TEST(FoundBackup, UdidFolderWithoutIdentifierInInfoPlist) {
    tk_test::TempDir tmp;
    const fs::path dir = tmp / "0123456789abcdef0123456789abcdef01234567";
    write_file(dir / "Info.plist", plist({{"Product Type", str("iPhone12,1")}, {"Device Name", str("Eve")}}));
    auto b = found_backup(dir);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->device.key, "iphone:0123456789ABCDEF0123456789ABCDEF01234567");
    EXPECT_EQ(b->device.label, "iPhone12,1 · Eve");
    EXPECT_EQ(b->device.info.udid, std::nullopt);
}

TEST(FoundBackup, JsonForm) {
    tk_test::TempDir tmp;
    const fs::path dir = tmp / "0123456789abcdef0123456789abcdef01234567";
    write_file(dir / "Info.plist", plist({{"Last Backup Date", date("2024-03-01T08:00:00Z")}}));
    write_file(dir / "Manifest.plist", manifest_encrypted);
    auto b = found_backup(dir);
    ASSERT_TRUE(b);
    // The comparison is on the full text, so field order and explicit nulls are part of the
    // contract. The folder path is inserted without JSON escaping, which holds for temporary paths
    // without quotes or backslashes.
    EXPECT_EQ(tk_core::devices::to_json(*b).dump(),
              R"({"dir":")" + dir.string() +
                  R"(","device":{"key":"iphone:0123456789ABCDEF0123456789ABCDEF01234567","label":"iPhone",)"
                  R"("info":{"model":null,"ios_version":null,"name":null,"udid":null,"serial":null}},)"
                  R"("last_backup":"2024-03-01T08:00:00Z","encrypted":true,"has_messages":null})");
}

TEST(FinderBackupRoot, HomeAndOverride) {
    {
        // The override is given no value here, so that a TK_BACKUP_ROOT set in the caller's
        // environment cannot decide the result. Separate blocks keep the two set-ups from
        // overlapping.
        tk_test::ScopedEnv root("TK_BACKUP_ROOT", std::nullopt);
        tk_test::ScopedEnv home("TK_TEST_HOME", "/home/someone");
        EXPECT_EQ(tk_core::devices::finder_backup_root(),
                  fs::path("/home/someone/Library/Application Support/MobileSync/Backup"));
    }
    {
        tk_test::ScopedEnv root("TK_BACKUP_ROOT", "/elsewhere/Backup");
        EXPECT_EQ(tk_core::devices::finder_backup_root(), fs::path("/elsewhere/Backup"));
    }
}

}  // namespace
