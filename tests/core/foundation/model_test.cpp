/*
 * Fixes the JSON form of a chat summary, the words and defaults of the model's types, and the
 * mapping from service to app. Whatever reads the JSON sees the key order, the nulls and the
 * number ranges spelled out here. The rarely filled history sits behind OutOfLine, which reads as
 * empty until edit() is called and is copied in depth.
 */
#include "foundation/model.hpp"

#include <gtest/gtest.h>

#include "times.hpp"

namespace tk_core::model {
namespace {

using tk_test::unix_time;

TEST(Model, ChatSummaryJsonKeysOrderAndNulls) {
    ChatSummary c;
    c.id = -5;
    c.title = "+15551234567";
    c.is_group = false;
    c.service = "SMS";
    // The extremes show that no number passes through a double or the wrong sign: source needs all
    // 64 unsigned bits, while the counts are signed.
    c.source = UINT64_MAX;
    c.participants = {{"+15551234567", "SMS", std::nullopt}, {"a@b.c", "iMessage", "Ann \"A\""}};
    c.message_count = INT64_MAX;
    c.call_count = 2;
    c.attachment_count = 3;
    c.deleted_count = INT64_MIN;
    c.first_date = unix_time(1'714'558'830);
    EXPECT_EQ(json::dump(to_json(c)),
              R"({"id":-5,"title":"+15551234567","display_name":null,"is_group":false,"service":"SMS",)"
              R"("source":18446744073709551615,"participants":[{"handle":"+15551234567","service":"SMS","name":null},)"
              R"({"handle":"a@b.c","service":"iMessage","name":"Ann \"A\""}],"message_count":9223372036854775807,)"
              R"("call_count":2,"attachment_count":3,"deleted_count":-9223372036854775808,)"
              R"("first_date":"2024-05-01T10:20:30Z","last_date":null})");

    // An empty name is written as "" and only an unset one as null.
    c.display_name = "";
    c.is_group = true;
    c.participants.clear();
    // The fraction takes three digits if milliseconds are enough and nine for a single nanosecond.
    c.first_date = unix_time(1'714'558'830, 500'000'000);
    c.last_date = unix_time(1'714'558'830, 1);
    const auto v = to_json(c);
    EXPECT_EQ(v["display_name"], "");
    EXPECT_EQ(v["is_group"], true);
    EXPECT_EQ(json::dump(v["participants"]), "[]");
    EXPECT_EQ(v["first_date"], "2024-05-01T10:20:30.500Z");
    EXPECT_EQ(v["last_date"], "2024-05-01T10:20:30.000000001Z");
}

TEST(Model, WordsAndDefaults) {
    EXPECT_EQ(word(MessageKind::message), "message");
    EXPECT_EQ(word(MessageKind::event), "event");
    EXPECT_EQ(word(MessageKind::call), "call");
    EXPECT_EQ(word(AttachmentState::present), "present");
    EXPECT_EQ(word(AttachmentState::missing), "missing");
    EXPECT_EQ(word(AttachmentState::left_out), "left out");
    EXPECT_EQ(word(CallMedia::voice), "voice");
    EXPECT_EQ(word(CallMedia::video), "video");
    // Media of another sort has no word, so callers get an empty text.
    EXPECT_EQ(word(CallMedia::other), "");
    EXPECT_EQ(word(CallDirection::outgoing), "outgoing");
    EXPECT_EQ(word(CallDirection::incoming), "incoming");

    const Message m;
    // The default date is the start of Apple's time count, not the Unix epoch.
    EXPECT_EQ(m.date.to_rfc3339(), "2001-01-01T00:00:00Z");
    EXPECT_EQ(m.history, History{});
    EXPECT_EQ(m.part_count, 0u);
    EXPECT_FALSE(m.call);
    EXPECT_FALSE(m.sender_handle);

    // An empty handle is a value of its own, and copies are deep.
    Message a = m;
    a.sender_handle = "";
    a.history.edit().copy_notes.push_back({"copy", unix_time(0), {"text"}});
    EXPECT_NE(a, m);
    Message b = a;
    // b was copied from a after the note was added, so a shared history would show two differences
    // in a as well.
    b.history.edit().copy_notes[0].differences.push_back("date");
    EXPECT_EQ(a.history->copy_notes[0].differences.size(), 1u);
}

// A part never written reads as empty and equals a part written empty; writing one copy leaves
// the other alone.
TEST(OutOfLine, EmptyUntilWrittenAndDeepCopies) {
    OutOfLine<History> never;
    OutOfLine<History> emptied;
    // Calling edit() creates the part even if nothing is put in it; equality must look at the
    // content and not at whether storage exists.
    emptied.edit();
    EXPECT_EQ(never, emptied);
    EXPECT_TRUE(never->versions.empty());

    OutOfLine<History> a;
    a.edit().versions.push_back({std::nullopt, "old", 0, std::nullopt});
    EXPECT_NE(a, never);
    OutOfLine<History> b = a;
    b.edit().versions[0].text = "new";
    EXPECT_EQ(a->versions[0].text, "old");
    // Assigning over a part never written must create it.
    never = b;
    EXPECT_EQ(never, b);
    // After reset the part equals the empty one again, whatever it held before.
    b.reset();
    EXPECT_EQ(b, emptied);
}

TEST(AppOf, ExactServiceNames) {
    // Matching is case-sensitive: "FaceTime" belongs to Calls, but "facetime" falls through to
    // Messages, as does an empty service.
    const std::pair<const char*, const char*> cases[] = {
        {"Phone", "Calls"},       {"Calls", "Calls"},       {"FaceTime", "Calls"},     {"facetime", "Messages"},
        {"Voicemail", "Voicemail"}, {"WhatsApp", "WhatsApp"}, {"iMessage", "Messages"}, {"", "Messages"},
    };
    for (auto [service, app] : cases) EXPECT_EQ(app_of(service), app) << service;
}

}  // namespace
}  // namespace tk_core::model
