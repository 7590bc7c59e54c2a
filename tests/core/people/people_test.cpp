/*
 * Checks how a list of chats is turned into people: handles that belong together are joined, each
 * person gets a name, message counts and lists of direct and group chats, and likely duplicates
 * are suggested. Most tests build `ChatSummary` values in memory, pass them to `people`, and look
 * a person up by one of the handles. One test goes through a real database and workspace instead,
 * and two compare the result with `data_stats`, so that both agree on what a conversation or a
 * group is.
 */
#include "people/people.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "../workspace/workspace_env.hpp"
#include "platform/zone.hpp"
#include "queries/data_stats.hpp"

namespace tk_core::people {
namespace {

using model::ChatSummary;
using model::Participant;

// The constructors are implicit so that a chat's members can be written as plain braces: a handle
// alone, or a handle and a name.
struct Member {
    std::string handle;
    std::optional<std::string> name;
    Member(const char* h) : handle(h) {}
    Member(std::string h, std::optional<std::string> n = std::nullopt) : handle(std::move(h)), name(std::move(n)) {}
};

// A chat with more than one member becomes a group even when `group` is false. Participants take
// the chat's service, and `source` tells apart the backups a chat came from.
ChatSummary chat(std::int64_t id, std::vector<Member> members, std::int64_t messages = 1, std::string service = "iMessage",
                 std::uint64_t source = 0, bool group = false, std::int64_t calls = 0) {
    ChatSummary c;
    c.id = id;
    c.service = service;
    c.source = source;
    c.is_group = group || members.size() > 1;
    c.message_count = messages;
    c.call_count = calls;
    for (auto& m : members) c.participants.push_back(Participant{m.handle, service, m.name});
    return c;
}

// Compares the handle as it was spelled in the chat, not its normalized key. The result points
// into `p`, so `p` must outlive it, and two handles belong to one person exactly when the pointers
// are equal. It is null when nobody has the handle.
const Person* with_handle(const People& p, std::string_view handle) {
    for (const auto& person : p.people)
        if (std::ranges::find(person.handles, handle) != person.handles.end()) return &person;
    return nullptr;
}

TEST(People, HandlesJoinByContactKey) {
    const std::vector<ChatSummary> chats{
        chat(1, {{"+1 (555) 010-0100"}}), chat(2, {{"15550100100"}}),
        chat(3, {{"Ann@Example.com"}}), chat(4, {{" ann@example.com "}}),
        chat(5, {{"55501@LID"}}), chat(6, {{"55501@lid"}}),
        chat(7, {{"no digits"}}), chat(8, {{"nothing here"}}),
    };
    // Eight chats give six people: the two spellings of the phone number join, and so do the two
    // of the email address, which differ in case and spaces. The other four handles each stay
    // alone.
    const auto p = people(chats);
    ASSERT_EQ(p.people.size(), 6u);
    EXPECT_EQ(with_handle(p, "15550100100")->handles, (std::vector<std::string>{"+1 (555) 010-0100", "15550100100"}));
    EXPECT_EQ(with_handle(p, "Ann@Example.com")->handles.size(), 2u);
    EXPECT_NE(with_handle(p, "55501@LID"), with_handle(p, "55501@lid")) << "an @lid account joins nothing";
    EXPECT_NE(with_handle(p, "no digits"), with_handle(p, "nothing here")) << "empty keys join nothing";
    EXPECT_EQ(with_handle(p, "15550100100")->direct_chats, (std::vector<std::int64_t>{1, 2}));
}

// A number of at least 8 digits joins a longer one that ends with it, provided there is exactly
// one such number. With two candidates there is no telling which is meant, so it joins neither.
TEST(People, LongNumbersJoinTheOneLongerNumberEndingWithThem) {
    struct Case {
        const char* name;
        std::vector<std::string> handles;
        std::size_t persons;
    };
    // In the chain, 55010010 ends both longer keys and so joins neither, while 155010010 has just
    // 9155010010 above it and joins that. The three handles make two people.
    const Case cases[] = {
        {"10 digits and the 11 that end with them", {"5550100100", "+1 555 010 0100"}, 1},
        {"two longer keys end with it", {"55501001", "155501001", "255501001"}, 3},
        {"7 digits never take part", {"5010010", "15010010"}, 2},
        {"8 digits do", {"55010010", "155010010"}, 1},
        {"a chain: the middle key has one longer key", {"55010010", "155010010", "9155010010"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChatSummary> chats;
        for (const auto& h : c.handles) chats.push_back(chat(static_cast<std::int64_t>(chats.size()) + 1, {{h}}));
        EXPECT_EQ(people(chats).people.size(), c.persons);
    }
}

// The suffix rule checked pair by pair, against numbers that share many endings.
TEST(People, SuffixJoinMatchesThePairwiseRule) {
    // The seed is fixed, so a failing pair turns up again on the next run. The shift drops the low
    // bits, which are the weakest in this kind of generator.
    std::uint64_t seed = 7;
    const auto next = [&] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
    std::vector<std::string> keys;
    for (int i = 0; i < 400; ++i) {
        // Keys start as one of 40 numbers, 10000000 to 10000039, and get 0 to 3 digits from 1 to 3
        // in front. With 400 draws many keys repeat or end in one another, which gives cases with
        // none, one and several longer keys.
        std::string k = std::to_string(10'000'000 + next() % 40);  // 8 digits, few distinct endings
        for (auto extra = next() % 4; extra > 0; --extra) k.insert(k.begin(), static_cast<char>('1' + next() % 3));
        keys.push_back(k);
    }
    std::vector<ChatSummary> chats;
    for (const auto& k : keys) chats.push_back(chat(static_cast<std::int64_t>(chats.size()) + 1, {{k}}));

    // Distinct keys, each joined to the one longer key that ends with it, compared with every other.
    std::vector<std::string> distinct = keys;
    // Repeats must go first: a longer key listed twice would count as two candidates and wrongly
    // prevent a join in the expected result.
    std::ranges::sort(distinct);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // A plain union-find holds the expected groups: each key points to a parent, and a key that is
    // its own parent stands for its group.
    std::vector<std::size_t> parent(distinct.size());
    std::iota(parent.begin(), parent.end(), 0u);
    const auto root = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i];
        return i;
    };
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        std::vector<std::size_t> longer;
        for (std::size_t j = 0; j < distinct.size(); ++j)
            if (distinct[j].size() > distinct[i].size() && distinct[j].ends_with(distinct[i])) longer.push_back(j);
        // Groups are linked through their roots, so a key that joins a longer one brings along
        // whatever had joined it before.
        if (longer.size() == 1 && root(i) != root(longer[0])) parent[root(i)] = root(longer[0]);
    }
    const auto p = people(chats);
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        for (std::size_t j = i + 1; j < distinct.size(); ++j) {
            // The keys are bare digits, so each is also the spelling of its handle and can be
            // looked up directly. Comparing every pair catches joins that are missing as well as
            // joins that are too many.
            const bool together = with_handle(p, distinct[i]) == with_handle(p, distinct[j]);
            ASSERT_EQ(together, root(i) == root(j)) << distinct[i] << " " << distinct[j];
        }
    }
}

