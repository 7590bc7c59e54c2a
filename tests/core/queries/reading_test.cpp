/*
 * Checks how a list of messages becomes one page of a reading view, how its entries are worded and
 * written as JSON, and how the request for it is parsed. Messages from series() or built by hand
 * go through read_page() with a request from ask(), and the start, entries, day focus and search
 * hits that come back are compared with positions worked out beforehand. Positions count from 0 in
 * reading order, oldest first. The tests share only the helpers and the Berlin zone, so they can
 * run in any order.
 */
#include "queries/reading.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "times.hpp"

namespace tk_core::api {
namespace {

using model::Message;

using tk_test::utc;
using tk_test::unix_time;

// n messages a minute apart from 2024-01-01T00:00Z, row ids in order.
std::vector<Message> series(std::size_t n, std::string_view text = "hello") {
    std::vector<Message> out;
    for (std::size_t i = 0; i < n; ++i) {
        Message m;
        m.guid = "m" + std::to_string(i);
        // Row ids start at 1 while positions start at 0, so a mix-up of the two shows as an
        // off-by-one.
        m.row_id = static_cast<std::int64_t>(i) + 1;
        m.date = unix_time(1'704'067'200 + static_cast<std::int64_t>(i) * 60);
        m.text = std::string(text);
        m.chat_id = 1;
        out.push_back(std::move(m));
    }
    return out;
}

// With no arguments this is the plain request: no start, 200 entries, no day, no search.
// FormsAndRefusals relies on that, since it compares the result of parsing an empty object with
// ask().
ReadAsk ask(std::optional<std::uint64_t> start = std::nullopt, std::uint64_t count = 200,
            std::optional<std::string> day = std::nullopt, std::optional<std::string> query = std::nullopt) {
    return ReadAsk{start, count, std::move(day), std::move(query)};
}

// Initialised at namespace scope, so the zone data for Berlin has to be there for the whole test
// program, not only for the test that uses it.
const platform::Zone berlin = platform::Zone::named("Europe/Berlin").value();

TEST(ReadPage, StartsAndSizes) {
    struct Case {
        const char* name;
        std::size_t messages;
        ReadAsk ask;
        std::uint64_t start;
        std::size_t entries;
        std::optional<std::uint64_t> focus;
    };
    // Without a start the page ends at the newest message: 500 messages less 200 give start 300. A
    // day wins over a start: 2024-01-02 begins 24 * 60 = 1440 minutes into the series, so the
    // focus is 1440 and the page opens 20 earlier, at 1420, for context. A day past the newest
    // focuses on the last message, 99, which leaves 99 - 79 + 1 = 21 entries. Text that is no real
    // date gives no focus and falls back to the start, or to the newest page.
    const Case cases[] = {
        {"nothing", 0, ask(), 0, 0, std::nullopt},
        {"nothing, with a day", 0, ask(std::nullopt, 200, "2024-01-01"), 0, 0, 0},
        {"the newest page", 500, ask(), 300, 200, std::nullopt},
        {"fewer than a page", 50, ask(), 0, 50, std::nullopt},
        {"count 0 reads one", 10, ask(4, 0), 4, 1, std::nullopt},
        {"count capped at 2000", 5000, ask(0, 5000), 0, 2000, std::nullopt},
        {"start beyond the end", 10, ask(99), 9, 1, std::nullopt},
        {"a day after the newest", 100, ask(std::nullopt, 200, "2025-01-01"), 79, 21, 99},
        {"a day within", 3000, ask(5, 200, "2024-01-02"), 1420, 200, 1440},
        {"a day early in the list", 100, ask(std::nullopt, 10, "2023-12-31"), 0, 10, 0},
        {"no such day: start used", 100, ask(7, 10, "2024-02-30"), 7, 10, std::nullopt},
        {"not a date: newest page", 100, ask(std::nullopt, 10, "soon"), 90, 10, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page = read_page({}, series(c.messages), c.ask, platform::Zone::utc());
        EXPECT_EQ(page.total, c.messages);
        EXPECT_EQ(page.start, c.start);
        EXPECT_EQ(page.entries.size(), c.entries);
        EXPECT_EQ(page.focus, c.focus);
    }
}

// The messages sit in pairs half an hour before and after midnight in Berlin, so an offset wrong
// by one hour moves a focus. Nothing was sent on 15 March; the jump then lands on the next later
// message, position 2.
TEST(ReadPage, DayJumpsUseTheLocalDayOfEachInstant) {
    std::vector<Message> list;
    for (const char* t : {"2024-03-01T22:30:00Z", "2024-03-01T23:30:00Z", "2024-03-30T22:30:00Z", "2024-03-30T23:30:00Z",
                          "2024-10-26T21:30:00Z", "2024-10-26T22:30:00Z"}) {
        Message m;
        m.date = utc(t);
        list.push_back(m);
    }
    struct Case {
        const char* day;
        std::uint64_t focus;
    };
    // 23:30 UTC on 1 March is 2 March in Berlin (+1); before the October change Berlin is +2.
    const Case cases[] = {{"2024-03-02", 1}, {"2024-03-31", 3}, {"2024-10-27", 5}, {"2024-03-15", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day);
        EXPECT_EQ(read_page({}, list, ask(std::nullopt, 200, c.day), berlin).focus, c.focus);
    }
    // In UTC the message of 23:30 still belongs to 1 March, so the first one on or after 2 March
    // is that of 30 March, at position 2 instead of 1.
    EXPECT_EQ(read_page({}, list, ask(std::nullopt, 200, "2024-03-02"), platform::Zone::utc()).focus, 2u);
}

TEST(ReadPage, ReadingOrderAndDates) {
    auto list = series(3);
    list[0].date = list[2].date;  // same instant as the last, but a lower row id
    list[1].date = time::UtcTime::apple_epoch();  // undated: first in order, never first or last date
    const auto page = read_page({}, list, ask(), platform::Zone::utc());
    EXPECT_EQ(page.entries.size(), 3u);
    EXPECT_EQ(page.entries[0].date, time::UtcTime::apple_epoch());
    EXPECT_EQ(page.first, list[2].date);
    EXPECT_EQ(page.last, list[2].date);

    // Equal dates are ordered by row id, not by place in the input: ids 10, 20, 30 belong to b, c,
    // a.
    auto same = series(3);
    same[0].row_id = 30;
    same[1].row_id = 10;
    same[2].row_id = 20;
    for (auto& m : same) m.date = unix_time(1'704'067'200);
    same[0].text = "a";
    same[1].text = "b";
    same[2].text = "c";
    std::string texts;
    for (const auto& e : read_page({}, same, ask(), platform::Zone::utc()).entries) texts += e.text;
    EXPECT_EQ(texts, "bca");

    // Messages left at their default date count as undated, so a page can have entries and still
    // no first or last date.
    const auto undated_only = read_page({}, std::vector<Message>(2), ask(), platform::Zone::utc());
    EXPECT_FALSE(undated_only.first);
    EXPECT_FALSE(undated_only.last);
}

// Hits are positions in the whole ordered list, not in the page of 10. Of the 6000 matches only
// the first 5000 are kept, so the last hit is 4999. The query is trimmed and matched without
// regard to case.
TEST(ReadPage, Search) {
    auto list = series(6500, "Nothing");
    for (std::size_t i = 0; i < list.size(); i += 1) list[i].text = i < 6000 ? "Say CHEESE" : "Nothing";
    const auto found = read_page({}, list, ask(0, 10, std::nullopt, "  cheese "), platform::Zone::utc());
    ASSERT_TRUE(found.hits);
    EXPECT_EQ(found.hits->size(), 5000u);
    EXPECT_EQ(found.hits->back(), 4999u);
    // A blank query means no search was made, which differs from a search that found nothing: the
    // first gives no list, the second an empty one.
    EXPECT_EQ(read_page({}, list, ask(0, 10, std::nullopt, "   "), platform::Zone::utc()).hits, std::nullopt);
    EXPECT_EQ(read_page({}, list, ask(0, 10, std::nullopt, "absent"), platform::Zone::utc()).hits,
              std::vector<std::uint64_t>{});
}

TEST(ReadPage, Entries) {
    Message m;
    m.date = utc("2024-05-01T10:00:00Z");
    m.chat_id = 7;
    m.sender_label = "Ann";
    m.service = "SMS";
    m.text = "hi";
    // The state of gone is left at its default, which is reported as missing just like left_out;
    // only a present file stays off that list.
    model::Attachment present, gone, left;
    present.name = "a.jpg";
    present.state = model::AttachmentState::present;
    gone.name = "b.jpg";
    left.name = "c.mov";
    left.state = model::AttachmentState::left_out;
    m.attachments = {present, gone, left};
    model::Reaction heart, thumbs;
    heart.kind = "Loved";
    heart.emoji = "";
    heart.sender_label = "Bo";
    thumbs.kind = "Emoji";
    thumbs.emoji = "👍";
    thumbs.is_from_me = true;
    m.reactions.edit() = {heart, thumbs};
    // Three versions are the original and two edits, hence "edits":2 below.
    m.history.edit().versions.resize(3);
    m.history.edit().unsent_parts = {1};
    m.history.edit().deleted_parts.resize(2);
    m.history.edit().in_recently_deleted = true;
    m.history.edit().not_in_newer_copy = model::CopyRef{"x", m.date};
    model::ChatSummary chat;
    chat.id = 7;
    chat.title = "Family";
    chat.is_group = true;
    EXPECT_EQ(json::dump(to_json(read_entry(m, &chat))),
              R"({"date":"2024-05-01T10:00:00Z","from_me":false,"sender":"Ann","chat":"Family","group":true,)"
              R"("medium":"Messages","kind":"message","text":"hi","attachments":["a.jpg","b.jpg","c.mov"],)"
              R"("missing":["b.jpg","c.mov"],"reactions":["Loved by Bo","👍 by you"],"edits":2,"unsent":true,)"
              R"("in_recently_deleted":true,"deleted_parts":2,"not_in_newer_copy":true})");
    // A null chat is allowed; the entry is then not marked as a group.
    const auto alone = read_entry(m, nullptr);
    EXPECT_EQ(alone.chat, "");
    EXPECT_FALSE(alone.group);

    // The service alone puts a voicemail under Calls, since its kind is left at the default. With
    // no versions stored the edit count has to stop at 0; it is compared as unsigned, so 0 - 1
    // would wrap to a huge number.
    Message vm;
    vm.service = "Voicemail";
    EXPECT_EQ(read_entry(vm, nullptr).medium, "Calls");
    EXPECT_EQ(read_entry(vm, nullptr).edits, 0u);
}

TEST(ReadPage, CallTexts) {
    // The unit is chosen before rounding: 59.6 is below 60, so it reads 60 sec and not 1 min.
    // Halves round up, 150 / 60 = 2.5 giving 3. Zero, negative and NaN durations drop the length
    // altogether.
    const std::pair<double, const char*> cases[] = {
        {59.6, "Call, 60 sec"}, {90, "Call, 2 min"}, {150, "Call, 3 min"}, {0.4, "Call, 0 sec"},
        {0, "Call"},            {-5, "Call"},        {std::nan(""), "Call"},
    };
    for (const auto& [seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        Message m;
        m.kind = model::MessageKind::call;
        m.call = model::CallInfo{};
        m.call->duration_s = seconds;
        EXPECT_EQ(call_text(m), text);
        EXPECT_EQ(read_entry(m, nullptr).text, text);
        EXPECT_EQ(read_entry(m, nullptr).medium, "Calls");
    }
    // A call without call details must not be dereferenced; it gets the bare word.
    Message bare;
    bare.kind = model::MessageKind::call;
    EXPECT_EQ(call_text(bare), "Call");
}

TEST(ReadPage, PageJson) {
    // The day and the query are there to fill focus and hits. No text contains "x", so hits is an
    // empty array, while the last check, without a query, expects null.
    const auto page = read_page({}, series(1), ask(std::nullopt, 200, "2024-01-01", "x"), platform::Zone::utc());
    const auto v = to_json(page);
    std::vector<std::string> keys;
    for (const auto& [k, value] : v.items()) keys.push_back(k);
    // Comparing vectors pins the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"total", "start", "entries", "first", "last", "focus", "hits"}));
    EXPECT_EQ(v["focus"], 0);
    EXPECT_EQ(v["hits"], json::Value::array());
    EXPECT_EQ(v["first"], "2024-01-01T00:00:00Z");
    EXPECT_EQ(to_json(read_page({}, {}, ask(), platform::Zone::utc()))["hits"], nullptr);
}

// An object may leave out fields, give null for the optional ones and carry unknown ones such as
// x. An array gives the same fields by position, in the order start, count, at, query, and may
// stop early.
TEST(ReadAskReader, FormsAndRefusals) {
    EXPECT_EQ(read_ask(json::parse(R"({"start":null,"count":5,"at":null,"query":"q","x":1})").value()).value(),
              ask(std::nullopt, 5, std::nullopt, "q"));
    EXPECT_EQ(read_ask(json::parse(R"([3,10,"2024-01-01"])").value()).value(), ask(3, 10, "2024-01-01"));
    EXPECT_EQ(read_ask(json::parse("{}").value()).value(), ask());
    struct Case {
        const char* text;
        const char* error;
    };
    // count has a default but is not optional, so leaving it out is fine and null is refused,
    // unlike for start. Arrays may be shorter than four elements but not longer.
    const Case cases[] = {
        {R"({"count":null})", "invalid type: null, expected u64"},
        {R"({"count":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"start":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"query":"a","query":"b"})", "duplicate field `query`"},
        {R"([null,1,null,null,5])", "invalid length 5, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = read_ask(json::parse(c.text).value());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

}  // namespace
}  // namespace tk_core::api
