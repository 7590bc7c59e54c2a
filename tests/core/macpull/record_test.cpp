/*
 * Checks the JSON record that marks a folder as a Mac pull, both as text and when read back. The
 * record has two forms: the file form leaves out the folder and the changes, while the reply form
 * carries them. Reading takes the folder from where the file lies, and anything malformed or
 * unreadable gives no pull at all.
 */
#include "macpull/record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "denied_files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tk_core::macpull::MacPull;
using tk_core::macpull::record_for_file;
using tk_core::macpull::record_of;

// The file as a pull writes it: nine keys, `dir` empty and `changes` null.
const std::string written =
    "{\n"
    "  \"pulled_at\": \"2024-05-09T10:34:56.789Z\",\n"
    "  \"attachments\": true,\n"
    "  \"has_messages\": true,\n"
    "  \"has_contacts\": false,\n"
    "  \"bytes\": 18446744073709551615,\n"
    "  \"has_calls\": true,\n"
    "  \"has_whatsapp\": false,\n"
    "  \"dir\": \"\",\n"
    "  \"changes\": null\n"
    "}";

// The pull that the text above describes, with dir and changes left at their defaults.
MacPull sample() {
    MacPull m;
    m.pulled_at = tk_core::time::UtcTime::parse_rfc3339("2024-05-09T10:34:56.789Z").value();
    m.attachments = true;
    m.has_messages = true;
    m.has_contacts = false;
    // The largest 64-bit unsigned value. It would not survive a trip through a signed integer or a
    // double, so the round trip shows that neither is used.
    m.bytes = 18446744073709551615u;
    m.has_calls = true;
    m.has_whatsapp = false;
    return m;
}

TEST(MacPullRecord, FileTextAndReadBack) {
    tk_test::TempDir tmp;
    MacPull m = sample();
    // Both fields are filled in so that the comparison proves the file form still writes an empty
    // dir and null changes.
    m.dir = tmp / "ignored-when-written";
    m.changes = tk_core::changelog::LogSummary{"x", "messages", m.pulled_at, m.pulled_at, 1, 2, 3};
    EXPECT_EQ(tk_core::macpull::record_text(m), written);

    const fs::path folder = tmp / "2024-05-09-103456-789";
    tmp.write("2024-05-09-103456-789/mac-pull.json", written);
    auto read = record_of(folder);
    ASSERT_TRUE(read);
    MacPull expected = sample();
    // The file says dir is empty, so the folder can only come from the path given to record_of.
    expected.dir = folder;
    EXPECT_EQ(*read, expected);
}

TEST(MacPullRecord, ReplyFormCarriesTheFolder) {
    MacPull m = sample();
    m.dir = "/store/MacPulls/2024-05-09-103456-789";
    // Stops right after the changes key, so that null or a whole object can be appended for the
    // two comparisons.
    const std::string head =
        R"({"pulled_at":"2024-05-09T10:34:56.789Z","attachments":true,"has_messages":true,)"
        R"("has_contacts":false,"bytes":18446744073709551615,"has_calls":true,"has_whatsapp":false,)"
        R"("dir":"/store/MacPulls/2024-05-09-103456-789","changes":)";
    EXPECT_EQ(tk_core::macpull::to_json(m).dump(), head + "null}");
    m.changes = tk_core::changelog::LogSummary{"20240509103456789-messages", "messages",
                                               tk_core::time::UtcTime::parse_rfc3339("2024-05-01T00:00:00Z").value(),
                                               m.pulled_at, 4, 1, 2};
    EXPECT_EQ(tk_core::macpull::to_json(m).dump(),
              head + R"({"id":"20240509103456789-messages","kind":"messages","older_at":"2024-05-01T00:00:00Z",)"
                     R"("newer_at":"2024-05-09T10:34:56.789Z","added":4,"removed":1,"changed":2}})");
}

TEST(MacPullRecord, DirAndChangesInTheFileAreIgnored) {
    tk_test::TempDir tmp;
    tmp.write("p/mac-pull.json", R"({"pulled_at":"2024-05-09T12:34:56+02:00","attachments":false,
        "has_messages":false,"has_contacts":true,"bytes":0,"has_calls":false,"has_whatsapp":true,
        "dir":"/elsewhere","changes":{"id":"x"},"other":[1]})");
    auto read = record_of(tmp / "p");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->dir, tmp / "p");
    // 12:34:56 at +02:00 is 10:34:56 UTC: the offset is applied on reading, and the time is
    // written back in UTC without a fraction.
    EXPECT_EQ(read->pulled_at.to_rfc3339(), "2024-05-09T10:34:56Z");
    EXPECT_TRUE(read->has_whatsapp);
}

TEST(MacPullRecord, NotAPull) {
    const std::string seven =
        R"("pulled_at":"2024-05-09T10:34:56Z","attachments":true,"has_messages":true,"has_contacts":false,)"
        R"("bytes":1,"has_calls":true)";
    // Each text breaks one rule: a missing key, a repeated key, a string for a boolean, a negative
    // or fractional byte count, a date without a time, text after the object, and input that is
    // not JSON or is empty.
    const std::string cases[] = {
        "{" + seven + "}",  // without has_whatsapp
        "{" + seven + R"(,"has_whatsapp":false,"has_calls":true})",
        "{" + seven + R"(,"has_whatsapp":"no"})",
        R"({"pulled_at":"2024-05-09T10:34:56Z","attachments":true,"has_messages":true,"has_contacts":false,)"
        R"("bytes":-1,"has_calls":true,"has_whatsapp":false})",
        R"({"pulled_at":"2024-05-09T10:34:56Z","attachments":true,"has_messages":true,"has_contacts":false,)"
        R"("bytes":1.5,"has_calls":true,"has_whatsapp":false})",
        R"({"pulled_at":"2024-05-09","attachments":true,"has_messages":true,"has_contacts":false,)"
        R"("bytes":1,"has_calls":true,"has_whatsapp":false})",
        "{" + seven + R"(,"has_whatsapp":false} [])",
        "not json",
        "",
    };
    tk_test::TempDir tmp;
    for (const auto& text : cases) {
        tmp.write("p/mac-pull.json", text);
        EXPECT_FALSE(record_of(tmp / "p")) << text;
    }
    // A folder that does not exist gives the same empty answer as a bad record.
    EXPECT_FALSE(record_of(tmp / "missing"));
}

TEST(MacPullRecord, UnreadableRecordIsNotAPull) {
    tk_test::TempDir tmp;
    tmp.write("p/mac-pull.json", written);
    // The record itself is valid, so only the refused read can make the result empty.
    tk_test::DeniedFiles denied(tmp.path());
    EXPECT_FALSE(record_of(tmp / "p"));
}

TEST(MacPullRecord, RecordForFile) {
    tk_test::TempDir tmp;
    tmp.write("p/mac-pull.json", written);
    // The chat.db named here is never created: the lookup goes by the folder that holds the path,
    // not by the file itself.
    auto in_pull = record_for_file(tmp / "p/chat.db");
    ASSERT_TRUE(in_pull);
    EXPECT_EQ(in_pull->dir, tmp / "p");
    EXPECT_FALSE(record_for_file(tmp / "p"));  // the folder's parent holds no record
    EXPECT_FALSE(record_for_file("/"));
    EXPECT_FALSE(record_for_file(""));
}

}  // namespace
