/*
 * Checks how device_of names the device behind a library source: a key that identifies it, a label
 * to show and the details found. Three key forms are expected: "iphone:" with an upper-case
 * identifier, "mac:this" for data of this computer, and "file:" with a path when no device can be
 * told. The table tests lay out files in a temporary folder, call device_of and compare the
 * results, so the files must exist before the call. Smaller tests cover info_plist, labels with
 * broken text, the JSON form of a device and looks_like_udid by itself.
 */
#include "devices/device.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "backup/pull_info.hpp"
#include "backup_fixture.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tk_core::devices::device_of;
using tk_core::devices::info_plist;
using tk_core::devices::looks_like_udid;
using tk_core::library::DeviceInfo;
using tk_core::library::Source;
using namespace tk_test::backup;

// Forty hex digits, one of the two shapes looks_like_udid accepts, so a folder with this name can
// supply the identifier by itself. Keys carry it in upper case, hence the second constant in the
// expected values.
const std::string udid_lower = "0123456789abcdef0123456789abcdef01234567";
const std::string udid_upper = "0123456789ABCDEF0123456789ABCDEF01234567";

DeviceInfo only_udid(std::string udid) {
    DeviceInfo d;
    d.udid = std::move(udid);
    return d;
}

// An argument given as {} is an absent field, not an empty text. All five parameters have the same
// type, so two swapped arguments still compile; note that the version comes after the identifier
// here, but before the name in the JSON form.
DeviceInfo dev(std::optional<std::string> model, std::optional<std::string> name, std::optional<std::string> udid,
               std::optional<std::string> ios = std::nullopt, std::optional<std::string> serial = std::nullopt) {
    DeviceInfo d;
    d.model = std::move(model);
    d.ios_version = std::move(ios);
    d.name = std::move(name);
    d.udid = std::move(udid);
    d.serial = std::move(serial);
    return d;
}

// The device here is the one the source itself carries. It is separate from the pull record's
// device, which goes to device_of as the second argument.
Source backup_source(const fs::path& dir, std::optional<DeviceInfo> device = std::nullopt) {
    return Source{tk_core::library::IphoneBackup{dir, std::move(device)}};
}

// One backup folder: its name, what lies in it, what is passed in, and the device expected.
struct BackupCase {
    std::string what;
    // Part of the input, not just a place: when the files in it give no identifier, a name shaped
    // like one supplies it.
    std::string folder;
    std::optional<DeviceInfo> pull;  // the device of a pull.json in the folder
    std::optional<DeviceInfo> source_device;
    // Written to disk as it stands, so a case can hold damaged JSON. Without a value no file is
    // created, which is not the same as an empty file.
    std::optional<std::string> device_json;
    std::optional<std::string> info;  // Info.plist text
    std::string key;                  // "{dir}" stands for the canonical folder path
    std::string label;
    // Compared whole, and its udid can differ from the key. With an Info.plist that holds only a
    // name, the key takes the folder's identifier while this udid stays empty.
    DeviceInfo expected_info;
};

