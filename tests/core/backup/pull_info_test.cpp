/*
 * Checks how a backup record is stored as pull.json in a folder and read back, and how two JSON
 * arguments, the kinds of data to keep and the backup mode, are parsed. The record tests share
 * sample(), write or plant a pull.json in a temporary folder of their own, and compare what
 * read_pull_info returns. Reading is tolerant of key order, unknown keys, time offsets and an
 * array form, but anything malformed yields an empty result instead of a partly filled record. The
 * argument parsers differ in that their failures carry a message, which is compared word for word.
 */
#include "backup/pull_info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "denied_files.hpp"
#include "temp_dir.hpp"
#include "times.hpp"

namespace {

namespace fs = std::filesystem;
using tk_core::backup::BackupMode;
using tk_core::backup::KeepTypes;
using tk_core::backup::PullInfo;
using tk_core::backup::read_pull_info;
using tk_core::backup::write_pull_info;

using tk_test::utc;

// Leaves ios_version, name, serial, saved_id, verified_at and encrypted untouched, so the expected
// texts below also pin the defaults: null for the first five and false for the last. One time has
// whole seconds and the other has 120 ms, which covers both ways a time is printed.
PullInfo sample() {
    PullInfo p;
    p.started_at = utc("2025-03-01T09:30:05Z");
    p.finished_at = utc("2025-03-01T09:31:00.120Z");
    p.device.model = "iPhone 15 (iPhone15,4)";
    p.device.udid = "00008120-001A2B3C4D5E6F70";
    p.mode = BackupMode::messages_only;
    p.keep = true;
    return p;
}

TEST(PullInfo, WritesEveryKeyAndReadsBackEqual) {
    tk_test::TempDir tmp;
    const PullInfo p = sample();
    ASSERT_TRUE(write_pull_info(tmp.path(), p));
    // The whole text is compared, so key order, the two-space indent, the absent final newline and
    // the explicit nulls are all fixed. The fraction is printed as three digits, .120 and not .12.
    EXPECT_EQ(tk_test::read_text(tmp / "pull.json"),
              "{\n"
              "  \"started_at\": \"2025-03-01T09:30:05Z\",\n"
              "  \"finished_at\": \"2025-03-01T09:31:00.120Z\",\n"
              "  \"device\": {\n"
              "    \"model\": \"iPhone 15 (iPhone15,4)\",\n"
              "    \"ios_version\": null,\n"
              "    \"name\": null,\n"
              "    \"udid\": \"00008120-001A2B3C4D5E6F70\",\n"
              "    \"serial\": null\n"
              "  },\n"
              "  \"mode\": \"messages_only\",\n"
              "  \"keep\": true,\n"
              "  \"saved_id\": null,\n"
              "  \"verified_at\": null,\n"
              "  \"encrypted\": false\n"
              "}");
    EXPECT_EQ(read_pull_info(tmp.path()), p);

    // Fills the optional fields and writes over the first record in the same folder, so a stale
    // value left from the earlier write would show up in the comparison. The verified time has one
    // microsecond, which needs six digits to survive the round trip.
    PullInfo full = p;
    full.mode = BackupMode::full;
    full.saved_id = "2025-03-01 10.31.00 00008120+";
    full.verified_at = utc("2025-03-02T00:00:00.000001Z");
    full.encrypted = true;
    ASSERT_TRUE(write_pull_info(tmp.path(), full));
    EXPECT_EQ(read_pull_info(tmp.path()), full);
    EXPECT_NE(tk_test::read_text(tmp / "pull.json").find("\"verified_at\": \"2025-03-02T00:00:00.000001Z\""),
              std::string::npos);
    // After two successful writes no file with the .tmp suffix may remain beside the record.
    EXPECT_FALSE(fs::exists(tmp / "pull.json.tmp"));
}

TEST(PullInfo, CompactFormForSummaries) {
    // The compact text keeps the key order of the file and its nulls, but has no spaces or line
    // breaks.
    EXPECT_EQ(tk_core::backup::to_json(sample()).dump(),
              R"j({"started_at":"2025-03-01T09:30:05Z","finished_at":"2025-03-01T09:31:00.120Z",)j"
              R"j("device":{"model":"iPhone 15 (iPhone15,4)","ios_version":null,"name":null,)j"
              R"j("udid":"00008120-001A2B3C4D5E6F70","serial":null},"mode":"messages_only","keep":true,)j"
              R"j("saved_id":null,"verified_at":null,"encrypted":false})j");
}

TEST(PullInfo, ReadingAcceptsOffsetsDefaultsAndOtherForms) {
    tk_test::TempDir tmp;
    // Replaces the same pull.json on each call, so each text is read without traces of the one
    // before.
    auto read = [&](const std::string& text) {
        tmp.write("pull.json", text);
        return read_pull_info(tmp.path());
    };

    // Keys come in another order than the writer uses, and "extra" is unknown. The offsets are
    // folded into UTC: 11:31:00 at +02:00 is 09:31:00Z, and 09:30:05.5 at -00:30 is 10:00:05.5Z.
    // The absent encrypted, saved_id and verified_at take their defaults.
    auto p = read(R"({"extra":[1,2],"keep":false,"mode":"full","device":{},
                      "finished_at":"2025-03-01T11:31:00+02:00","started_at":"2025-03-01T09:30:05.5-00:30"})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->finished_at, utc("2025-03-01T09:31:00Z"));
    EXPECT_EQ(p->started_at, utc("2025-03-01T10:00:05.500Z"));
    EXPECT_FALSE(p->encrypted);
    EXPECT_EQ(p->saved_id, std::nullopt);
    EXPECT_EQ(p->verified_at, std::nullopt);
    EXPECT_EQ(p->mode, BackupMode::full);
    ASSERT_TRUE(write_pull_info(tmp.path(), *p));
    // Writing the record again normalises it: the time comes out in UTC without its offset, and
    // the unknown key is gone because the record has no place for it.
    const std::string rewritten = tk_test::read_text(tmp / "pull.json");
    EXPECT_NE(rewritten.find("\"finished_at\": \"2025-03-01T09:31:00Z\""), std::string::npos);
    EXPECT_EQ(rewritten.find("extra"), std::string::npos);

    // The mode may also be an object with the mode's name as its key and null as the value. A
    // value other than null, as in {"full":1}, is refused further down.
    auto object_mode = read(R"({"started_at":"2025-03-01T09:30:05Z","finished_at":"2025-03-01T09:30:05Z",
                                "device":{},"mode":{"messages_only":null},"keep":true})");
    ASSERT_TRUE(object_mode);
    EXPECT_EQ(object_mode->mode, BackupMode::messages_only);

    // In the array form the position decides the field, in the same order as the written keys.
    // Five elements are the minimum, since the last three have defaults; eight fill the record
    // completely.
    auto five = read(R"(["2025-03-01T09:30:05Z","2025-03-01T09:30:05Z",{"udid":"u"},"full",true])");
    ASSERT_TRUE(five);
    EXPECT_EQ(five->device.udid, "u");
    EXPECT_FALSE(five->encrypted);
    auto eight = read(R"(["2025-03-01T09:30:05Z","2025-03-01T09:30:05Z",{},"full",true,"id",null,true])");
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->saved_id, "id");
    EXPECT_TRUE(eight->encrypted);
}

