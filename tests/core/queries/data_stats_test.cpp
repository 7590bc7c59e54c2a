#include "queries/data_stats.hpp"

#include <gtest/gtest.h>

#include "times.hpp"

namespace tk_core::api {
namespace {

using model::Message;
using model::MessageKind;

using tk_test::utc;

Message msg(std::string_view date, std::int64_t chat, bool mine, std::string service = "iMessage",
            MessageKind kind = MessageKind::message) {
    Message m;
    m.date = utc(date);
    m.chat_id = chat;
    m.is_from_me = mine;
    m.service = std::move(service);
    m.kind = kind;
    m.text = "word";
    return m;
}

model::ChatSummary chat(std::int64_t id, std::string title, std::string service, bool group,
                        std::vector<std::string> handles, std::uint64_t source) {
    model::ChatSummary c;
    c.id = id;
    c.title = std::move(title);
    c.service = std::move(service);
    c.is_group = group;
    c.source = source;
    for (auto& h : handles) c.participants.push_back({std::move(h), c.service, std::nullopt});
    return c;
}

// Ann's chat in a backup (source 0, twice: iMessage and SMS share a key) and in a pull (source 1);
// a WhatsApp group in both; Bob only in the pull.
std::vector<model::ChatSummary> chats() {
    return {
        chat(1, "Ann", "iMessage", false, {"+1 555 0100"}, 0),
        chat(2, "Ann (SMS)", "SMS", false, {"15550100"}, 0),
        chat(3, "Trip", "WhatsApp", true, {"+1 555 0100", "+1 555 0199"}, 0),
        chat(1'000'000'001, "Ann Smith", "iMessage", false, {"+15550100"}, 1),
        chat(1'000'000'003, "Trip 2024", "WhatsApp", true, {"+1 555 0199", "+1 555 0100"}, 1),
        chat(1'000'000'004, "Bob", "iMessage", false, {"bob@example.com"}, 1),
    };
}

TEST(DataStats, EveryField) {
    std::vector<Message> list{
        msg("2023-12-31T23:30:00Z", 1, true),                                   // 2024 in Berlin
        msg("2024-01-02T10:00:00Z", 2, false),
        msg("2024-01-02T11:00:00Z", 1'000'000'001, true),
        msg("2024-01-03T10:00:00Z", 3, false, "WhatsApp"),
        msg("2024-01-03T10:05:00Z", 3, false, "WhatsApp", MessageKind::call),
        msg("2024-01-04T10:00:00Z", 1'000'000'004, true, "iMessage", MessageKind::event),
        msg("2024-01-05T10:00:00Z", 77, false, "Phone", MessageKind::call),     // a chat not given
        msg("2024-01-05T11:00:00Z", 78, false, "Voicemail", MessageKind::call),
        msg("2001-01-01T00:00:00Z", 1, false),                                  // undated
    };
    list[1].reactions.edit().resize(2);
    const auto s = data_stats(chats(), list, 4, platform::Zone::utc());
    EXPECT_EQ(s.entries, 9u);
    EXPECT_EQ(s.combined, 4u);
    EXPECT_EQ(s.by_app, (std::vector<AppCount>{{"Messages", 5}, {"WhatsApp", 2}, {"Calls", 1}, {"Voicemail", 1}}));
    EXPECT_EQ(s.first, utc("2023-12-31T23:30:00Z"));
    EXPECT_EQ(s.last, utc("2024-01-05T11:00:00Z"));
    EXPECT_EQ(s.conversations, 4u);  // Ann twice in the backup, the group once, Bob
    EXPECT_EQ(s.groups, 1u);
    EXPECT_EQ(s.sent, 2u);
    EXPECT_EQ(s.received, 3u);
    EXPECT_EQ(s.counts.loaded, 9u);
    EXPECT_EQ(s.counts.included, 9u);
    EXPECT_EQ(s.counts.excluded, 0u);
    EXPECT_EQ(s.counts.calls, 3u);
    EXPECT_EQ(s.counts.reactions, 2u);
    EXPECT_EQ(s.busiest_year, (Busiest{"2024", 7}));
    // Ann's key holds four entries (the undated one too), titled by the last chat of the key.
    EXPECT_EQ(s.busiest_conversation, (Busiest{"Ann Smith", 4}));
    EXPECT_EQ(s.activity, activity(filter::apply(list, filter::keep_all()).messages, chats(), platform::Zone::utc()));

    const auto berlin = data_stats(chats(), list, 4, platform::Zone::named("Europe/Berlin").value());
    EXPECT_EQ(berlin.busiest_year, (Busiest{"2024", 8}));
    EXPECT_EQ(berlin.first, s.first);

    const auto text = json::dump(to_json(s));
    EXPECT_TRUE(text.starts_with(
        R"({"entries":9,"combined":4,"by_app":[{"app":"Messages","count":5},{"app":"WhatsApp","count":2},)"
        R"({"app":"Calls","count":1},{"app":"Voicemail","count":1}],"first":"2023-12-31T23:30:00Z",)"
        R"("last":"2024-01-05T11:00:00Z","conversations":4,"groups":1,"sent":2,"received":3,"counts":{"loaded":9,)"))
        << text;
    EXPECT_NE(text.find(R"("busiest_year":{"label":"2024","count":7},"busiest_conversation":{"label":"Ann Smith","count":4},"activity":{"months":)"),
              std::string::npos)
        << text;
}

TEST(DataStats, EmptyAndTies) {
    const auto empty = data_stats(chats(), {}, 0, platform::Zone::utc());
    EXPECT_EQ(empty.entries, 0u);
    EXPECT_TRUE(empty.by_app.empty());
    EXPECT_FALSE(empty.first);
    EXPECT_FALSE(empty.last);
    EXPECT_FALSE(empty.busiest_year);
    EXPECT_FALSE(empty.busiest_conversation);
    EXPECT_EQ(empty.conversations, 4u);
    EXPECT_EQ(empty.groups, 1u);
    EXPECT_EQ(json::dump(to_json(empty)).find(R"("first":null,"last":null)") != std::string::npos, true);

    // Equal years: the later one. Equal conversations: the smaller key ("Messages|false|15550100"
    // before "Messages|false|bob@example.com").
    const auto tie = data_stats(chats(),
                                {msg("2022-05-01T10:00:00Z", 1'000'000'004, true), msg("2023-05-01T10:00:00Z", 1, true)}, 0,
                                platform::Zone::utc());
    EXPECT_EQ(tie.busiest_year, (Busiest{"2023", 1}));
    EXPECT_EQ(tie.busiest_conversation, (Busiest{"Ann Smith", 1}));

    // Only undated entries: no dates, no year, but the conversation and the sent count hold them.
    const auto undated = data_stats(chats(), {msg("2001-01-01T00:00:00Z", 1'000'000'004, true)}, 0, platform::Zone::utc());
    EXPECT_FALSE(undated.first);
    EXPECT_FALSE(undated.busiest_year);
    EXPECT_EQ(undated.busiest_conversation, (Busiest{"Bob", 1}));
    EXPECT_EQ(undated.sent, 1u);
    EXPECT_EQ(undated.by_app, (std::vector<AppCount>{{"Messages", 1}}));
}

// A one-to-one chat between two others, read from the other person's phone: one more
// conversation, no group, and named with whose phone it is on.
TEST(DataStats, AConversationBetweenOthersIsNoGroup) {
    auto list = chats();
    auto others = chat(2'000'000'001, "Ruvik and Halvie", "iMessage", true, {"+1 555 0101", "+1 555 0103"}, 2);
    others.between_others = "Ruvik";
    list.push_back(others);
    const auto s = data_stats(list, {msg("2024-01-02T10:00:00Z", 2'000'000'001, false)}, 0, platform::Zone::utc());
    EXPECT_EQ(s.conversations, 5u);
    EXPECT_EQ(s.groups, 1u);
    EXPECT_EQ(s.busiest_conversation, (Busiest{"Ruvik and Halvie (on Ruvik's phone)", 1}));
}

}  // namespace
}  // namespace tk_core::api