// A leading ~ marks a profile name that the other person chose. Such a name is used only when
// there is no real one, and it leaves `named` false; with no name at all the handle is shown.
// Among real names the most frequent wins, then the first in byte order: Ann before Anna, and Bob
// before bob, as capitals sort first.
TEST(People, Names) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> given;
        std::string chosen;
        bool named;
    };
    // Each given name becomes a chat of its own with the same handle, so three entries of ~Zed are
    // three votes for it.
    const Case cases[] = {
        {"a real name beats a more frequent profile name", {"~Zed", "~Zed", "~Zed", "Bob"}, "Bob", true},
        {"only a profile name", {"~Zed", std::nullopt}, "~Zed", false},
        {"no names", {std::nullopt}, "+15550100", false},
        {"a prefix wins a tie", {"Anna", "Ann"}, "Ann", true},
        {"byte order breaks a tie", {"bob", "Bob"}, "Bob", true},
        {"frequency first", {"Bea", "Al", "Bea"}, "Bea", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChatSummary> chats;
        for (const auto& n : c.given) chats.push_back(chat(static_cast<std::int64_t>(chats.size()) + 1, {{"+15550100", n}}));
        const auto p = people(chats);
        ASSERT_EQ(p.people.size(), 1u);
        EXPECT_EQ(p.people[0].name, c.chosen);
        EXPECT_EQ(p.people[0].named, c.named);
    }
}

