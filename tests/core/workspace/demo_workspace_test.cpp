// The demo's three phones open at once: today's copy of the user's phone (Messages, WhatsApp and
// calls), its copy of March 2024, and the main contact's phone.
#include <gtest/gtest.h>

#include <set>

#include "demo_set.hpp"
#include "library/labels.hpp"
#include "people/people.hpp"
#include "workspace_env.hpp"

namespace tk_core::workspace {
namespace {

// Runs a workspace over five sources of two phones and checks how it keeps them apart and joins
// them. SetUp sets the owners and then adds the sources in demo order, so the tests can rely on
// fixed indexes: 0 to 2 are today's copy, 3 is the March copy and 4 the other phone. load is given
// only chat ids, and a chat id carries its source's index. The other phone's messages are turned
// to the user's side, and messages held in several copies come out of load as one.
struct DemoWorkspace : ::testing::Test {
    Workspace ws;

    void SetUp() override {
        const auto& demo = tk_test::demo_set();
        ws.set_owners(OwnerMap(demo.owners.begin(), demo.owners.end()));
        for (const auto& sample : demo.samples)
            for (const auto& source : sample.sources) tk_test::add(ws, tk_test::WorkspaceEnv::open(source));
        ASSERT_EQ(ws.size(), 5u);  // today: messages, WhatsApp, calls; march; ruvik
    }

