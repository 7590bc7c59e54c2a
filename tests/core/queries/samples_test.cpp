/*
 * Checks how excerpts are cut around a match, how people are ranked by the messages that contain a
 * search text, and how sample messages are picked for a person. The msg() and person() helpers
 * build small inputs whose chat ids and handles decide who a message counts for. search_people()
 * and pick_samples() are expected to cut the same excerpt for the same match, and sample() to keep
 * the full text when the excerpt differs. The Picks fixture rebuilds one list of messages for its
 * tests, with items that should be filtered out for different reasons.
 */
#include "queries/samples.hpp"

#include <gtest/gtest.h>

#include "times.hpp"

namespace tk_core::api {
namespace {

using model::Message;

using tk_test::utc;

// "0123456789" repeated: character i is the digit i % 10.
std::string digits(std::size_t n) {
    // Because the digits depend only on the position, a slice such as digits(220).substr(70)
    // spells out exactly which characters an excerpt has to hold.
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// A cut excerpt starts 50 characters before the given position and ends 100 after it, with an
// ellipsis on a side only where something was left out. For position 120 of 400 that is 70 up to
// 220. Position 51 of 300 drops a single character in front, the smallest cut there can be. A
// position past the end of a short text still gives the whole text.
TEST(Around, Excerpts) {
    EXPECT_EQ(around(digits(100), 40), digits(100));
    const auto cut = around(digits(400), 120);
    EXPECT_EQ(cut, "\u2026" + digits(220).substr(70) + "\u2026");
    const auto one = around(digits(300), 51);
    EXPECT_EQ(one, "\u2026" + digits(151).substr(1) + "\u2026");
    EXPECT_EQ(around(digits(10), 50), digits(10));
    EXPECT_EQ(around("", 0), "");
    // Characters, not bytes: 200 two-byte letters give 150 of them and an ellipsis.
    std::string umlauts;
    for (int i = 0; i < 200; ++i) umlauts += "\u00e4";
    const auto excerpt = around(umlauts, 0);
    EXPECT_EQ(chars(excerpt), 151u);
    EXPECT_TRUE(excerpt.ends_with("\u00e4\u2026"));
}

Message msg(std::string guid, std::string text, std::int64_t chat, std::string_view date, bool mine = false,
            std::optional<std::string> handle = std::nullopt) {
    Message m;
    m.guid = std::move(guid);
    m.text = std::move(text);
    m.chat_id = chat;
    m.date = utc(date);
    m.is_from_me = mine;
    m.sender_handle = std::move(handle);
    // The label reads the handle from m because the parameter was moved from on the line above.
    m.sender_label = mine ? "Me" : m.sender_handle.value_or("?");
    m.service = "iMessage";
    return m;
}

// A person is tied to messages in two ways: by the chats listed as direct, and by a sender handle
// in other chats.
people::Person person(std::uint64_t id, std::vector<std::string> handles, std::vector<std::int64_t> direct) {
    people::Person p;
    p.id = id;
    p.handles = std::move(handles);
    p.direct_chats = std::move(direct);
    return p;
}

// Person 3 gets messages a to d through chat 1, the user's own b included, so the count is 4
// although only 3 samples are asked for. Samples come newest first: d, c, b. Persons 1 and 7 have
// two matches each and are ordered by id.
TEST(SearchPeople, CountsAndSamples) {
    const std::vector<people::Person> persons{person(3, {"+15550103"}, {1}), person(1, {"+15550101"}, {2}),
                                              person(7, {"+15550107"}, {})};
    model::ChatSummary direct;
    direct.id = 1;
    direct.title = "Ann";
    const std::vector<model::ChatSummary> chats{direct};
    const std::vector<Message> messages{
        msg("a", "Deposit one", 1, "2024-01-01T00:00:00Z"),
        msg("b", "the DEPOSIT", 1, "2024-01-02T00:00:00Z", /*mine=*/true),
        msg("c", "deposit three", 1, "2024-01-03T00:00:00Z"),
        msg("d", "deposit four", 1, "2024-01-04T00:00:00Z"),
        msg("e", "deposit?", 2, "2024-01-05T00:00:00Z"),
        msg("f", "deposit!", 2, "2024-01-06T00:00:00Z"),
        // A group chat: the sender's person, found through the handle; the user's own text counts for nobody.
        msg("g", "deposit in group", 9, "2024-01-07T00:00:00Z", false, "1 555 0107"),
        msg("h", "deposit in group", 9, "2024-01-08T00:00:00Z", false, "1 555 0107"),
        msg("i", "my deposit", 9, "2024-01-09T00:00:00Z", true),
        msg("j", "deposit from a stranger", 9, "2024-01-10T00:00:00Z", false, "+19999"),
    };
    const auto hits = search_people(persons, chats, messages, "  DePoSiT ", 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].person, 3u);
    EXPECT_EQ(hits[0].count, 4u);
    ASSERT_EQ(hits[0].samples.size(), 3u);
    EXPECT_EQ(hits[0].samples[0].text, "deposit four");
    EXPECT_EQ(hits[0].samples[2].text, "the DEPOSIT");
    EXPECT_EQ(hits[0].samples[0].chat, "Ann");
    EXPECT_EQ(hits[1].person, 1u);
    EXPECT_EQ(hits[1].samples[0].chat, "");
    EXPECT_EQ(hits[2].person, 7u);
    EXPECT_EQ(hits[2].count, 2u);
    EXPECT_TRUE(search_people(persons, chats, messages, "   ", 3).empty());
}

TEST(SearchPeople, OrderByCountThenPerson) {
    // The persons are listed 7, 3, 1 so that neither the order of the list nor its reverse gives
    // the expected 3, 1, 7. Five matches put 3 first; 1 and 7 tie at two.
    const std::vector<people::Person> persons{person(7, {}, {7}), person(3, {}, {3}), person(1, {}, {1})};
    std::vector<Message> messages;
    for (auto [chat, n] : {std::pair{7, 2}, std::pair{3, 5}, std::pair{1, 2}})
        for (int i = 0; i < n; ++i) messages.push_back(msg("x", "hit", chat, "2024-01-01T00:00:00Z"));
    std::vector<std::uint64_t> order;
    for (const auto& h : search_people(persons, {}, messages, "hit", 1)) order.push_back(h.person);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 1, 7}));
}