// The cases fix an order of precedence: the pull device if it has a udid, the source's device if
// it has one, a device.json that reads, an Info.plist that reads as a dictionary, then the folder
// name. Details come from one of these and are not merged: a device.json without a udid still
// beats a full Info.plist, and the key then comes from the folder name.
TEST(DeviceOf, BackupRuleTable) {
    // The identifier is in lower case here and in upper case in the expected details below, so the
    // Info.plist path must convert it in the details as well as in the key. For pull, source and
    // device.json devices only the key is converted.
    const std::string plist_full = plist({{"Product Type", str("iPhone14,2")},
                                          {"Product Version", str("17.1")},
                                          {"Device Name", str("Anna's iPhone")},
                                          {"Unique Identifier", str("aaaa1111bbbb2222cccc3333dddd4444eeee5555")},
                                          {"Serial Number", str("SER1")}});
    const DeviceInfo plist_full_info =
        dev("iPhone14,2", "Anna's iPhone", "AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555", "17.1", "SER1");
    // Has a model and a name but no identifier. In a folder whose name is no identifier either,
    // the key falls back to the path and the label ignores both values, though the details keep
    // them.
    const std::string plist_no_id =
        plist({{"Product Type", str("iPhone10,3")}, {"Device Name", str("Old Phone")}});

    // The four values after the folder are the pull device, the source device, device.json and
    // Info.plist, in order of precedence. Labels join model and name with a dot and drop a
    // bracketed part of the model: "iPhone 15 Pro (iPhone16,1)" and "Work" give "iPhone 15 Pro ·
    // Work", while a bare "iPhone10,3" stays whole.
    const std::vector<BackupCase> cases = {
        {"udid folder, nothing in it", udid_lower, {}, {}, {}, {}, "iphone:" + udid_upper, "iPhone",
         only_udid(udid_upper)},
        {"25-character udid folder", "00008030-001a2b3c4d5e6f70", {}, {}, {}, {}, "iphone:00008030-001A2B3C4D5E6F70",
         "iPhone", only_udid("00008030-001A2B3C4D5E6F70")},
        {"Info.plist with model and name", "copy", {}, {}, {}, plist_full,
         "iphone:AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555", "iPhone14,2 · Anna's iPhone", plist_full_info},
        {"Info.plist name only", udid_lower, {}, {}, {}, plist({{"Device Name", str("Just Name")}}),
         "iphone:" + udid_upper, "Just Name", dev({}, "Just Name", {})},
        {"Info.plist model only is kept whole", udid_lower, {}, {}, {}, plist({{"Product Type", str("iPhone10,3")}}),
         "iphone:" + udid_upper, "iPhone10,3", dev("iPhone10,3", {}, {})},
        {"Info.plist with neither", udid_lower, {}, {}, {}, plist({{"Serial Number", str("S")}}),
         "iphone:" + udid_upper, "iPhone", dev({}, {}, {}, {}, "S")},
        {"empty Device Name falls to Display Name", udid_lower, {}, {}, {},
         plist({{"Device Name", str("")}, {"Display Name", str("Shown")}}), "iphone:" + udid_upper, "Shown",
         dev({}, "Shown", {})},
        {"Target Identifier when no Unique Identifier", "x", {}, {}, {},
         plist({{"Target Identifier", str("ab-cd")}}), "iphone:AB-CD", "iPhone", dev({}, {}, "AB-CD")},
        {"Unique Identifier before Target Identifier", "x", {}, {}, {},
         plist({{"Target Identifier", str("t")}, {"Unique Identifier", str("u")}}), "iphone:U", "iPhone",
         dev({}, {}, "U")},
        {"values of other types and empty texts are left empty", udid_lower, {}, {}, {},
         plist({{"Product Type", "<integer>7</integer>"}, {"Device Name", str("")}, {"Unique Identifier", str("")}}),
         "iphone:" + udid_upper, "iPhone", DeviceInfo{}},
        {"Info.plist that is not a dictionary", udid_lower, {}, {}, {},
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>",
         "iphone:" + udid_upper, "iPhone", only_udid(udid_upper)},
        {"Info.plist that does not parse", udid_lower, {}, {}, {}, "<plist><dict><key>", "iphone:" + udid_upper,
         "iPhone", only_udid(udid_upper)},
        {"pull device with a udid wins", udid_lower, dev("iPhone 15 Pro (iPhone16,1)", "Work", "pull-udid"),
         dev("m", "n", "source-udid"), "{\"udid\":\"json\"}", plist_full, "iphone:PULL-UDID", "iPhone 15 Pro · Work",
         dev("iPhone 15 Pro (iPhone16,1)", "Work", "pull-udid")},
        {"pull device without udid is passed over", udid_lower, dev("iPhone 15 (iPhone15,4)", "Filled", {}), {}, {},
         plist_full, "iphone:AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555", "iPhone14,2 · Anna's iPhone",
         plist_full_info},
        {"source device with a udid", "x", {}, dev({}, "From Source", "src"), "{\"udid\":\"json\"}", plist_full,
         "iphone:SRC", "From Source", dev({}, "From Source", "src")},
        {"source device without udid is passed over", "x", {}, dev({}, "No Id", {}), {}, plist_full,
         "iphone:AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555", "iPhone14,2 · Anna's iPhone", plist_full_info},
        {"device.json without udid in a udid folder", udid_lower, {}, {},
         R"j({"model":"iPhone 13 (iPhone14,5)","ios_version":null,"name":"Dec","serial":null})j", plist_full,
         "iphone:" + udid_upper, "iPhone 13 · Dec", dev("iPhone 13 (iPhone14,5)", "Dec", {})},
        {"device.json udid is used as given in info", "x", {}, {}, R"({"udid":"lower-case"})", {}, "iphone:LOWER-CASE",
         "iPhone", only_udid("lower-case")},
        {"damaged device.json falls to Info.plist", "x", {}, {}, R"({"udid":5})", plist_full,
         "iphone:AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555", "iPhone14,2 · Anna's iPhone", plist_full_info},
        {"device.json with a field twice falls to Info.plist", "x", {}, {}, R"({"name":"a","name":"b","udid":"u"})",
         plist_full, "iphone:AAAA1111BBBB2222CCCC3333DDDD4444EEEE5555", "iPhone14,2 · Anna's iPhone",
         plist_full_info},
        {"no identifier anywhere", "My Copy", {}, {}, {}, plist_no_id, "file:{dir}", "iPhone copy (unknown phone)",
         dev("iPhone10,3", "Old Phone", {})},
        {"nothing at all", "plain", {}, {}, {}, {}, "file:{dir}", "iPhone copy (unknown phone)", DeviceInfo{}},
        {"udid-like name of the wrong length", udid_lower.substr(1), {}, {}, {}, {}, "file:{dir}",
         "iPhone copy (unknown phone)", DeviceInfo{}},
    };

    for (const auto& c : cases) {
        // The cases share the same check lines, so a failure can be told apart only by this text.
        SCOPED_TRACE(c.what);
        // A new folder for each case: many cases use the same folder name, and a file left by an
        // earlier one would change the result.
        tk_test::TempDir tmp;
        fs::path dir = tmp / c.folder;
        fs::create_directories(dir);
        if (c.device_json) write_file(dir / "device.json", *c.device_json);
        if (c.info) write_file(dir / "Info.plist", *c.info);
        if (c.pull) {
            tk_core::backup::PullInfo record;
            record.device = *c.pull;
            // A failed write ends the whole test, not just this case, since going on would check a
            // folder without its pull record.
            ASSERT_TRUE(tk_core::backup::write_pull_info(dir, record));
        }

        // As the library opener does: the pull record's device, when there is a record.
        std::optional<DeviceInfo> pull_device;
        if (auto record = tk_core::backup::read_pull_info(dir)) pull_device = record->device;
        auto d = device_of(backup_source(dir, c.source_device), pull_device);
        std::string key = c.key;
        // The temporary path is known only at run time, so the marker, five characters long, is
        // replaced here. The canonical form is needed because the temporary folder may itself be
        // reached through a symbolic link.
        if (auto at = key.find("{dir}"); at != std::string::npos) key.replace(at, 5, fs::canonical(dir).string());
        EXPECT_EQ(d.key, key);
        EXPECT_EQ(d.label, c.label);
        EXPECT_EQ(d.info, c.expected_info);
    }
}

