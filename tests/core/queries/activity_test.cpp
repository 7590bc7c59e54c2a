/*
 * Pins down what activity() computes from messages, chats and a time zone: counts by month, hour,
 * weekday and year, top words and emoji, the busiest day, the longest run of days and who starts
 * conversations. Builders turn literals into model values, and one Fixture is read in UTC, Berlin
 * and Kolkata so that a shift of local time shows in the numbers. Table tests then build a fresh
 * list per row to isolate a rule, calling count_words and reaction_symbol directly where that is
 * enough. The instant 2001-01-01T00:00:00Z stands for an undated entry throughout.
 */
#include "queries/activity.hpp"

#include <gtest/gtest.h>

#include "times.hpp"

namespace tk_core::api {
namespace {

using model::Message;
using model::MessageKind;

using tk_test::utc;

// The text is empty by default, so rows that care only about dates add no words and no emoji.
Message msg(std::string_view date, std::int64_t chat, bool mine, std::string text = {},
            MessageKind kind = MessageKind::message, std::string service = "iMessage") {
    Message m;
    m.date = utc(date);
    m.chat_id = chat;
    m.is_from_me = mine;
    m.text = std::move(text);
    m.kind = kind;
    m.service = std::move(service);
    return m;
}

// A reaction carries its own date, apart from that of its message. The default is a real date, so
// a test has to pass 2001-01-01 to make the reaction itself undated.
model::Reaction reaction(std::string kind, bool mine, std::optional<std::string> emoji = std::nullopt,
                         std::string_view date = "2024-02-01T09:00:00Z") {
    model::Reaction r;
    r.kind = std::move(kind);
    r.is_from_me = mine;
    r.emoji = std::move(emoji);
    r.sender_label = mine ? "Me" : "Ann";
    r.date = utc(date);
    return r;
}

model::ChatSummary chat(std::int64_t id, std::string title, std::string service, bool group,
                        std::vector<std::string> handles, std::uint64_t source = 0) {
    model::ChatSummary c;
    c.id = id;
    c.title = std::move(title);
    c.service = std::move(service);
    c.is_group = group;
    c.source = source;
    // Reads c.service and not the parameter, which has already been moved from.
    for (auto& h : handles) c.participants.push_back({std::move(h), c.service, std::nullopt});
    return c;
}

// These live at namespace scope, so the table in HourAndWeekdayOfEachInstant can hold pointers to
// them.
const platform::Zone berlin = platform::Zone::named("Europe/Berlin").value();
const platform::Zone kolkata = platform::Zone::named("Asia/Kolkata").value();

// One conversation held by two sources (ids 1 and 1000000001), a WhatsApp group, and an undated
// message whose words, emoji and reactions must count nowhere.
struct Fixture {
    // Both Ann handles hold the digits 15550100, though they are written differently and belong to
    // different services.
    std::vector<model::ChatSummary> chats{
        chat(1, "Ann", "iMessage", false, {"+1 555 0100"}),
        chat(1'000'000'001, "Ann", "SMS", false, {"15550100"}, 1),
        chat(2, "Trip", "WhatsApp", true, {"+1 555 0100", "+1 555 0199"}),
    };
    // Built in a lambda because reactions are attached by index once the list exists. A message
    // inserted before entry 1 or entry 5 would move those reactions to the wrong message.
    std::vector<Message> messages = [] {
        std::vector<Message> list{
            msg("2024-01-31T23:30:00Z", 1, true, "Hello there friend"),
            msg("2024-02-01T08:00:00Z", 1, false, "Friend \U0001F600\U0001F600"),
            msg("2024-02-01T13:59:00Z", 1, false, "don\u2019t stop"),
            msg("2024-02-01T20:00:00Z", 1'000'000'001, true, "friend again"),
            msg("2024-02-02T10:00:00Z", 2, false, "", MessageKind::call, "WhatsApp"),
            msg("2001-01-01T00:00:00Z", 1, false, "ignored ignored \U0001F600"),
            msg("2024-02-04T12:00:00Z", 1, false, "renamed the conversation", MessageKind::event),
        };
        // Only Loved may count here: Liked has the undated instant, although its message is dated.
        list[1].reactions.edit() = {reaction("Loved", true), reaction("Liked", false, std::nullopt, "2001-01-01T00:00:00Z")};
        // The reverse case: a dated reaction on an undated message is dropped with the message.
        list[5].reactions.edit() = {reaction("Loved", true)};
        return list;
    }();
};

// The result is compared as a vector, so callers list the words in the order activity() ranks
// them.
std::vector<WordCount> words(std::initializer_list<std::pair<const char*, std::uint64_t>> list) {
    std::vector<WordCount> out;
    for (const auto& [w, n] : list) out.push_back({w, n});
    return out;
}

TEST(Activity, EveryFieldInUtc) {
    const Fixture f;
    const auto a = activity(f.messages, f.chats, platform::Zone::utc());
    ASSERT_EQ(a.months.size(), 2u);
    EXPECT_EQ(a.months[0], (MonthCount{"2024-01", {{"Messages", 1}}}));
    // Months count every dated entry, not just messages: the 4 is the three messages of 1 February
    // plus the event of 4 February, and the WhatsApp 1 is the call.
    EXPECT_EQ(a.months[1], (MonthCount{"2024-02", {{"Messages", 4}, {"WhatsApp", 1}}}));
    std::array<std::uint64_t, 24> hours{};
    // Hours and weekdays take messages only, so the call at 10:00 and the event at 12:00 leave
    // zeros.
    hours[23] = hours[8] = hours[13] = hours[20] = 1;
    EXPECT_EQ(a.hours, hours);
    EXPECT_EQ(a.weekdays, (std::array<std::uint64_t, 7>{0, 0, 1, 3, 0, 0, 0}));  // a Wednesday, then Thursday
    // Ranked by count, then by word. "there", "don't" and "again" are not listed, and neither are
    // the words of the event.
    EXPECT_EQ(a.words, words({{"friend", 3}, {"hello", 1}, {"stop", 1}}));
    EXPECT_EQ(a.busiest_day, (Busiest{"2024-02-01", 3}));
    EXPECT_EQ(a.longest_streak, 3u);  // 31 January to 2 February
    // The fields are year, sent and received. The received call of 2 February is not in the second
    // 2.
    EXPECT_EQ(a.years, (std::vector<YearShare>{{2024, 2, 2}}));
    // Both copies of Ann's chat are one conversation: 23:30 (you), 8:00 (them), 5 h 59 later (none),
    // 6 h 01 later (you).
    EXPECT_EQ(a.starts, (Starts{2, 1}));
    // The heart comes from the Loved reaction. reaction_symbol gives the bare U+2764, and the list
    // shows it completed with U+FE0F, the same form that an emoji in a text gets.
    EXPECT_EQ(a.emoji, (std::vector<EmojiCount>{{"\U0001F600", 0, 2}, {"\u2764\uFE0F", 1, 0}}));

    // Compares the whole text, so a change in the order of the fields fails too. The emoji sit in
    // ordinary literals between the raw ones because a raw string does not process \U escapes.
    EXPECT_EQ(json::dump(to_json(a)),
              R"({"months":[{"month":"2024-01","by_app":{"Messages":1}},{"month":"2024-02","by_app":{"Messages":4,"WhatsApp":1}}],)"
              R"("hours":[0,0,0,0,0,0,0,0,1,0,0,0,0,1,0,0,0,0,0,0,1,0,0,1],"weekdays":[0,0,1,3,0,0,0],)"
              R"("words":[{"word":"friend","count":3},{"word":"hello","count":1},{"word":"stop","count":1}],)"
              R"("busiest_day":{"label":"2024-02-01","count":3},"longest_streak":3,"years":[{"year":2024,"sent":2,"received":2}],)"
              R"("starts":{"you":2,"them":1},"emoji":[{"emoji":")" "\U0001F600" R"(","yours":0,"theirs":2},)"
              R"({"emoji":")" "\u2764\uFE0F" R"(","yours":1,"theirs":0}]})");
}

TEST(Activity, NamedZones) {
    const Fixture f;
    // Berlin is one hour ahead in winter: the 23:30 message moves to Thursday 1 February.
    const auto b = activity(f.messages, f.chats, berlin);
    // January disappears: its only message now falls in February, which raises Messages from 4 to
    // 5.
    EXPECT_EQ(b.months, (std::vector<MonthCount>{{"2024-02", {{"Messages", 5}, {"WhatsApp", 1}}}}));
    EXPECT_EQ(b.weekdays, (std::array<std::uint64_t, 7>{0, 0, 0, 4, 0, 0, 0}));
    // The local times are 00:30, 09:00, 14:59 and 21:00.
    EXPECT_EQ(b.hours[0] + b.hours[9] + b.hours[14] + b.hours[21], 4u);
    EXPECT_EQ(b.busiest_day, (Busiest{"2024-02-01", 4}));
    // The run loses 31 January and is now 1 February plus the call on the 2nd. The event of the
    // 4th comes after a gap.
    EXPECT_EQ(b.longest_streak, 2u);

    // Kolkata is five and a half hours ahead: 20:00 UTC is 01:30 on Friday 2 February.
    const auto k = activity(f.messages, f.chats, kolkata);
    // The other three messages land on Thursday at 05:00, 13:30 and 19:29, so Thursday keeps 3 and
    // Friday gets 1.
    EXPECT_EQ(k.weekdays, (std::array<std::uint64_t, 7>{0, 0, 0, 3, 1, 0, 0}));
    EXPECT_EQ(k.hours[5] + k.hours[13] + k.hours[19] + k.hours[1], 4u);
    EXPECT_EQ(k.busiest_day, (Busiest{"2024-02-01", 3}));
    EXPECT_EQ(k.longest_streak, 2u);

    // One walk across the change to summer time takes each instant's own offset.
    const auto change = activity(std::vector<Message>{msg("2024-03-31T00:30:00Z", 1, true, "x"), msg("2024-03-31T01:30:00Z", 1, true, "x"),
                                                      msg("2024-10-27T00:30:00Z", 1, true, "x"), msg("2024-10-27T01:30:00Z", 1, true, "x")},
                                 {}, berlin);
    // In March 00:30 UTC is 01:30 at +1, but 01:30 UTC is 03:30 at +2, so local hour 2 gets
    // nothing that night. One offset used for the whole list would put at least one of these four
    // messages in the wrong hour.
    EXPECT_EQ(change.hours[1], 1u);
    EXPECT_EQ(change.hours[3], 1u);
    EXPECT_EQ(change.hours[2], 2u);  // 02:30 summer time, then 02:30 winter time
}

TEST(Activity, HourAndWeekdayOfEachInstant) {
    struct Case {
        const char* at;
        const platform::Zone* zone;
        std::size_t hour;
        std::size_t weekday;  // Monday 0
        const char* day;
    };
    const platform::Zone utc_zone = platform::Zone::utc();
    // Several rows sit next to local midnight: in Kolkata 18:29 UTC is 23:59 on Sunday, and one
    // minute later it is 00:00 on Monday. The last row is one second before the Unix epoch, where
    // a division that rounds toward zero would give 1970-01-01 instead of 31 December.
    const Case cases[] = {
        {"2024-03-03T23:30:00Z", &utc_zone, 23, 6, "2024-03-03"},
        {"2024-03-03T23:30:00Z", &berlin, 0, 0, "2024-03-04"},
        {"2024-03-31T00:30:00Z", &berlin, 1, 6, "2024-03-31"},  // before the change to summer time
        {"2024-03-31T01:30:00Z", &berlin, 3, 6, "2024-03-31"},  // after it
        {"2024-10-26T22:30:00Z", &berlin, 0, 6, "2024-10-27"},
        {"2024-03-03T18:29:00Z", &kolkata, 23, 6, "2024-03-03"},
        {"2024-03-03T18:30:00Z", &kolkata, 0, 0, "2024-03-04"},
        {"1969-12-31T23:59:59Z", &utc_zone, 23, 2, "1969-12-31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at) + " " + c.zone->name());
        const auto a = activity(std::vector<Message>{msg(c.at, 1, true, "x")}, {}, *c.zone);
        // Each list holds a single message, so a 1 in the expected slot means that it was counted
        // nowhere else.
        EXPECT_EQ(a.hours[c.hour], 1u);
        EXPECT_EQ(a.weekdays[c.weekday], 1u);
        EXPECT_EQ(a.busiest_day, (Busiest{c.day, 1}));
    }
}

TEST(Activity, DaysStreaksAndStarts) {
    const platform::Zone z = platform::Zone::utc();
    // The chats passed in are empty for every row, so conversations are told apart by chat_id
    // alone.
    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::uint64_t streak;
        std::optional<Busiest> busiest;
        Starts starts;
    };
    // When days tie, the later one is the busiest, as the year-end row shows. 2024 has a 29
    // February, so the run of 27 and 28 February ends before 1 March. Silence is measured from the
    // previous message, not from the last start: 05:59 follows 00:00 by 5 h 59 and starts nothing,
    // while 11:59 follows 05:59 by exactly 6 h and does. Calls and events still add to the busiest
    // day, which is how that row reaches 4.
    const Case cases[] = {
        {"nothing", {}, 0, std::nullopt, {0, 0}},
        {"across a year end",
         {msg("2023-12-31T10:00:00Z", 1, true), msg("2024-01-01T10:00:00Z", 1, false)},
         2, Busiest{"2024-01-01", 1}, {1, 1}},
        {"a gap of a day",
         {msg("2024-02-27T10:00:00Z", 1, true), msg("2024-02-28T10:00:00Z", 1, true), msg("2024-03-01T10:00:00Z", 1, true),
          msg("2024-03-01T11:00:00Z", 1, true)},
         2, Busiest{"2024-03-01", 2}, {3, 0}},
        {"5 h 59 is one start, 6 h is another",
         {msg("2024-05-01T00:00:00Z", 1, false), msg("2024-05-01T05:59:00Z", 1, true), msg("2024-05-01T11:59:00Z", 1, true)},
         1, Busiest{"2024-05-01", 3}, {1, 1}},
        {"each chat starts apart, calls and events start nothing",
         {msg("2024-05-01T00:00:00Z", 1, false), msg("2024-05-01T00:01:00Z", 7, true),
          msg("2024-05-01T09:00:00Z", 1, true, "", MessageKind::call), msg("2024-05-01T09:00:00Z", 7, true, "", MessageKind::event)},
         1, Busiest{"2024-05-01", 4}, {1, 1}},
        {"given out of order",
         {msg("2024-05-01T12:00:00Z", 1, true), msg("2024-05-01T00:00:00Z", 1, false)}, 1, Busiest{"2024-05-01", 2}, {1, 1}},
        {"only undated", {msg("2001-01-01T00:00:00Z", 1, true)}, 0, std::nullopt, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = activity(c.messages, {}, z);
        EXPECT_EQ(a.longest_streak, c.streak);
        EXPECT_EQ(a.busiest_day, c.busiest);
        EXPECT_EQ(a.starts, c.starts);
    }
}

TEST(Activity, Words) {
    // Pairs in counted must be written in byte order of the word, since the result is sorted that
    // way before the comparison.
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::uint64_t>> counted;
    };
    const Case cases[] = {
        {"The the THE", {}},
        {"don\u2019t DON'T dont", {}},
        {"'quoted' ''wrapped''", {{"quoted", 1}, {"wrapped", 1}}},
        {"abc123 2024 a1b 3rd ok no", {}},
        {"www.example.com http://x.org/ocean mail@example.com hello@ocean", {}},
        {"state-of-the-art", {{"art", 1}, {"state", 1}}},
        {"beautiful, Beautiful! (BEAUTIFUL)", {{"beautiful", 3}}},
        {"Zoë\u2019s café\u00a0Straße", {{"café", 1}, {"straße", 1}, {"zoë's", 1}}},
        {"Привет мир, ПРИВЕТ", {{"мир", 1}, {"привет", 2}}},
        {"日本語 日本", {{"日本語", 1}}},
        {"\xff\xfe" "abc\xff" "def", {{"abc", 1}, {"def", 1}}},
        {"   ", {}},
        {"Hello.World hello:world, x://abc www.site wwwhat 'tis'", {{"hello", 2}, {"tis", 1}, {"world", 2}, {"wwwhat", 1}}},
        {"one-two-three-four-five-six-seven-eight-nine-ten-eleven-twelve-thirteen-fourteen-fifteen-sixteen-seventeen",
         {{"eight", 1}, {"eleven", 1}, {"fifteen", 1}, {"five", 1}, {"four", 1}, {"fourteen", 1}, {"nine", 1}, {"seven", 1},
          {"seventeen", 1}, {"six", 1}, {"sixteen", 1}, {"ten", 1}, {"thirteen", 1}, {"three", 1}, {"twelve", 1}}},
        {"\u00DCberall \u00FCberall \u00DCBERALL CAF\u00C9\tcaf\u00E9\ncafe \U0001F600ok\U0001F600",
         {{"cafe", 1}, {"caf\u00E9", 2}, {"\u00FCberall", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // count_words adds to the map it is given, so each row needs a fresh one.
        WordCounts counts;
        count_words(c.text, counts);
        std::vector<std::pair<std::string, std::uint64_t>> got(counts.begin(), counts.end());
        // Takes the map's own iteration order out of the comparison.
        std::ranges::sort(got);
        EXPECT_EQ(got, c.counted);
    }
}

// The top words of many texts, long words sharing their first bytes among them, are those the
// texts give one by one.
TEST(Activity, TopWordsOfManyTexts) {
    std::vector<Message> list;
    WordCounts expected;
    std::string text;
    for (std::uint64_t j = 0; j < 3000; ++j) {
        // A third of the words share a 20-byte prefix, so they differ only in their last letters.
        // A third start with "ab", and the rest are the bare suffix, which is sometimes too short
        // to count.
        std::string word = j % 3 == 0 ? "Internationalisation" : (j % 3 == 1 ? "ab" : "");
        // Writes j in base 26, lowest digit first: 27 gives "bb" and 29 gives "db".
        for (std::uint64_t k = j; k > 0; k /= 26) word += static_cast<char>('a' + k % 26);
        // Gives 1 to 41 repeats. For j = 1 the remainder of 7919 by 41 is 6, so "abb" appears 7
        // times.
        const std::uint64_t times = 1 + j * 7919 % 41;
        // Every other copy is wrapped in apostrophes, which must be trimmed for the copies to add
        // up to one word. The "the" in between must add nothing.
        for (std::uint64_t t = 0; t < times; ++t) text += (t % 2 ? word : "'" + word + "'") + (t % 5 ? " the " : " ");
        // What is left in text after the loop goes neither into a message nor into expected, so
        // both sides still cover the same words.
        if (text.size() > 400) {
            list.push_back(msg("2024-01-01T10:00:00Z", 1, true, text));
            count_words(text, expected);
            text.clear();
        }
    }
    std::vector<WordCount> top;
    for (const auto& [word, count] : expected) top.push_back({word, count});
    // Repeats the ranking that activity() must use: higher count first, then the smaller word.
    // Without the second rule, words tied at the cut would make the top 20 ambiguous.
    std::ranges::sort(top, [](const WordCount& a, const WordCount& b) { return a.count != b.count ? a.count > b.count : a.word < b.word; });
    // Guards the test itself: with few distinct words the ranking would hardly be put to work.
    ASSERT_GT(expected.size(), 2000u);
    top.resize(20);
    EXPECT_EQ(activity(list, {}, platform::Zone::utc()).words, top);
}

TEST(Activity, TopWordsAndLinkPreviews) {
    std::vector<Message> list;
    std::string text;
    // Together with "zzz" this makes 26 distinct words, more than the 20 that are kept.
    for (char c = 'a'; c <= 'y'; ++c) text += std::string(3, c) + " ";  // 25 words once each
    list.push_back(msg("2024-01-01T10:00:00Z", 1, true, text + "zzz zzz"));
    auto preview = msg("2024-01-01T10:01:00Z", 1, true, "preview preview preview");
    // Were its text counted, "preview" would lead the list with 3.
    preview.link_preview = true;
    list.push_back(preview);
    const auto a = activity(list, {}, platform::Zone::utc());
    ASSERT_EQ(a.words.size(), 20u);
    EXPECT_EQ(a.words[0], (WordCount{"zzz", 2}));
    EXPECT_EQ(a.words[1], (WordCount{"aaa", 1}));
    // After "zzz" there is room for 19 of the words that occur once, and s is the 19th letter.
    EXPECT_EQ(a.words[19], (WordCount{"sss", 1}));
}

TEST(Activity, Emoji) {
    struct Case {
        const char* text;
        std::vector<EmojiCount> emoji;
    };
    // A skin tone makes a separate emoji, a joined family is one, and regional letters pair up
    // into flags. A keycap without U+FE0F is counted under its full form, but a lone digit or "#"
    // is no emoji. U+263A counts only when U+FE0F follows, while U+231A counts by itself and even
    // before the text selector U+FE0E.
    const Case cases[] = {
        {"\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD \U0001F44D", {{"\U0001F44D\U0001F3FD", 0, 2}, {"\U0001F44D", 0, 1}}},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467 family", {{"\U0001F468\u200D\U0001F469\u200D\U0001F467", 0, 1}}},
        {"\U0001F1EB\U0001F1F7\U0001F1EB\U0001F1F7", {{"\U0001F1EB\U0001F1F7", 0, 2}}},
        {"1\uFE0F\u20E3 and 1\u20E3", {{"1\uFE0F\u20E3", 0, 2}}},
        {"# 1 #\uFE0F", {}},
        {"\u263A", {}},
        {"\u263A\uFE0F", {{"\u263A\uFE0F", 0, 1}}},
        {"\u231A\u231A\uFE0E", {{"\u231A\uFE0F", 0, 2}}},
        {"\u00A9\uFE0F caf\u00E9", {{"\u00A9\uFE0F", 0, 1}}},
        {"\u2764\uFE0F\u2764\uFE0F\U0001F600", {{"\u2764\uFE0F", 0, 2}, {"\U0001F600", 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(activity(std::vector<Message>{msg("2024-01-01T10:00:00Z", 1, false, c.text)}, {}, platform::Zone::utc()).emoji,
                  c.emoji);
    }
    // Ties go by the completed text's bytes; only ten are kept.
    std::string many;
    // Twelve neighbouring code points, each used once. Only the last UTF-8 byte changes, from 0x80
    // to 0x8B, so byte order equals code point order and the last two fall off the list.
    for (char32_t c = 0x1F600; c < 0x1F60C; ++c) {
        char buf[5] = {static_cast<char>(0xF0), static_cast<char>(0x9F), static_cast<char>(0x98),
                       static_cast<char>(0x80 + (c - 0x1F600)), 0};
        many += buf;
    }
    const auto top = activity(std::vector<Message>{msg("2024-01-01T10:00:00Z", 1, true, many)}, {}, platform::Zone::utc()).emoji;
    ASSERT_EQ(top.size(), 10u);
    EXPECT_EQ(top.front().emoji, "\U0001F600");
    EXPECT_EQ(top.back().emoji, "\U0001F609");
}

TEST(Activity, Reactions) {
    struct Case {
        model::Reaction reaction;
        std::optional<std::string> symbol;
    };
    // Symbols come back without U+FE0F, even when the given emoji had it, so that both spellings
    // count as one. A kind with no symbol, such as Sticker, gives nullopt.
    const Case cases[] = {
        {reaction("Loved", true), "\u2764"},
        {reaction("Liked", true), "\U0001F44D"},
        {reaction("Disliked", true), "\U0001F44E"},
        {reaction("Laughed", true), "Ha ha"},
        {reaction("Emphasized", true), "\u203C"},
        {reaction("Questioned", true), "\u2753"},
        {reaction("Sticker", true), std::nullopt},
        {reaction("Loved", true, ""), "\u2764"},
        {reaction("Reacted", true, "\U0001F389\uFE0F"), "\U0001F389"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reaction.kind);
        EXPECT_EQ(reaction_symbol(c.reaction), c.symbol);
    }
    // Reactions count on any dated entry, a call included; "Ha ha" is listed as it is.
    auto call = msg("2024-01-01T10:00:00Z", 1, false, "", MessageKind::call);
    // Yours and theirs follow the sender of the reaction, not of the call: the call is received,
    // yet one Laughed counts as yours. The Sticker adds no row.
    call.reactions.edit() = {reaction("Laughed", true), reaction("Laughed", false), reaction("Emphasized", false), reaction("Sticker", false)};
    EXPECT_EQ(activity(std::vector<Message>{call}, {}, platform::Zone::utc()).emoji,
              (std::vector<EmojiCount>{{"Ha ha", 1, 1}, {"\u203C\uFE0F", 0, 1}}));
}

TEST(Activity, InANamedZone) {
    const Fixture f;
    const auto paris = activity_in(f.messages, f.chats, "Europe/Paris");
    ASSERT_TRUE(paris);
    EXPECT_EQ(*paris, activity(f.messages, f.chats, platform::Zone::named("Europe/Paris").value()));
    const auto kol = activity_in(f.messages, f.chats, "Asia/Kolkata");
    ASSERT_TRUE(kol);
    EXPECT_EQ(*kol, activity(f.messages, f.chats, kolkata));
    // No name at all is valid input and gives the same result as calling activity() without a
    // zone.
    EXPECT_EQ(activity_in(f.messages, f.chats, std::nullopt).value(), activity(f.messages, f.chats));
    // Names must match exactly, including case. The last one would lead to a real zone if its ".."
    // were resolved as a path, and it is refused all the same.
    for (const char* bad : {"Mars/Olympus_Mons", "europe/paris", "", "../../etc/passwd", "Europe/../Europe/Paris"}) {
        SCOPED_TRACE(bad);
        const auto r = activity_in(f.messages, f.chats, std::string(bad));
        ASSERT_FALSE(r);
        // The message repeats the name just as it was given.
        EXPECT_EQ(r.error().message(), std::string("Unknown time zone: ") + bad);
    }
}

}  // namespace
}  // namespace tk_core::api