// Full lower-casing makes U+0130 two characters; the excerpt is still taken around the match in
// the text as stored.
TEST(SearchPeople, ExcerptAroundTheMatchInTheStoredText) {
    std::string text;
    // In the stored text the match is at character 81, after 80 letters and a space. Measured in
    // the lower-cased text it would be at 161, past the end of these 98 characters, and the
    // excerpt would miss the word.
    for (int i = 0; i < 80; ++i) text += "\u0130";
    text += " needle at the end";
    const std::vector<people::Person> persons{person(0, {}, {1})};
    const std::vector<Message> messages{msg("a", text, 1, "2024-01-01T00:00:00Z")};
    const auto hits = search_people(persons, {}, messages, "NEEDLE", 1);
    ASSERT_EQ(hits.size(), 1u);
    const auto& shown = hits[0].samples.at(0).text;
    EXPECT_NE(shown.find("needle at the end"), std::string::npos) << shown;
    EXPECT_TRUE(shown.starts_with("\u2026\u0130"));
    // One ellipsis, then the 50 characters before the match, which are 49 letters and the space,
    // then the word and the rest; the 18 includes that space. The text ends within 100 characters,
    // so no ellipsis follows.
    EXPECT_EQ(chars(shown), 1 + 49 + 18u);
    EXPECT_EQ(hits[0].samples[0].full, text);

    // The same search through pick_samples() has to show the same excerpt, so that a message looks
    // alike in both places.
    SamplePick pick;
    pick.count = 1;
    pick.query = "needle";
    const auto picked = pick_samples({}, messages, pick, platform::Zone::utc());
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].text, shown);
}

