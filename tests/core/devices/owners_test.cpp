/*
 * Checks the store that maps device keys to their owners, by writing JSON files, loading them,
 * saving records and reading the bytes back. Loading has no way to report an error: a missing,
 * unreadable or damaged file gives an empty map. Saving does report failure, and it moves a file
 * it cannot parse out of the way before putting the new one in place. The later tests cover what a
 * save must keep intact: the old file when it fails, and whole records for a reader while two
 * processes write.
 */
#include "devices/owners.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <string>

#include "denied_files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tk_core::devices::Owner;
using tk_core::devices::Owners;

// Uses the same file name for each call, so several texts can be tried in one folder, each
// replacing the one before.
Owners load_text(const tk_test::TempDir& tmp, const std::string& text) {
    return Owners::load(tmp.write("owners.json", text));
}

TEST(Owners, MissingFileGivesNoOwners) {
    tk_test::TempDir tmp;
    EXPECT_TRUE(Owners::load(tmp / "owners.json").by_device.empty());
}

// An owner may be an object with fields in any order or an array in the order mine, name, handles.
// In both forms the handles may be left out and become an empty list, and unknown keys such as
// "extra" and "note" are ignored.
TEST(Owners, ReadsBothFormsOfAnOwner) {
    tk_test::TempDir tmp;
    auto owners = load_text(tmp, R"({
      "extra": 1,
      "by_device": {
        "mac:this": {"name": "Me", "mine": true, "handles": ["+4915112345678", "me@example.com"], "note": "x"},
        "iphone:A": [false, "Bob", ["bob@example.com"]],
        "iphone:B": [false, "Carol"],
        "iphone:C": {"mine": false, "name": "Dan"}
      }
    })");
    ASSERT_EQ(owners.by_device.size(), 4u);
    EXPECT_EQ(owners.by_device.at("mac:this"), (Owner{true, "Me", {"+4915112345678", "me@example.com"}}));
    EXPECT_EQ(owners.by_device.at("iphone:A"), (Owner{false, "Bob", {"bob@example.com"}}));
    EXPECT_EQ(owners.by_device.at("iphone:B"), (Owner{false, "Carol", {}}));
    EXPECT_EQ(owners.by_device.at("iphone:C"), (Owner{false, "Dan", {}}));
}

// A repeated device key is accepted and the last one counts. This differs from a repeated
// "by_device" or a repeated field inside an owner, which make the file count as damaged.
TEST(Owners, LaterDeviceKeyWinsAndMissingMapIsEmpty) {
    tk_test::TempDir tmp;
    auto owners = load_text(tmp, R"({"by_device":{"k":[true,"First"],"k":[false,"Last"]}})");
    ASSERT_EQ(owners.by_device.size(), 1u);
    EXPECT_EQ(owners.by_device.at("k").name, "Last");
    EXPECT_TRUE(load_text(tmp, "{}").by_device.empty());
}

TEST(Owners, DamagedFilesReadAsNoOwners) {
    // Damage is all or nothing: the third text holds a valid owner "good" beside a bad one, and
    // still no owner may be returned. Repeated keys, missing or mistyped fields, extra array items
    // and text after the closing brace count as damage too.
    const char* damaged[] = {
        R"({"by_device":{"a":[true,"A"]},"by_device":{}})",
        R"({"by_device":{"a":{"mine":true,"mine":false,"name":"A"}}})",
        R"({"by_device":{"good":[true,"A"],"bad":{"name":"no mine"}}})",
        R"({"by_device":{"a":{"mine":true}}})",
        R"({"by_device":{"a":[true,"A",[],"more"]}})",
        R"({"by_device":{"a":[true]}})",
        R"({"by_device":{"a":{"mine":"yes","name":"A"}}})",
        R"({"by_device":{"a":{"mine":true,"name":"A","handles":[1]}}})",
        R"({"by_device":[]})",
        R"([])",
        R"({"by_device":{}} x)",
        "",
        "null",
    };
    tk_test::TempDir tmp;
    for (const char* text : damaged) EXPECT_TRUE(load_text(tmp, text).by_device.empty()) << text;
}

