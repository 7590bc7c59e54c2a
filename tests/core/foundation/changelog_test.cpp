/*
 * Exercises how change logs are named, written, listed and deleted, and how a chat is turned into
 * a key. One sample log, built from a newer time and a kind, goes through save, load, load_all,
 * summary and delete_log in a temporary folder. The id ties these together: it comes from the
 * newer time and the kind, it names the file on saving, and it must match when a log is looked up
 * or deleted. The reader is also fed hand-written JSON, to fix what it tolerates and what it
 * refuses.
 */
#include "foundation/changelog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "temp_dir.hpp"
#include "times.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tk_core;
using changelog::ChangeLog;
using time::UtcTime;

// Day and hour vary while minute 20 and second 30 stay fixed, so at(2, 9, 123'456'000) is
// 2024-05-02T09:20:30.123456Z. The id and file name texts below rely on this.
UtcTime at(unsigned day, unsigned hour, uint32_t nanos = 0) { return tk_test::utc(2024, 5, day, hour, 20, 30, nanos); }

// The id is derived from both arguments, so two logs with the same newer time but different kinds
// get different files. older_at stays at 1 May 08:20:30; pass a later time to keep the pair in
// order.
ChangeLog sample_log(UtcTime newer, std::string kind = "messages") {
    ChangeLog log;
    log.id = changelog::log_id(newer, kind);
    log.device_key = "iphone:00008030-001A2B3C4D5E6F70";
    log.kind = kind;
    log.older_at = at(1, 8);
    log.newer_at = newer;
    log.added = 3;
    // One removed message has every text filled; the next has no handle, an empty text and empty
    // lists. A round trip thus covers null and empty values too, and the sizes (two removed, one
    // changed) are what the summary must report.
    log.removed.push_back({"g1", at(1, 7, 500'000'000), false, "Ann", "+15550100", "iMessage", "hi",
                           {"a.jpg"}, "Ann", "Messages|false|15550100", {"+15550100"}, false});
    log.removed.push_back({"g2", at(1, 7), true, "Me", std::nullopt, "SMS", "", {}, "", "", {}, false});
    log.changed.push_back({"g3", at(1, 6), "Bob", "Bob", "new text", {"held no text"}});
    return log;
}

TEST(ChangeLog, IdsAndTimeTexts) {
    // The id carries milliseconds, and the rest is cut off, not rounded: 123'456'000 ns gives 123,
    // and 999'999'999 ns gives 999 without moving on to second 31.
    EXPECT_EQ(changelog::log_id(*UtcTime::from_civil(2024, 5, 1, 10, 20, 30, 123'456'000), "whatsapp"),
              "20240501102030123-whatsapp");
    EXPECT_EQ(changelog::log_id(*UtcTime::from_civil(2024, 5, 1, 10, 20, 30, 999'999'999), "messages"),
              "20240501102030999-messages");
    EXPECT_TRUE(changelog::is_log_id("20240501102030123-voicemail"));
    // Each text breaks the form in its own way: nothing at all, no kind, 16 digits instead of 17,
    // an unknown kind, path parts, a letter among the digits, and a slash after a valid kind.
    for (const char* bad : {"", "20240501102030123-", "2024050110203012-messages", "20240501102030123-other",
                            "../../x-messages", "2024050110203012a-calls", "20240501102030123-messages/x"}) {
        EXPECT_FALSE(changelog::is_log_id(bad)) << bad;
    }
    ChangeLog log = sample_log(at(1, 10));
    // A whole second is written without a fraction, and half a second with three digits.
    EXPECT_EQ(changelog::to_json(log)["newer_at"], "2024-05-01T10:20:30Z");
    log.newer_at = at(1, 10, 500'000'000);
    EXPECT_EQ(changelog::to_json(log)["newer_at"], "2024-05-01T10:20:30.500Z");
}