TEST(Samples, Fields) {
    Message m = msg("a", "short", 1, "2024-01-01T00:00:00Z");
    // The full text is added only when the text shown differs from the stored one, so a reader can
    // tell that there is more.
    EXPECT_EQ(sample(m, "T", "short").full, std::nullopt);
    EXPECT_EQ(sample(m, "T", "sho\u2026").full, "short");
    // Calls are the exception: the text shown, "Call", differs from the stored one, yet no full
    // text is offered.
    Message call = msg("c", "Outgoing call", 1, "2024-01-01T00:00:00Z");
    call.kind = model::MessageKind::call;
    const auto s = sample(call, "T", "Call");
    EXPECT_EQ(s.full, std::nullopt);
    EXPECT_EQ(s.medium, "Calls");
    Message vm = msg("v", "transcript", 1, "2024-01-01T00:00:00Z");
    vm.service = "Voicemail";
    EXPECT_EQ(sample(vm, "T", "transcript").medium, "Calls");
    EXPECT_EQ(json::dump(to_json(sample(m, "T", "short"))),
              R"({"date":"2024-01-01T00:00:00Z","from_me":false,"sender":"?","chat":"T","text":"short",)"
              R"("medium":"Messages","group":false,"full":null})");
}

// The list is stored oldest first, while picks are expected newest first unless oldest is set.
// Chat 5 plays the group; the rest are in chat 1.
struct Picks : ::testing::Test {
    std::vector<Message> messages;
    void SetUp() override {
        // This date is the Apple epoch, which stands for no date. The message can still be picked,
        // and sorts as the oldest.
        messages.push_back(msg("undated", "no date", 1, "2001-01-01T00:00:00Z"));
        messages.push_back(msg("m1", "first", 1, "2024-03-01T10:00:00Z"));
        messages.push_back(msg("event", "named the group", 1, "2024-03-01T11:00:00Z"));
        messages.back().kind = model::MessageKind::event;
        messages.push_back(msg("blank", "   ", 1, "2024-03-01T12:00:00Z"));
        messages.push_back(msg("call", "the other side hung up", 1, "2024-03-02T10:00:00Z"));
        messages.back().kind = model::MessageKind::call;
        messages.push_back(msg("wa", "whatsapp text", 1, "2024-03-02T11:00:00Z"));
        messages.back().service = "WhatsApp";
        messages.push_back(msg("grp-theirs", "in the group", 5, "2024-03-03T10:00:00Z", false, "+1 555 0101"));
        messages.push_back(msg("grp-other", "someone else", 5, "2024-03-03T11:00:00Z", false, "+15550199"));
        messages.push_back(msg("grp-mine", "my group text", 5, "2024-03-03T12:00:00Z", true));
        // The word starts at character 80, far enough in for the excerpt to be cut in front.
        messages.push_back(msg("last", digits(80) + "target", 1, "2024-03-04T10:00:00Z"));
    }
    std::vector<std::string> picked(const SamplePick& pick) const {
        std::vector<std::string> out;
        // The first 12 bytes are enough to tell the messages apart; an excerpt that starts with an
        // ellipsis is checked in full by the test instead.
        for (const auto& s : pick_samples({}, messages, pick, platform::Zone::utc())) out.push_back(s.text.substr(0, 12));
        return out;
    }
    // The base pick for one person: in chat 5 only messages from this handle count, and it is
    // written without the plus and spaces that the stored handle has.
    static SamplePick with(std::uint64_t count) {
        SamplePick p;
        p.count = count;
        p.group_chats = {5};
        p.handles = {"15550101"};
        return p;
    }
};