TEST(PullInfo, RefusedRecordsReadAsNothing) {
    // Holds two valid times, so a case built on it is refused for what follows them.
    const std::string ok_start = R"("started_at":"2025-03-01T09:30:05Z","finished_at":"2025-03-01T09:30:05Z",)";
    // Among the refusals are a missing keep, content after the closing brace, a mode in the wrong
    // letter case, a repeated key and a time without "T" and zone. Null is refused for device and
    // encrypted, although saved_id and verified_at accept it. The two arrays have four and nine
    // elements, just outside the allowed five to eight.
    const std::string cases[] = {
        "",
        "null",
        "  \n",
        R"({"started_at":"2025-03-01T09:30:05Z","finished_at":"2025-03-01T09:30:05Z","device":{},"mode":"full"})",
        "{" + ok_start + R"("device":{},"mode":"full","keep":true} {})",
        "{" + ok_start + R"("device":{},"mode":"full","keep":true} x)",
        "{" + ok_start + R"("device":{},"mode":"Full","keep":true})",
        "{" + ok_start + R"("device":{},"mode":{"full":1},"keep":true})",
        "{" + ok_start + R"("device":{},"mode":"full","keep":"yes"})",
        "{" + ok_start + R"("device":null,"mode":"full","keep":true})",
        "{" + ok_start + R"("device":{"udid":7},"mode":"full","keep":true})",
        "{" + ok_start + R"("device":{},"mode":"full","keep":true,"keep":false})",
        "{" + ok_start + R"("device":{},"mode":"full","keep":true,"saved_id":5})",
        "{" + ok_start + R"("device":{},"mode":"full","keep":true,"encrypted":null})",
        "{" + ok_start + R"("device":{},"mode":"full","keep":true,"verified_at":"yesterday"})",
        R"({"started_at":"2025-03-01 09:30:05","finished_at":"2025-03-01T09:30:05Z","device":{},"mode":"full","keep":true})",
        R"(["2025-03-01T09:30:05Z","2025-03-01T09:30:05Z",{},"full"])",
        R"(["2025-03-01T09:30:05Z","2025-03-01T09:30:05Z",{},"full",true,null,null,false,1])",
    };
    tk_test::TempDir tmp;
    for (const auto& text : cases) {
        tmp.write("pull.json", text);
        EXPECT_FALSE(read_pull_info(tmp.path())) << text;
    }
    // A folder that does not exist gives the same empty result as a bad record.
    EXPECT_FALSE(read_pull_info(tmp / "missing"));
}