// The same conversation may appear in several sources, and its messages must not be added up.
// Bob's iMessage chat has 10 messages in source 0 and 12 in source 1 and counts as 12, not 22.
// Ann's two chats are in one source on different services, so they do add up: 5 + 3 = 8. The 50
// group messages count for neither.
TEST(People, CountsOncePerConversation) {
    const std::vector<ChatSummary> chats{
        chat(1, {{"+15550100"}}, 10, "iMessage", 0),
        chat(1'000'000'001, {{"15550100"}}, 12, "iMessage", 1),
        chat(2, {{"ann@x.org"}}, 5, "iMessage", 0),
        chat(3, {{"ann@x.org"}}, 3, "SMS", 0),
        chat(4, {{"+15550100"}}, 4, "Phone", 0, false, 4),
        chat(5, {{"+15550100"}}, 7, "WhatsApp", 0, false, 2),
        chat(6, {{"+15550100"}, {"ann@x.org"}}, 50, "iMessage", 0, true),
    };
    const auto p = people(chats);
    const Person* bob = with_handle(p, "+15550100");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->counts, (std::map<std::string, std::int64_t>{
                               {"Calls", 4}, {"Messages", 12}, {"Phone and FaceTime calls", 4}, {"WhatsApp", 7}, {"WhatsApp calls", 2}}));
    // Both copies of the chat stay in the list although they were counted once. The order is that
    // of the input, not of the ids.
    EXPECT_EQ(bob->direct_chats, (std::vector<std::int64_t>{1, 1'000'000'001, 4, 5}));
    EXPECT_EQ(bob->group_chats, std::vector<std::int64_t>{6});
    const Person* ann = with_handle(p, "ann@x.org");
    EXPECT_EQ(ann->counts, (std::map<std::string, std::int64_t>{{"Messages", 8}}));
    EXPECT_EQ(ann->group_chats, std::vector<std::int64_t>{6});
}

// A copy whose member table a tool dropped: each one-to-one chat is still a conversation of its
// own, so the people are listed and the busiest conversation is the busiest.
TEST(People, ACopyWithoutTheMemberTableStillHasItsPeopleAndConversations) {
    tk_test::WorkspaceEnv env;
    auto b = env.backup("b", "abc123", tk_test::at(tk_test::t0 + 100));
    auto& db = *b.db;
    // Time moves on by one for each message across all chats, so the chat written last is also the
    // latest.
    std::int64_t t = tk_test::t0;
    const auto direct = [&](const char* handle, int messages) {
        const auto h = db.handle(handle);
        const auto c = db.chat(handle, {h});
        for (int i = 0; i < messages; ++i)
            db.message(c, {{"guid", fmt::format("{}-{}", handle, i)}, {"text", "x"}, {"date", t++}, {"handle_id", h}});
    };
    direct("+15550101", 5);
    direct("ann@example.com", 2);
    direct("+15550103", 1);  // the latest: the one every direct chat was counted in
    // The table is dropped after the messages are in, so the link from chat to member has to be
    // recovered from what remains.
    db.exec("drop table chat_handle_join");
    workspace::Workspace ws;
    tk_test::add(ws, env.open(b.source()));
    const auto chats = ws.chats().value();
    std::vector<std::int64_t> ids;
    for (const auto& c : chats) ids.push_back(c.id);
    const auto loaded = ws.load(ids).value();

    const auto stats = api::data_stats(chats, loaded.messages, loaded.combined, platform::Zone::utc());
    EXPECT_EQ(stats.conversations, 3u);
    // Had the chats run together, there would be one conversation of 8 messages; kept apart, the
    // busiest has 5.
    EXPECT_EQ(stats.busiest_conversation, (api::Busiest{"+15550101", 5}));
    const auto p = people(chats);
    ASSERT_EQ(p.people.size(), 3u);
    EXPECT_EQ(p.people[0].handles, std::vector<std::string>{"+15550101"});
    EXPECT_EQ(p.people[0].counts, (std::map<std::string, std::int64_t>{{"Messages", 5}}));
}

// Ruvik's phone adds his chat with the user and his chat with Halvie. That chat is between two
// others: no group of either (as the statistics count groups), no one-to-one chat, and no count.
TEST(People, AChatBetweenOthersIsNeitherTheirGroupNorTheirOwn) {
    // The helper marks this chat as a group because it has two members. Setting `between_others`
    // must outweigh that, or it would show up in both people's group lists.
    auto between = chat(2'000'000'002, {{"+15550101", "Ruvik"}, {"+15550103", "Halvie"}}, 40, "iMessage", 1);
    between.between_others = "Ruvik";
    const std::vector<ChatSummary> chats{
        chat(1, {{"+15550101", "Ruvik"}}, 10),
        chat(2'000'000'001, {{"+15550101", "Ruvik"}}, 10, "iMessage", 1),
        between,
        chat(3, {{"+15550101", "Ruvik"}, {"+15550103", "Halvie"}, {"+15550102", "Orlen"}}, 5, "iMessage", 0, true),
    };
    const auto p = people(chats);
    const Person* ruvik = with_handle(p, "+15550101");
    const Person* halvie = with_handle(p, "+15550103");
    ASSERT_TRUE(ruvik && halvie);
    EXPECT_EQ(ruvik->direct_chats, (std::vector<std::int64_t>{1, 2'000'000'001}));
    EXPECT_EQ(ruvik->group_chats, std::vector<std::int64_t>{3});
    // Ruvik's own chat is in two sources with 10 messages each and counts once. The 40 messages of
    // the chat between the two are not added to him, nor to Halvie, whose counts stay empty.
    EXPECT_EQ(ruvik->counts, (std::map<std::string, std::int64_t>{{"Messages", 10}}));
    EXPECT_TRUE(halvie->direct_chats.empty());
    EXPECT_EQ(halvie->group_chats, std::vector<std::int64_t>{3});
    EXPECT_TRUE(halvie->counts.empty());

    // A set is used because one group is listed under each of its members: chat 3 appears for
    // three people but is one group.
    std::set<std::int64_t> groups;
    for (const auto& person : p.people) groups.insert(person.group_chats.begin(), person.group_chats.end());
    EXPECT_EQ(groups.size(), api::data_stats(chats, {}, 0, platform::Zone::utc()).groups) << "one count of groups everywhere";
}

// The highest total comes first: Max with 9. Among the three with 5, both Amys come before Zoe,
// and the person without messages is last.
TEST(People, OrderByTotalThenName) {
    const std::vector<ChatSummary> chats{
        chat(1, {{"+15550101", "Zoe"}}, 5), chat(2, {{"+15550102", "Amy"}}, 5), chat(3, {{"+15550103", "Max"}}, 9),
        chat(4, {{"+15550104", "Amy"}}, 5), chat(5, {{"+15550105"}}, 0),
    };
    const auto p = people(chats);
    std::vector<std::string> order;
    for (const auto& person : p.people) order.push_back(person.handles[0]);
    EXPECT_EQ(order, (std::vector<std::string>{"+15550103", "+15550102", "+15550104", "+15550101", "+15550105"}));
    // Ids are positions in the sorted list, so they are not stable between runs on different data;
    // suggestions refer to people by these ids.
    for (std::size_t i = 0; i < p.people.size(); ++i) EXPECT_EQ(p.people[i].id, i);
    // A total of zero leaves no entry in the map, rather than an entry of 0.
    EXPECT_TRUE(p.people[4].counts.empty());
}

// Names are compared without case, outer spaces or the ~ mark, so ~ann, " Ann " and ANN are alike.
// The message counts 9, 8 and 7 fix their ids as 0, 1 and 2. The suggestions link 0 to 1 and 1 to
// 2, without a third for 0 and 2. Two people both named "+1 555" are not suggested, since that is
// a number and not a name.
TEST(People, Suggestions) {
    const std::vector<ChatSummary> chats{
        chat(1, {{"+15550101", "~ann"}}, 9), chat(2, {{"+15550102", " Ann "}}, 8), chat(3, {{"+15550103", "ANN"}}, 7),
        chat(4, {{"+15550104", "+1 555"}}, 6), chat(5, {{"+15550105", "+1 555"}}, 6), chat(6, {{"Solo", "Solo"}}, 1),
    };
    const auto p = people(chats);
    EXPECT_EQ(p.suggestions, (std::vector<Suggestion>{{0, 1, "A self-chosen profile name matches this name"},
                                                       {1, 2, "Same name in your contacts, different numbers"}}));
}

// The exact text is compared, so the order of the fields is part of what is checked, and empty
// lists are written out rather than left away.
TEST(People, Json) {
    const auto p = people(std::vector<ChatSummary>{chat(7, {{"+15550101", "Ann"}}, 2, "WhatsApp", 0, false, 1)});
    EXPECT_EQ(json::dump(to_json(p)),
              R"({"people":[{"id":0,"name":"Ann","named":true,"handles":["+15550101"],)"
              R"("counts":{"WhatsApp":2,"WhatsApp calls":1},"direct_chats":[7],"group_chats":[]}],"suggestions":[]})");
    EXPECT_TRUE(people({}).people.empty());
}

}  // namespace
}  // namespace tk_core::people
