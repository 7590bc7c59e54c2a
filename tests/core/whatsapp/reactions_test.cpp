#include "whatsapp/reactions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protobuf_writer.hpp"

namespace tk_core::whatsapp {
namespace {

using time::UtcTime;
namespace pb = tk_test::pb;

constexpr const char* anna = "4915100000001@s.whatsapp.net";
constexpr const char* bob = "4915100000002@s.whatsapp.net";

// A participant's entry (7.1): sender, text and time, each optional.
std::string by(std::optional<std::string> sender, std::optional<std::string> text, std::optional<std::uint64_t> at) {
    std::string e;
    if (sender) e += pb::bytes(2, *sender);
    if (text) e += pb::bytes(3, *text);
    if (at) e += pb::number(4, *at);
    return pb::bytes(1, e);
}

// The owner's entry (7.2).
std::string mine(std::string text, std::optional<std::uint64_t> at) {
    std::string e = pb::bytes(2, text);
    if (at) e += pb::number(3, *at);
    return pb::bytes(2, e);
}

std::string blob(const std::string& entries) { return pb::bytes(7, entries); }

struct Reactions : ::testing::Test {
    Directory directory;
    contacts::Contacts book;
    const UtcTime message = *UtcTime::from_unix(1'700'000'000);

    void SetUp() override {
        book.add("+4915100000001", "Anna");
        directory.push_names.emplace(bob, "Bobby");
    }

    std::vector<model::Reaction> read(const std::string& bytes) { return reactions(bytes, message, directory, book); }

    // "sender:emoji" of each reaction, in order.
    std::vector<std::string> summary(const std::string& bytes) {
        std::vector<std::string> out;
        for (const auto& r : read(bytes)) out.push_back(r.sender_label + ":" + r.emoji.value_or("-"));
        return out;
    }
};

using List = std::vector<std::string>;

TEST_F(Reactions, KeepsTheLatestReactionOfEachSenderAndHonoursWithdrawals) {
    EXPECT_TRUE(read("").empty());
    EXPECT_TRUE(read("\x3a\x05").empty());  // a length beyond the end
    // The later reaction of one person replaces the earlier one and goes to the end.
    EXPECT_EQ(summary(blob(by(anna, "\U0001F44D", 1000) + by(bob, "\U0001F602", 1500) + by(anna, "\u2764", 2000))),
              (List{"~Bobby:\U0001F602", "Anna:\u2764"}));
    // An empty text withdraws an earlier reaction, but not a later one.
    EXPECT_EQ(summary(blob(by(anna, "\U0001F44D", 1000) + by(anna, "", 2000))), List{});
    EXPECT_EQ(summary(blob(by(anna, "\U0001F44D", 2000) + by(anna, "", 1000))), List{"Anna:\U0001F44D"});
    // Found in a later group, sorted by time: no timestamp counts as 0 and sorts first.
    EXPECT_EQ(summary(blob(by(anna, "\U0001F44D", 5)) + blob(by(anna, "\U0001F44E", std::nullopt))),
              List{"Anna:\U0001F44D"});
    // Owner (7.2) and participant with the same emoji are two senders; a 7.1 entry without sender is the owner.
    EXPECT_EQ(summary(blob(mine("\U0001F44D", 10) + by(anna, "\U0001F44D", 20))), (List{"Me:\U0001F44D", "Anna:\U0001F44D"}));
    auto owner = read(blob(by(std::nullopt, "\U0001F44D", 10) + by("", "\U0001F44E", 20)));
    ASSERT_EQ(owner.size(), 1u);
    EXPECT_EQ(owner[0], (model::Reaction{"Reaction", "\U0001F44E", "Me", message, true}));
}

TEST_F(Reactions, DropsTextsThatCannotBeAnEmoji) {
    const auto earlier = by(anna, "\U0001F44D", 1000);
    for (const std::string& text : {std::string(41, '1'), std::string("\U0001F44D@"), std::string("ok"),
                                   std::string("\U0001F44DZ")}) {
        EXPECT_EQ(summary(blob(earlier + by(anna, text, 2000))), List{"Anna:\U0001F44D"}) << text;
    }
    // Digits, keycaps and long emoji sequences of up to 40 bytes pass.
    EXPECT_EQ(summary(blob(by(anna, "1\uFE0F\u20E3", 1))), List{"Anna:1\uFE0F\u20E3"});
    EXPECT_EQ(summary(blob(by(anna, std::string(40, '7'), 1))), List{"Anna:" + std::string(40, '7')});
}

TEST_F(Reactions, ListsUnreadableReactionsLast) {
    auto list = read(blob(by(bob, std::nullopt, 3000) + by(std::nullopt, std::nullopt, 1) + by(bob, "\U0001F602", 2000)) +
                     blob(by(bob, "\xFF", 4000)));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].emoji, "\U0001F602");
    EXPECT_EQ(list[1], (model::Reaction{std::string(unreadable_reaction), std::nullopt, "~Bobby", message, false}));
    // Text that is not UTF-8 counts as no text.
    EXPECT_EQ(list[2].kind, unreadable_reaction);
    // A broken entry or group is skipped alone.
    EXPECT_EQ(summary(blob(pb::bytes(1, "\x12\x09") + by(anna, "\U0001F44D", 1)) + pb::bytes(7, "\x0a\x09")),
              List{"Anna:\U0001F44D"});
}

TEST_F(Reactions, DatesFallBackToTheMessageWhenImplausible) {
    const std::uint64_t ms = 1'700'000'000'000;
    const std::uint64_t day = 86'400'000;
    struct Case {
        std::optional<std::uint64_t> at;
        std::optional<UtcTime> expected;  // none: the message's date
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {0, std::nullopt},
        {ms - 2 * day, std::nullopt},
        {ms - day - 1, std::nullopt},
        {ms - day, UtcTime::from_unix(1'700'000'000 - 86'400)},
        {ms + 500, UtcTime::from_unix(1'700'000'000, 500'000'000)},
        {ms + 365 * day, UtcTime::from_unix(1'700'000'000 + 365 * 86'400)},
        {~std::uint64_t{0}, std::nullopt},  // -1 ms as a signed count: before the message
    };
    for (const auto& c : cases) {
        auto list = read(blob(by(anna, "\U0001F44D", c.at)));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].date, c.expected.value_or(message)) << (c.at ? *c.at : 0);
    }
}

}  // namespace
}  // namespace tk_core::whatsapp