TEST(Owners, UnreadableFileGivesNoOwners) {
    tk_test::TempDir tmp;
    // The content is valid and written before access is denied, so an empty result can only come
    // from the failed read.
    tmp.write("owners.json", R"({"by_device":{"a":[true,"A"]}})");
    tk_test::DeniedFiles denied(tmp.path());
    EXPECT_TRUE(Owners::load(tmp / "owners.json").by_device.empty());
}

TEST(Owners, SavesIndentedSortedWithoutTrailingNewline) {
    tk_test::TempDir tmp;
    Owners owners;
    owners.by_device["mac:this"] = Owner{true, "Me", {"me@example.com"}};
    owners.by_device["iphone:B"] = Owner{false, "Bob", {}};
    // Neither parent folder exists yet, so the save has to create both.
    const fs::path path = tmp / "new/nested/owners.json";
    ASSERT_TRUE(owners.save(path));
    // The owners come out sorted by key, so "iphone:B" precedes "mac:this" although it was added
    // second. The field order, the indentation and the absence of a final newline are fixed as
    // well.
    EXPECT_EQ(tk_test::read_text(path),
              "{\n"
              "  \"by_device\": {\n"
              "    \"iphone:B\": {\n"
              "      \"mine\": false,\n"
              "      \"name\": \"Bob\",\n"
              "      \"handles\": []\n"
              "    },\n"
              "    \"mac:this\": {\n"
              "      \"mine\": true,\n"
              "      \"name\": \"Me\",\n"
              "      \"handles\": [\n"
              "        \"me@example.com\"\n"
              "      ]\n"
              "    }\n"
              "  }\n"
              "}");
    EXPECT_EQ(Owners::load(path), owners);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    // Exactly one directory entry also rules out a temporary file left under some other name.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// A loaded owner does not remember that its handles were left out, so saving it adds an explicit
// empty list.
TEST(Owners, OwnerWithoutHandlesIsWrittenBackWithEmptyList) {
    tk_test::TempDir tmp;
    auto path = tmp.write("owners.json", R"({"by_device":{"a":{"mine":true,"name":"A"}}})");
    ASSERT_TRUE(Owners::load(path).save(path));
    EXPECT_NE(tk_test::read_text(path).find("\"handles\": []"), std::string::npos);
}

TEST(Owners, DamagedFileIsKeptAsideBeforeSaving) {
    tk_test::TempDir tmp;
    // The owner lacks "mine", so the text is valid JSON that still counts as damaged. Its bytes
    // must survive unchanged under the ".damaged" name.
    const std::string damaged = R"({"by_device":{"a":{"name":"lost mine"}}})";
    auto path = tmp.write("owners.json", damaged);
    Owners owners;
    owners.by_device["mac:this"] = Owner{true, "Me", {}};
    ASSERT_TRUE(owners.save(path));
    EXPECT_EQ(Owners::load(path), owners);
    EXPECT_EQ(tk_test::read_text(tmp / "owners.json.damaged"), damaged);

    // A second damaged file does not replace the first one kept aside.
    tmp.write("owners.json", "{");
    ASSERT_TRUE(owners.save(path));
    EXPECT_EQ(tk_test::read_text(tmp / "owners.json.damaged"), damaged);
    EXPECT_EQ(tk_test::read_text(tmp / "owners.json.damaged-2"), "{");
}

// Opening a pipe for reading normally blocks until a writer appears, so it is part of the test
// that load and save return at all.
TEST(Owners, ANamedPipeInPlaceOfTheFileReadsAsNoOwnersAndIsKeptAside) {
    tk_test::TempDir tmp;
    const fs::path path = tmp / "owners.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_TRUE(Owners::load(path).by_device.empty());
    Owners owners;
    owners.by_device["mac:this"] = Owner{true, "Me", {}};
    ASSERT_TRUE(owners.save(path));
    EXPECT_EQ(Owners::load(path), owners);
    // symlink_status looks at the entry itself without opening it. Finding a pipe there shows that
    // it was moved aside rather than read and copied.
    EXPECT_EQ(fs::symlink_status(tmp / "owners.json.damaged").type(), fs::file_type::fifo);
}

// An empty map loads the same as a damaged file does, but save must tell them apart: valid JSON
// with no owners is replaced without a copy being kept.
TEST(Owners, GoodFileIsReplacedWithoutCopy) {
    tk_test::TempDir tmp;
    auto path = tmp.write("owners.json", R"({"by_device":{}})");
    ASSERT_TRUE(Owners{}.save(path));
    EXPECT_FALSE(fs::exists(tmp / "owners.json.damaged"));
    EXPECT_EQ(tk_test::read_text(path), "{\n  \"by_device\": {}\n}");
}

TEST(Owners, FailedSaveLeavesTheOldFileWhole) {
    tk_test::TempDir tmp;
    const std::string old = R"({"by_device":{"a":[true,"A"]}})";
    // Long enough that the name of its temporary sibling is too long for the file system.
    auto path = tmp.write(std::string(240, 'o') + ".json", old);
    Owners owners;
    owners.by_device["b"] = Owner{false, "B", {}};
    // The name is 245 bytes long, within the usual limit of 255, so the file itself can be
    // written, but a sibling whose suffix is longer than 10 bytes cannot.
    auto saved = owners.save(path);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().message().empty());
    EXPECT_EQ(tk_test::read_text(path), old);
}