TEST(DeviceOf, BinaryInfoPlistFromPlistlib) {
    tk_test::TempDir tmp;
    fs::path dir = tmp / "b";
    fs::create_directories(dir);
    // The fixture header writes only XML property lists, so the binary form comes from a stored
    // file.
    fs::copy_file(fs::path(TK_TEST_DATA_DIR) / "devices" / "info_binary.plist", dir / "Info.plist");

    auto info = info_plist(dir);
    // Stops here when nothing was read, because the next check dereferences the result.
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, dev("iPhone15,3", "Binary Phone", "ABCDEF0123456789ABCDEF0123456789ABCDEF01", "17.4.1",
                         "F2LXK0ABCDEF"));
    auto d = device_of(backup_source(dir), std::nullopt);
    EXPECT_EQ(d.key, "iphone:ABCDEF0123456789ABCDEF0123456789ABCDEF01");
    EXPECT_EQ(d.label, "iPhone15,3 · Binary Phone");
}

TEST(DeviceOf, InfoPlistMissingGivesNothing) {
    tk_test::TempDir tmp;
    EXPECT_FALSE(info_plist(tmp.path()));
    // The first check has a folder without an Info.plist, this one a folder that does not exist;
    // both must give an empty result rather than an exception.
    EXPECT_FALSE(info_plist(tmp / "gone"));
}