TEST(PullInfo, UnreadableFileReadsAsNothing) {
    tk_test::TempDir tmp;
    // The record is written first and is valid, so the empty result can only come from the denied
    // access. The guard is declared after the folder and is therefore destroyed before it.
    ASSERT_TRUE(write_pull_info(tmp.path(), sample()));
    tk_test::DeniedFiles denied(tmp.path());
    EXPECT_FALSE(read_pull_info(tmp.path()));
}

TEST(KeepTypes, ArgumentForms) {
    auto parse = [](std::string_view text) { return tk_core::backup::parse_keep_types(text); };

    // The fields stand in the order messages, whatsapp, calls, voicemail, contacts, which is also
    // the order of the array form. The unknown key "x" is ignored, even with a number as its
    // value.
    auto object = parse(R"({"messages":true,"whatsapp":false,"calls":true,"voicemail":false,"contacts":true,"x":1})");
    ASSERT_TRUE(object);
    EXPECT_EQ(*object, (KeepTypes{true, false, true, false, true}));
    auto array = parse("[true,false,false,false,true]");
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, (KeepTypes{true, false, false, false, true}));

    auto missing = parse(R"({"messages":true,"whatsapp":false,"calls":false,"voicemail":false})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `contacts`");
    // Four fields are missing here, and the error names the first in field order, whatever the
    // text contains.
    auto first_missing = parse(R"({"voicemail":false})");
    ASSERT_FALSE(first_missing);
    EXPECT_EQ(first_missing.error().message(), "missing field `messages`");

    // The array must have exactly five elements, a repeated key is refused even with equal values,
    // and neither 1 nor null passes for a boolean.
    for (const char* bad : {"[true,false,false,false]", "[true,false,false,false,true,true]",
                            R"({"messages":true,"messages":true,"whatsapp":false,"calls":false,"voicemail":false,"contacts":true})",
                            R"({"messages":1,"whatsapp":false,"calls":false,"voicemail":false,"contacts":true})",
                            R"({"messages":null,"whatsapp":false,"calls":false,"voicemail":false,"contacts":true})",
                            "true", "[true,false,false,false,\"x\"]"}) {
        EXPECT_FALSE(parse(bad)) << bad;
    }
}

TEST(BackupMode, ArgumentText) {
    // The argument is JSON text, so the quotation marks belong to the input.
    EXPECT_EQ(tk_core::backup::parse_backup_mode(R"("messages_only")"), BackupMode::messages_only);
    EXPECT_EQ(tk_core::backup::parse_backup_mode(R"("full")"), BackupMode::full);
    auto bad = tk_core::backup::parse_backup_mode(R"("partial")");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown variant `partial`, expected `messages_only` or `full`");
}

}  // namespace