    // Builds the label that a merged message carries in source_copy, so a test can name the copy
    // it expects by index.
    std::string copy_label(std::size_t index) const {
        const auto& lib = ws.libraries()[index];
        return source_label(lib.source()) + " (" + lib.device().label + ")";
    }
};

TEST_F(DemoWorkspace, IdsAreUniquePerSource) {
    const auto chats = ws.chats().value();
    std::set<std::int64_t> ids;
    for (const auto& c : chats) {
        EXPECT_TRUE(ids.insert(c.id).second) << c.id;
        // Integer division gives back the source index, so ids of source 3 run from 3 * id_stride
        // up to, but not including, 4 * id_stride.
        EXPECT_EQ(static_cast<std::uint64_t>(c.id / id_stride), c.source);
    }
    std::set<std::uint64_t> sources;
    for (const auto& c : chats) sources.insert(c.source);
    EXPECT_EQ(sources, (std::set<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(ws.owners_missing().empty());
}

TEST_F(DemoWorkspace, DevicesAndTheirCopies) {
    const auto devices = ws.devices();
    ASSERT_EQ(devices.size(), 2u);
    std::vector<std::size_t> mine;
    for (const auto& c : devices[0].copies) mine.push_back(c.index);
    // Today's three sources and the March copy come from the user's phone, so indexes 0 to 3 fall
    // under one device.
    EXPECT_EQ(mine, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_TRUE(devices[0].owner_set);
    // Today's three sources share one backup folder.
    EXPECT_EQ(devices[0].folder_bytes, *ws.libraries()[0].data_bytes() + *ws.libraries()[3].data_bytes());
    EXPECT_EQ(devices[1].owner->name, "Ruvik Tolvane");
    EXPECT_FALSE(devices[1].owner->mine);
}

TEST_F(DemoWorkspace, TheOtherPhoneReadsFromTheUsersSide) {
    const auto chats = ws.chats().value();
    for (const auto& c : chats) {
        if (c.source != 4) continue;
        ASSERT_FALSE(c.participants.empty());
        // On that phone the user is the other party; seen from the user's side, that place goes to
        // the phone's owner.
        EXPECT_EQ(c.participants[0].name, "Ruvik Tolvane") << c.title;
        for (const auto& p : c.participants) EXPECT_NE(p.handle, "+15555550100") << "the user's own handle left";
    }
    std::vector<std::int64_t> ruvik;
    for (const auto& c : chats)
        if (c.source == 4) ruvik.push_back(c.id);
    // Only chats of source 4 are asked for, so the sides checked below come from the other phone's
    // records.
    const auto loaded = ws.load(ruvik).value();
    const auto* by_ruvik = tk_test::find(loaded.messages, "DEMO-H02");
    ASSERT_NE(by_ruvik, nullptr);
    // The sender owns the phone this was read from, yet the flag is false because sides are
    // counted from the user.
    EXPECT_FALSE(by_ruvik->is_from_me);
    EXPECT_EQ(by_ruvik->sender_label, "Ruvik Tolvane");
    const auto* by_user = tk_test::find(loaded.messages, "DEMO-R02");
    ASSERT_NE(by_user, nullptr);
    EXPECT_TRUE(by_user->is_from_me);
    EXPECT_EQ(by_user->sender_label, "Me");
}

// Ruvik's chat with Halvie, on Ruvik's phone, is a conversation between others: neither a group
// chat nor a one-to-one chat of either.
TEST_F(DemoWorkspace, AChatOfTheOtherPhoneWithAThirdPersonIsNoOneToOne) {
    const auto chats = ws.chats().value();
    const auto who = people::people(chats);
    std::size_t among_others = 0;
    for (const auto& c : chats) {
        // With one participant the chat is between the phone's owner and the user; two or more
        // mean that a third person takes part.
        if (c.source != 4 || c.participants.size() < 2) continue;
        SCOPED_TRACE(c.title);
        ++among_others;
        EXPECT_EQ(model::kind_of(c), model::ChatKind::between_others);
        for (const auto& p : c.participants) {
            const auto person = std::ranges::find_if(who.people, [&](const people::Person& x) {
                return std::ranges::find(x.handles, p.handle) != x.handles.end();
            });
            ASSERT_NE(person, who.people.end()) << p.handle;
            EXPECT_EQ(std::ranges::find(person->group_chats, c.id), person->group_chats.end()) << person->name;
            EXPECT_EQ(std::ranges::find(person->direct_chats, c.id), person->direct_chats.end()) << person->name;
        }
    }
    EXPECT_GT(among_others, 0u) << "the demo has Ruvik's chat with Halvie";
    // Across all five sources, a chat filed as direct has exactly one participant, since the user
    // is not listed as one.
    for (const auto& person : who.people) {
        for (const auto id : person.direct_chats) {
            const auto chat = std::ranges::find(chats, id, &model::ChatSummary::id);
            EXPECT_EQ(chat->participants.size(), 1u) << person.name << " in " << chat->title;
        }
    }
}

TEST_F(DemoWorkspace, CopiesMergeIntoTheBestOne) {
    std::vector<std::int64_t> all;
    for (const auto& c : tk_test::chats_of(ws)) all.push_back(c.id);
    const auto loaded = ws.load(all).value();
    EXPECT_GT(loaded.combined, 0u);

    // A multiset keeps repeats, so a guid that came through from two copies would count 2 below.
    std::multiset<std::string> seen;
    for (const auto& m : loaded.messages)
        if (m.guid.starts_with("DEMO-")) seen.insert(m.guid);
    for (const auto& guid : seen) EXPECT_EQ(seen.count(guid), 1u) << guid;

    // In all three copies: today's is kept.
    const auto* everywhere = tk_test::find(loaded.messages, "DEMO-R01");
    ASSERT_NE(everywhere, nullptr);
    EXPECT_EQ(everywhere->source_copy->label, copy_label(0));
    // The message was kept from today's copy of the user's phone, so there is no newer copy that
    // could lack it.
    EXPECT_FALSE(everywhere->history->not_in_newer_copy);

    // Deleted before today: March (the user's) is kept over the other phone's copy, and today's
    // copy lacks it.
    const auto* deleted = tk_test::find(loaded.messages, "DEMO-R09");
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->source_copy->label, copy_label(3));
    ASSERT_TRUE(deleted->history->not_in_newer_copy);
    EXPECT_EQ(deleted->history->not_in_newer_copy->label, copy_label(0));
    EXPECT_EQ(deleted->history->not_in_newer_copy->taken_at, copy_time(ws.libraries()[0]));

    // Only on the other phone: kept from there.
    const auto* theirs = tk_test::find(loaded.messages, "DEMO-H01");
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(theirs->source_copy->label, copy_label(4));

    // Messages from several copies come back in one order by date; those with equal dates may
    // stand either way round for this check.
    EXPECT_TRUE(std::ranges::is_sorted(loaded.messages, {}, &model::Message::date));
}

}  // namespace
}  // namespace tk_core::workspace