TEST(ChangeLog, SavedCompactUnderItsIdAndReadBack) {
    tk_test::TempDir tmp;
    const fs::path folder = tmp / "a/changes";  // created with its parents
    ChangeLog log = sample_log(at(2, 9, 123'456'000));
    ASSERT_TRUE(changelog::save(folder, log));
    // The name stops at milliseconds (123) although newer_at holds 123'456 microseconds. The full
    // time survives only inside the file, which the comparison with the loaded log below depends
    // on.
    const fs::path file = folder / "20240502092030123-messages.json";
    std::string text = tk_test::read_text(file);
    EXPECT_EQ(text, json::dump(changelog::to_json(log)));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // rfind with start position 0 can match only at the beginning, so this pins the first two keys
    // and their order.
    EXPECT_EQ(text.rfind("{\"id\":\"20240502092030123-messages\",\"device_key\":", 0), 0u);
    EXPECT_NE(text.find("\"sender_handle\":null"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no temporary file left";

    auto loaded = changelog::load_all(folder);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], log);
    EXPECT_EQ(changelog::load(folder, log.id), log);
    // An id one millisecond off finds nothing; there is no nearest match.
    EXPECT_EQ(changelog::load(folder, "20240502092030124-messages"), std::nullopt);

    // The summary keeps the id, kind and times but replaces the removed and changed lists by their
    // lengths.
    auto s = changelog::summary(log);
    EXPECT_EQ(changelog::to_json(s).dump(),
              R"({"id":"20240502092030123-messages","kind":"messages","older_at":"2024-05-01T08:20:30Z",)"
              R"("newer_at":"2024-05-02T09:20:30.123456Z","added":3,"removed":2,"changed":1})");
}

TEST(ChangeLog, SaveRefusesAnIdThatIsNoLogId) {
    tk_test::TempDir tmp;
    ChangeLog log = sample_log(at(2, 9));
    // Joined to the changes folder, this id would lead to escaped.json one level up, which is why
    // the test looks for that file after the refusal.
    log.id = "../escaped";
    auto r = changelog::save(tmp / "changes", log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), library::Error::Kind::file);
    EXPECT_FALSE(fs::exists(tmp / "escaped.json"));
}

TEST(ChangeLog, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // The fields come without braces and without sender_handle, so that a case can append keys
    // before closing the object. The date has a +02:00 offset to show that times are converted to
    // UTC.
    const std::string message_fields =
        R"("guid":"g","date":"2024-05-01T10:00:00+02:00","is_from_me":false,"sender_label":"A",)"
        R"("service":"SMS","text":"t","attachments":[],"chat_title":"","chat_key":"","chat_handles":[],"is_group":false)";
    auto log_with = [](const std::string& removed, const std::string& added = "0") {
        return R"({"id":"20240501100000000-messages","device_key":"mac:this","kind":"messages",)"
               R"("older_at":"2024-05-01T09:00:00Z","newer_at":"2024-05-01T10:00:00Z","added":)" +
               added + R"(,"removed":[)" + removed + R"(],"changed":[]})";
    };
    // An optional handle may be absent or null, unknown keys are skipped, and arrays are read by
    // position. The reader takes the id as it stands: "x-messages" reads here, though is_log_id
    // wants 17 digits. For the bad time, the good guid and date are cut away by keeping
    // message_fields only from is_from_me on. The last case lacks "changed".
    const Case cases[] = {
        {"handle missing", log_with("{" + message_fields + "}"), true},
        {"handle null, unknown key", log_with("{" + message_fields + R"(,"sender_handle":null,"extra":1})"), true},
        {"message as array",
         log_with(R"(["g","2024-05-01T10:00:00Z",true,"Me","+1","SMS","t",["a"],"T","K",["+1"],true])"), true},
        {"log as array", R"(["x-messages","mac:this","messages","2024-05-01T09:00:00Z","2024-05-01T10:00:00Z",0,[],[]])",
         true},
        {"negative added", log_with("", "-1"), false},
        {"key given twice", log_with("{" + message_fields + R"(,"guid":"h"})"), false},
        {"bad time", log_with(R"({"guid":"g","date":"yesterday")" + message_fields.substr(message_fields.find(",\"is_from_me")) + "}"), false},
        {"log key missing", R"({"id":"x","device_key":"mac:this","kind":"messages","older_at":"2024-05-01T09:00:00Z","newer_at":"2024-05-01T10:00:00Z","added":0,"removed":[]})",
         false},
    };
    for (const Case& c : cases) {
        auto r = json::read_text(c.text, changelog::read_change_log);
        EXPECT_EQ(r.has_value(), c.reads) << c.name << (r ? "" : ": " + r.error().text);
    }
    auto r = json::read_text(log_with("{" + message_fields + "}"), changelog::read_change_log);
    ASSERT_TRUE(r);
    // 10:00 at +02:00 is 08:00 UTC.
    EXPECT_EQ(r->removed[0].date, *UtcTime::from_civil(2024, 5, 1, 8, 0, 0));
    EXPECT_EQ(r->removed[0].sender_handle, std::nullopt);
}