// Two processes saving the one store at once: every save succeeds, and every state a reader sees
// in between is one of the two records whole.
TEST(Owners, TwoProcessesSavingAtOnceNeverPublishAPartialFile) {
    tk_test::TempDir tmp;
    const fs::path path = tmp / "owners.json";
    auto record = [](const char* name) {
        Owners o;
        // The name is part of the keys and of the owners, so a mixture of both records would equal
        // neither of them.
        for (int i = 0; i < 50; ++i) o.by_device[fmt::format("iphone:{}-{}", name, i)] = Owner{false, name, {"+15550100"}};
        return o;
    };
    const Owners records[] = {record("A"), record("B")};
    // A first record is saved before the fork, because a reader that found no file would get an
    // empty map and count it as partial.
    ASSERT_TRUE(records[0].save(path));
    std::vector<pid_t> children;
    for (const auto& r : records) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A failed expectation in the child would not reach the parent's test results, so the
            // child counts its failed saves and reports them through its exit status. It leaves
            // with _exit, which skips the exit handlers and buffered output inherited from the
            // parent.
            int failed = 0;
            for (int i = 0; i < 200; ++i) failed += r.save(path) ? 0 : 1;
            ::_exit(failed == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    int reads = 0, partial = 0, running = 2;
    // Reads go on for as long as a child is still saving. The count of running children is rebuilt
    // on each pass, and its starting value only lets the loop begin.
    while (running > 0) {
        const auto seen = Owners::load(path);
        ++reads;
        if (seen != records[0] && seen != records[1]) ++partial;
        running = 0;
        for (pid_t& child : children) {
            int status = 0;
            if (child == 0) continue;
            if (::waitpid(child, &status, WNOHANG) == 0) {
                ++running;
                continue;
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
            // Zero marks a child already collected. Waiting for it again would fail and leave
            // status at 0, which reads as a clean exit.
            child = 0;
        }
    }
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    // The single entry is owners.json itself, so the race left neither a temporary file nor a copy
    // set aside as damaged.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1) << "no file left behind";
}

// The parent of the target path is a regular file, so no folder can be created there and save must
// return an error.
TEST(Owners, SaveReportsAFolderThatCannotBeMade) {
    tk_test::TempDir tmp;
    tmp.write("file", "x");
    EXPECT_FALSE(Owners{}.save(tmp / "file/owners.json"));
}

}  // namespace