TEST(DeviceOf, BackupKindsShareTheRule) {
    tk_test::TempDir tmp;
    fs::path dir = tmp / udid_lower;
    fs::create_directories(dir);
    // The folder is empty and no source carries a device, so the key can come only from the folder
    // name, for each of these kinds.
    for (const Source& s : {Source{tk_core::library::WhatsappBackup{dir, std::nullopt}},
                            Source{tk_core::library::IphoneCalls{dir, std::nullopt}},
                            Source{tk_core::library::IphoneVoicemail{dir, std::nullopt}}}) {
        EXPECT_EQ(device_of(s, std::nullopt).key, "iphone:" + udid_upper);
    }
}

// A readable Mac pull record, as a pull writes it.
const char* mac_pull_json = R"({
  "pulled_at": "2024-05-09T10:34:56.789Z",
  "attachments": true,
  "has_messages": true,
  "has_contacts": false,
  "bytes": 10,
  "has_calls": false,
  "has_whatsapp": false,
  "dir": "",
  "changes": null
})";

// The files hold just "x" and are no databases, so the expected results rest on the kind of
// source, the paths and the pull records. Only data tied to this computer gets "mac:this"; other
// files are known by their path.
TEST(DeviceOf, FileRule) {
    tk_test::TempDir tmp;
    // Uses the same folder under which the live call history is created below, so that this path
    // counts as live and the copy under "copies" does not.
    tk_test::ScopedEnv home("TK_TEST_HOME", (tmp / "home").string());
    const fs::path live_calls = tmp / "home/Library/Application Support/CallHistoryDB/CallHistory.storedata";
    write_file(live_calls, "x");
    const fs::path copied_calls = write_file(tmp / "copies/CallHistory.storedata", "x");
    const fs::path pulled = write_file(tmp / "MacPulls/2024-05-09-103456-789/chat.db", "x");
    // Lies beside chat.db, and this is what turns that file's key from a path into "mac:this".
    write_file(tmp / "MacPulls/2024-05-09-103456-789/mac-pull.json", mac_pull_json);
    const fs::path bad_pull = write_file(tmp / "bad/chat.db", "x");
    // Has a time but none of the other fields, so the record does not read and the database beside
    // it is treated as a plain file.
    write_file(tmp / "bad/mac-pull.json", R"({"pulled_at":"2024-05-09T10:34:56Z"})");
    // Lies under the same home as the live call history, yet is expected to keep a file key: being
    // in its usual place does not make this database part of this computer.
    const fs::path whatsapp = write_file(
        tmp / "home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite", "x");
    fs::create_directories(tmp / "real");
    write_file(tmp / "real/target.db", "x");
    fs::create_symlink(tmp / "real", tmp / "link");
    // Keeps a needless ".." on purpose of the check: tidying the path would shorten it to
    // "missing/chat.db", and the expected key shows that a missing file's path is left untouched.
    const fs::path gone = tmp / "missing/../missing/chat.db";
    // Expected keys of existing files start from this resolved path; the plain one would not match
    // where the temporary folder lies behind a symbolic link.
    const std::string canon_tmp = fs::canonical(tmp.path()).string();

    struct Case {
        std::string what;
        Source source;
        std::string key;
        std::string label;
    } cases[] = {
        {"this computer's library", Source{tk_core::library::MacLibrary{tmp / "anything"}}, "mac:this", "This computer"},
        {"live call history", Source{tk_core::library::CallHistory{live_calls}}, "mac:this", "This computer"},
        {"copied call history", Source{tk_core::library::CallHistory{copied_calls}},
         "file:" + canon_tmp + "/copies/CallHistory.storedata", "CallHistory.storedata file"},
        {"file in a Mac pull", Source{tk_core::library::ChatDbFile{pulled}}, "mac:this", "This computer"},
        {"Mac pull record that does not read", Source{tk_core::library::ChatDbFile{bad_pull}},
         "file:" + canon_tmp + "/bad/chat.db", "chat.db file"},
        {"live WhatsApp database is a file", Source{tk_core::library::WhatsappFile{whatsapp}},
         "file:" + fs::canonical(whatsapp).string(), "ChatStorage.sqlite file"},
        {"symbolic link is resolved in the key", Source{tk_core::library::ChatDbFile{tmp / "link/target.db"}},
         "file:" + canon_tmp + "/real/target.db", "target.db file"},
        {"missing file keeps its path as given", Source{tk_core::library::ChatDbFile{gone}}, "file:" + gone.string(),
         "chat.db file"},
        {"bare root path", Source{tk_core::library::ChatDbFile{"/"}}, "file:/", " file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = device_of(c.source, std::nullopt);
        EXPECT_EQ(d.key, c.key);
        EXPECT_EQ(d.label, c.label);
        // File and Mac sources yield no phone details, even when the key is "mac:this".
        EXPECT_EQ(d.info, DeviceInfo{});
    }
}

TEST(DeviceOf, LabelsReplaceBytesThatAreNotUtf8) {
    // The literal is split after \xff because a hex escape takes in every hex digit that follows,
    // and "b" is one. The byte can't occur in UTF-8, and the label shows U+FFFD, the bytes EF BF
    // BD, in its place.
    auto d = device_of(Source{tk_core::library::ChatDbFile{"/no/such/a\xff" "b.db"}}, std::nullopt);
    EXPECT_EQ(d.label, "a\xEF\xBF\xBD" "b.db file");
}

TEST(DeviceOf, DeviceJson) {
    tk_core::devices::Device d{"iphone:X", "Phone", dev("m", {}, "x")};
    // Compares the exact text, so the order of the fields counts, and absent values must appear as
    // null rather than be left out.
    EXPECT_EQ(tk_core::devices::to_json(d).dump(),
              R"({"key":"iphone:X","label":"Phone","info":{"model":"m","ios_version":null,"name":null,"udid":"x","serial":null}})");
}

// Two shapes pass, in either letter case: 40 hex digits, or 8 hex digits, a hyphen and 16 more.
// The failing rows miss by one step, such as 39 or 41 digits, a "g", or a hyphen after the seventh
// digit with the total still 25. The last row has 40 characters but 41 bytes, as its final letter
// takes two.
TEST(LooksLikeUdid, Table) {
    const std::string hex40 = "0123456789abcdefABCDEF0123456789abcdef01";
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {hex40, true},
        {hex40.substr(1), false},
        {hex40 + "a", false},
        {"0123456789abcdef0123456789abcdef0123456g", false},
        {"00008030-001A2B3C4D5E6F70", true},
        {"00008030-001a2b3c4d5e6f70", true},
        {"0000803-0001A2B3C4D5E6F70", false},
        {"00008030001A2B3C4D5E6F70-", false},
        {"00008030-001A2B3C4D5E6F7", false},
        {"00008030-001A2B3C4D5E6F7G", false},
        {"", false},
        {"0123456789abcdef0123456789abcdef0123456\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_udid(c.text), c.ok) << c.text;
}

}  // namespace