TEST(ChangeLog, LoadAllSkipsWhatDoesNotReadAndSortsByNewerTime) {
    tk_test::TempDir tmp;
    // A folder that does not exist counts as one without logs, not as an error.
    EXPECT_TRUE(changelog::load_all(tmp / "missing").empty());
    EXPECT_EQ(changelog::load(tmp / "missing", "20240501102030123-messages"), std::nullopt);

    const fs::path folder = tmp / "changes";
    ChangeLog late = sample_log(at(5, 10));
    ChangeLog early = sample_log(at(3, 10));
    ChangeLog early_whatsapp = sample_log(at(3, 10), "whatsapp");
    // The two logs of 3 May differ only in kind, yet must not overwrite each other; the count of
    // three below shows it.
    for (const ChangeLog* log : {&late, &early, &early_whatsapp}) ASSERT_TRUE(changelog::save(folder, *log));
    tmp.write("changes/notes.txt", "not a log");
    // The first 40 characters of a real log leave its JSON unclosed, as an interrupted write
    // would.
    tmp.write("changes/half.json", tk_test::read_text(folder / (late.id + ".json")).substr(0, 40));
    fs::create_directories(folder / "sub.json");
    // Neither may hang the listing or fill memory.
    ASSERT_EQ(::mkfifo((folder / "pipe.json").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so a
    // loader that simply read every .json name would never return.
    fs::create_symlink("/dev/zero", folder / "zero.json");

    auto logs = changelog::load_all(folder);
    ASSERT_EQ(logs.size(), 3u);
    // Both logs of 3 May share newer_at, so only their time is checked and not which of them comes
    // first.
    EXPECT_EQ(logs[0].newer_at, at(3, 10));
    EXPECT_EQ(logs[1].newer_at, at(3, 10));
    EXPECT_EQ(logs[2], late);
}

TEST(ChangeLog, DeleteRemovesTheFileTheLogCameFrom) {
    tk_test::TempDir tmp;
    const fs::path folder = tmp / "changes";
    ChangeLog log = sample_log(at(2, 9));
    ASSERT_TRUE(changelog::save(folder, log));
    // A log kept under another name is found and removed by what it holds.
    fs::rename(folder / (log.id + ".json"), folder / "renamed.json");
    ASSERT_TRUE(changelog::delete_log(folder, log.id));
    EXPECT_FALSE(fs::exists(folder / "renamed.json"));

    auto unknown = changelog::delete_log(folder, log.id);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "That change log is gone");

    // Joined to the folder, the id below would lead back to this very file. It gets the same
    // answer as an unknown id, and the file must stay.
    tmp.write("changes/keep.json", "{}");
    auto malformed = changelog::delete_log(folder, "../changes/keep");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().message(), "That change log is gone");
    EXPECT_TRUE(fs::exists(folder / "keep.json"));
    EXPECT_FALSE(changelog::delete_log(tmp / "missing", log.id));
}

TEST(ChangeLog, ChatKey) {
    // Builds a chat from the parts the key may draw on; participants get a handle only, with no
    // service or name.
    auto chat = [](std::string service, bool group, std::vector<std::string> handles, std::string title = "",
                   std::int64_t id = 0) {
        model::ChatSummary c;
        c.id = id;
        c.title = std::move(title);
        c.service = std::move(service);
        c.is_group = group;
        for (auto& h : handles) c.participants.push_back({std::move(h), "", std::nullopt});
        return c;
    };
    // The key is app, group flag and handles. Handles are reduced to digits without leading zeros,
    // then sorted as text: "+30", "4", "030" become 30, 4, 30 and end as 30,30,4, with the
    // duplicate kept.
    EXPECT_EQ(changelog::chat_key(chat("iMessage", true, {"+30", "4", "030"})), "Messages|true|30,30,4");
    EXPECT_EQ(changelog::chat_key(chat("SMS", false, {"+1 (555) 0100"})), "Messages|false|15550100");
    EXPECT_EQ(changelog::chat_key(chat("FaceTime", false, {" Ann@Example.COM "})), "Calls|false|ann@example.com");
    // Chats without members are never one conversation for want of them: known by title, else by id.
    EXPECT_EQ(changelog::chat_key(chat("WhatsApp", false, {}, "", 7)), "WhatsApp|false|#7");
    // A title is marked with = and an id with #, so a chat titled "#7" cannot collide with the
    // untitled chat of id 7.
    EXPECT_EQ(changelog::chat_key(chat("iMessage", false, {}, "Chat 7", 7)), "Messages|false|=Chat 7");
    EXPECT_NE(changelog::chat_key(chat("iMessage", false, {}, "", 7)), changelog::chat_key(chat("iMessage", false, {}, "", 8)));
    // Once there is a member, title and id no longer matter.
    EXPECT_EQ(changelog::chat_key(chat("iMessage", false, {"+1 555 0100"}, "Chat 7", 7)), "Messages|false|15550100");
    EXPECT_EQ(changelog::mac_dir("/s/MacPulls"), fs::path("/s/MacPulls/changes"));
}

}  // namespace
