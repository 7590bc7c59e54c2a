/*
 * Checks how a filter is read from JSON, which messages it keeps, and how the kept ones are
 * numbered and counted. Most tests send JSON text through parsed() to read_filter, then through
 * kept() to apply, and compare the guids that survive, so a failure may lie in the reading or in
 * the filtering. The counting test skips the JSON input and hands apply a Filter directly. The
 * last two tests cover the reader alone: the object and array forms must give equal filters, and
 * bad input must fail with an exact message.
 */
#include "queries/filter.hpp"

#include <gtest/gtest.h>

#include "times.hpp"

namespace tk_core::filter {
namespace {

using model::Message;
using model::MessageKind;

using tk_test::unix_time;

// The default date is 2023-11-14T22:13:20Z, which the start and end row of EachKeepTest relies on.
Message msg(std::string text, std::int64_t date = 1'700'000'000) {
    Message m;
    // The guid doubles as the name that kept() reports. It has to be copied before the text is
    // moved away.
    m.guid = text;
    m.text = std::move(text);
    m.date = unix_time(date);
    m.service = "iMessage";
    m.sender_handle = "+1 (555) 010-0101";
    return m;
}

model::Attachment file(std::string name, model::AttachmentState state = model::AttachmentState::present) {
    model::Attachment a;
    a.name = std::move(name);
    a.state = state;
    return a;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it goes
// on with a default filter, so the caller's comparison still runs and the bad text is already
// reported.
Filter parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    auto f = read_filter(v.value_or(json::Value()));
    EXPECT_TRUE(f) << text << ": " << (f ? "" : f.error().message());
    return f.value_or(Filter{});
}

// Keeps the order in which apply returns the messages, so expected lists must follow the input
// order.
std::vector<std::string> kept(const std::vector<Message>& messages, const Filter& f) {
    std::vector<std::string> out;
    for (const auto& m : apply(messages, f).messages) out.push_back(m.guid);
    return out;
}

// Each test of the filter, one message that passes it and one that it drops.
TEST(Filter, EachKeepTest) {
    Message event = msg("event");
    event.kind = MessageKind::event;
    Message call = msg("call");
    call.kind = MessageKind::call;
    Message deleted = msg("deleted");
    deleted.history.edit().in_recently_deleted = true;
    Message unsent = msg("unsent");
    unsent.history.edit().unsent_at = unix_time(1'700'000'100);
    Message parts = msg("unsent parts");
    // Only a part was taken back and unsent_at stays empty, so the unsent tests must not treat
    // this message as unsent.
    parts.history.edit().unsent_parts = {0};
    Message older = msg("older");
    older.history.edit().not_in_newer_copy = model::CopyRef{"newer", unix_time(1'800'000'000)};
    Message mine = msg("mine");
    mine.is_from_me = true;
    // Without a handle, this message can pass a sender filter only because it is the user's own.
    mine.sender_handle.reset();
    Message nobody = msg("no handle");
    nobody.sender_handle.reset();
    Message other = msg("other sender");
    other.sender_handle = "+15550102";
    Message wa = msg("wa");
    wa.service = "WhatsApp";
    // The text is empty so that a keyword can match only the attachment's name. The guid therefore
    // has to be set by hand.
    Message with_file = msg("");
    with_file.guid = "with file";
    with_file.attachments = {file("Holiday.JPG")};
    Message early = msg("early", 1'600'000'000);
    Message late = msg("late", 1'800'000'000);
    const std::vector<Message> all{event, call, deleted, unsent, parts, older, mine, nobody, other, wa, with_file, early, late};

    struct Case {
        const char* filter;
        std::vector<std::string> kept;
    };
    // Events are dropped by default, and "calls":"only" drops them even when they are asked for. A
    // sender list compares digits, ignoring punctuation, and lets the user's own messages through,
    // while a received message without a handle fails. Services ignore case but not spaces, so
    // "whatsapp " finds nothing. A keyword is trimmed, and a blank one filters nothing. Both date
    // limits are inclusive: 00:13:20+02:00 is the very second of start, and messages of that
    // second stay. A start after the end keeps nothing and is no error.
    const Case cases[] = {
        {"{}", {"call", "deleted", "unsent", "unsent parts", "older", "mine", "no handle", "other sender", "wa", "with file", "early", "late"}},
        {R"({"include_events":true,"calls":"exclude","deleted":"exclude","unsent":"exclude","not_in_newer":"exclude",)"
         R"("direction":"received","services":["imessage"],"senders":["15550100101"]})",
         {"event", "unsent parts", "with file", "early", "late"}},
        {R"({"calls":"only","include_events":true})", {"call"}},
        {R"({"deleted":"only"})", {"deleted"}},
        {R"({"unsent":"only"})", {"unsent"}},
        {R"({"not_in_newer":"only"})", {"older"}},
        {R"({"direction":"sent"})", {"mine"}},
        {R"({"senders":["+1 555 010 0101"],"calls":"exclude"})",
         {"deleted", "unsent", "unsent parts", "older", "mine", "wa", "with file", "early", "late"}},
        {R"({"services":["whatsapp"]})", {"wa"}},
        {R"({"services":["whatsapp "]})", {}},
        {R"({"only_with_attachments":true})", {"with file"}},
        {R"({"keyword":"  HOLIDAY "})", {"with file"}},
        {R"({"keyword":"   "})", {"call", "deleted", "unsent", "unsent parts", "older", "mine", "no handle", "other sender", "wa", "with file", "early", "late"}},
        {R"({"start":"2023-11-14T22:13:20Z","end":"2023-11-15T00:13:20+02:00","calls":"exclude"})",
         {"deleted", "unsent", "unsent parts", "older", "mine", "no handle", "other sender", "wa", "with file"}},
        {R"({"start":"2027-01-01T00:00:00Z","end":"2020-01-01T00:00:00Z"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(kept(all, parsed(c.filter)), c.kept);
    }
}

TEST(Filter, KeywordSpansTextAndFirstAttachmentName) {
    Message m = msg("see the PHOTO");
    m.attachments = {file("Beach.jpg"), file("b.png")};
    Message bare = msg("text only");
    const std::vector<Message> both{m, bare};
    // The text and the attachment names are searched as one string joined by spaces, so "photo
    // bea" matches across "PHOTO" and "Beach.jpg". The next line does the same across two names.
    EXPECT_EQ(kept(both, parsed(R"({"keyword":"photo bea"})")), std::vector<std::string>{"see the PHOTO"});
    EXPECT_EQ(kept(both, parsed(R"({"keyword":"jpg b.PNG"})")), std::vector<std::string>{"see the PHOTO"});
    EXPECT_EQ(kept(both, parsed(R"({"keyword":"only "})")), std::vector<std::string>{"text only"});
    EXPECT_EQ(kept(both, parsed(R"({"keyword":"ÉTÉ"})")), std::vector<std::string>{});
    // Ignoring case has to work beyond ASCII, since É and é differ in their UTF-8 bytes.
    EXPECT_EQ(kept({msg("un été chaud")}, parsed(R"({"keyword":"ÉTÉ"})")), std::vector<std::string>{"un été chaud"});
}

TEST(Filter, NumbersAndCounts) {
    Message a = msg("a");
    // A number already on the message must be overwritten; the result below expects 1.
    a.number = 99;
    a.reactions.edit().resize(3);
    a.attachments = {file("x"), file("y", model::AttachmentState::missing), file("z", model::AttachmentState::left_out)};
    a.history.edit().edited_at = unix_time(1);
    // Two versions, and below two deleted parts, tell a count of messages from a count of items:
    // each must add 1, not 2.
    a.history.edit().versions.resize(2);
    a.history.edit().deleted_parts.resize(2);
    a.history.edit().copy_notes.resize(1);
    Message e1 = msg("e1");
    e1.kind = MessageKind::event;
    Message e2 = msg("e2");
    e2.kind = MessageKind::event;
    Message b = msg("b");
    // One message may raise several counters: b counts as deleted, recovered, unsent, partly
    // unsent and missing from a newer copy.
    b.history.edit().deleted_at = unix_time(2);
    b.history.edit().recovered_at = unix_time(3);
    b.history.edit().unsent_parts = {1};
    b.history.edit().not_in_newer_copy = model::CopyRef{"x", unix_time(4)};
    b.history.edit().unsent_at = unix_time(5);

    const auto out = apply({a, e1, e2, b}, Filter{});
    ASSERT_EQ(out.messages.size(), 2u);
    // Numbers are given after filtering, so b becomes 2 although two events stood before it in the
    // input.
    EXPECT_EQ(out.messages[0].number, 1u);
    EXPECT_EQ(out.messages[1].number, 2u);
    // Attachments and reactions are summed over the kept messages, which gives 3 each, while the
    // history counters count messages. The two events make up excluded, so included plus excluded
    // equals loaded.
    FilterStats want;
    want.loaded = 4;
    want.included = 2;
    want.excluded = 2;
    want.attachments = 3;
    want.attachments_missing = 1;
    want.attachments_left_out = 1;
    want.reactions = 3;
    want.edited = 1;
    want.unsent = 1;
    want.deleted = 1;
    want.recovered = 1;
    want.edit_histories = 1;
    want.partly_unsent = 1;
    want.deleted_parts = 1;
    want.not_in_newer_copy = 1;
    want.copies_differ = 1;
    EXPECT_EQ(out.stats, want);
    // Counters that are zero are written too, as calls shows.
    EXPECT_EQ(json::dump(to_json(want)),
              R"({"loaded":4,"included":2,"excluded":2,"attachments":3,"attachments_missing":1,"attachments_left_out":1,)"
              R"("reactions":3,"edited":1,"unsent":1,"calls":0,"deleted":1,"recovered":1,"edit_histories":1,)"
              R"("partly_unsent":1,"deleted_parts":1,"not_in_newer_copy":1,"copies_differ":1})");

    // keep_all also lets events through, so b is now number 4.
    const auto all = apply({a, e1, e2, b}, keep_all());
    EXPECT_EQ(all.stats.included, 4u);
    EXPECT_EQ(all.messages[3].number, 4u);
}

TEST(Filter, BothFormsReadAlike) {
    // The start uses a space in place of "T" and an offset of one hour, and must equal 09:00 UTC
    // in the array form. The unknown field "extra" is ignored.
    const Filter object = parsed(
        R"({"chat_ids":[5,1000000007],"start":"2024-03-01 10:00:00+01:00","end":null,"direction":"sent",)"
        R"("senders":["a@b.c"],"services":["SMS"],"keyword":"hi","only_with_attachments":true,"include_events":true,)"
        R"("calls":"only","deleted":"exclude","unsent":"only","not_in_newer":"exclude","extra":{"x":1}})");
    // The array has no names, so the position decides the field. Moving a field in the reader
    // would silently change what such arrays mean.
    const Filter array = parsed(
        R"([[5,1000000007],"2024-03-01T09:00:00Z",null,"sent",["a@b.c"],["SMS"],"hi",true,true,"only","exclude","only","exclude"])");
    EXPECT_EQ(object, array);
    EXPECT_EQ(object.start, time::UtcTime::parse_rfc3339("2024-03-01T09:00:00Z").value());
    // A short array is allowed, and the fields it does not reach keep their defaults.
    EXPECT_EQ(parsed("[[1]]").chat_ids, std::vector<std::int64_t>{1});
    EXPECT_EQ(parsed("[]"), Filter{});
    // What to_json writes must read back as an equal filter.
    EXPECT_EQ(parsed(json::dump(to_json(object))), object);
}

TEST(Filter, ReaderRefusals) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A null is refused for a list, although start, end and keyword accept it. The large integer
    // is 2^63, one more than an i64 can hold. A repeated field passes json::parse and is caught by
    // read_filter. The array form has 13 fields, so a 14th element is an error and is not ignored
    // like an unknown name.
    const Case cases[] = {
        {R"({"direction":"both"})", "unknown variant `both`, expected one of `all`, `sent`, `received`"},
        {R"({"calls":"never"})", "unknown variant `never`, expected one of `include`, `exclude`, `only`"},
        {R"({"deleted":1})", "invalid type: integer `1`, expected enum DeletedFilter"},
        {R"({"chat_ids":null})", "invalid type: null, expected a sequence"},
        {R"({"senders":"x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"chat_ids":[1.5]})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"chat_ids":[9223372036854775808]})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"include_events":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"keyword":"a","keyword":"b"})", "duplicate field `keyword`"},
        {R"([[],null,null,"all",[],[],null,false,false,"include","include","include","include",1])",
         "invalid length 14, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct Filter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The parse must succeed here, so the error compared below comes from read_filter.
        const auto f = read_filter(json::parse(c.text).value());
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(), c.error);
    }
    // Dates: the parser's own sentences; an empty text is refused as well.
    for (const char* bad : {R"({"start":""})", R"({"end":"2024-02-30T00:00:00Z"})", R"({"start":"yesterday"})"}) {
        // 30 February is well formed but no real day, so checking the shape of the text is not
        // enough.
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_filter(json::parse(bad).value()));
    }
}

}  // namespace
}  // namespace tk_core::filter