TEST_F(Picks, Conditions) {
    // A limit of 20 is more than the list holds, so what is absent was filtered out: the event,
    // the blank text, and in the group both the stranger's message and the user's own.
    auto all = with(20);
    EXPECT_EQ(picked(all), (std::vector<std::string>{"012345678901", "in the group", "whatsapp tex", "Call", "first",
                                                     "no date"}));
    auto none = with(20);
    // An empty list of mediums lets nothing through; leaving mediums unset lets everything
    // through.
    none.mediums = std::vector<std::string>{};
    EXPECT_TRUE(picked(none).empty());
    auto calls = with(20);
    calls.mediums = std::vector<std::string>{"Calls", "WhatsApp"};
    EXPECT_EQ(picked(calls), (std::vector<std::string>{"whatsapp tex", "Call"}));
    // Both ends of the range are inclusive, so the same day twice means that one day. The event
    // and the blank text of 1 March stay out as before.
    auto day = with(20);
    day.from = "2024-03-01";
    day.to = "2024-03-01";
    EXPECT_EQ(picked(day), std::vector<std::string>{"first"});
    // The flag changes which two are taken as well as their order: the oldest two, oldest first.
    auto oldest = with(2);
    oldest.oldest = true;
    EXPECT_EQ(picked(oldest), (std::vector<std::string>{"no date", "first"}));
    EXPECT_EQ(picked(with(2)), (std::vector<std::string>{"012345678901", "in the group"}));
    EXPECT_TRUE(picked(with(0)).empty());

    auto query = with(5);
    query.query = " TARGET ";
    const auto found = pick_samples({}, messages, query, platform::Zone::utc());
    ASSERT_EQ(found.size(), 1u);
    // The match at 80 puts the start of the excerpt at 30; the text ends with the word, so there
    // is no ellipsis behind it.
    EXPECT_EQ(found[0].text, "\u2026" + digits(80).substr(30) + "target");
    EXPECT_FALSE(found[0].group);
    // A word search shows messages that hold the word, never a call whatever its record says.
    auto word = with(20);
    word.query = "the";
    EXPECT_EQ(picked(word), std::vector<std::string>{"in the group"});
    // Three texts contain the word, but one is an event and one is the user's own in a group chat,
    // which leaves a single pick.
    auto group = with(20);
    group.mediums = std::vector<std::string>{"Messages"};
    group.query = "group";
    const auto in_group = pick_samples({}, messages, group, platform::Zone::utc());
    ASSERT_EQ(in_group.size(), 1u);
    EXPECT_TRUE(in_group[0].group);
}

// No person is involved here, so the stranger's and the user's own group messages count too. Of
// the ten messages the event, the call and the blank text drop out, leaving 7; the undated one
// stays.
TEST_F(Picks, LatestSamples) {
    std::vector<std::string> texts;
    for (const auto& s : latest_samples({}, messages, 4)) texts.push_back(s.text.substr(0, 12));
    EXPECT_EQ(texts, (std::vector<std::string>{"012345678901", "my group tex", "someone else", "in the group"}));
    EXPECT_EQ(latest_samples({}, messages, 100).size(), 7u) << "no events, calls or blank texts";
}

// count is the only required field. The array form takes the fields in the order the object below
// lists them, and both forms must parse to equal picks; the unknown z is ignored.
TEST(SamplePickReader, FormsAndRefusals) {
    const auto only_count = read_sample_pick(json::parse(R"({"count":3})").value());
    ASSERT_TRUE(only_count);
    EXPECT_EQ(only_count->count, 3u);
    EXPECT_FALSE(only_count->mediums);
    const auto object = read_sample_pick(json::parse(
        R"({"count":2,"oldest":true,"from":"2024-01-01","to":null,"mediums":["Calls"],"query":"x","group_chats":[5],"handles":["a"],"z":0})").value());
    const auto array = read_sample_pick(json::parse(R"([2,true,"2024-01-01",null,["Calls"],"x",[5],["a"]])").value());
    ASSERT_TRUE(object);
    ASSERT_TRUE(array);
    EXPECT_EQ(*object, *array);
    struct Case {
        const char* text;
        const char* error;
    };
    // A list such as handles may be left out but not be null. The array form has eight places, so
    // a ninth element is refused.
    const Case cases[] = {
        {"{}", "missing field `count`"},
        {R"({"count":1,"count":2})", "duplicate field `count`"},
        {R"({"count":"1"})", "invalid type: string \"1\", expected u64"},
        {R"({"count":1,"handles":null})", "invalid type: null, expected a sequence"},
        {R"([1,false,null,null,null,null,[],[],9])", "invalid length 9, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = read_sample_pick(json::parse(c.text).value());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

}  // namespace
}  // namespace tk_core::api
