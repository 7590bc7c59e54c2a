// The demo backups opened with the readers, as demo mode opens them.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contacts/contacts.hpp"
#include "demo/demo.hpp"
#include "foundation/backup_files.hpp"
#include "library/library.hpp"
#include "scoped_env.hpp"
#include "demo_set.hpp"
#include "whatsapp/chats.hpp"
#include "whatsapp/directory.hpp"
#include "whatsapp/messages.hpp"
#include "times.hpp"

namespace {

namespace fs = std::filesystem;
namespace demo = tk_core::demo;
namespace library = tk_core::library;
namespace model = tk_core::model;
using tk_core::time::UtcTime;
using ::testing::ElementsAre;

using tk_test::utc;

// What a reader returned for one source, copied out so that the tests can search it after the
// library is closed.
struct Opened {
    std::vector<model::ChatSummary> chats;
    std::vector<model::Message> messages;

    // A miss records a failure and returns an empty message, so the calling test can go on and
    // report its other checks. The reference points into messages and is valid as long as this
    // object is left unchanged.
    const model::Message& by_guid(std::string_view guid) const {
        auto it = std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.guid == guid; });
        if (it == messages.end()) {
            ADD_FAILURE() << "no message " << guid;
            static const model::Message none;
            return none;
        }
        return *it;
    }
    // Rows of the database: the messages and the tapbacks folded into them.
    size_t rows() const {
        // Folding hides tapback rows from messages, so they are added back to compare with the
        // table: today's copy has 25 messages and one reaction, which makes 26 rows.
        size_t n = messages.size();
        for (const auto& m : messages) n += m.reactions->size();
        return n;
    }
    bool has(std::string_view guid) const {
        return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.guid == guid; });
    }
};

class DemoOpened : public ::testing::Test {
protected:
    // The index is the position in the sample's source list. For "today" 0 is Messages, 1 is
    // WhatsApp and 2 is calls; a position past the end throws.
    static const library::Source& source(std::string_view sample, size_t index) {
        for (const auto& s : tk_test::demo_set().samples)
            if (s.key == sample) return s.sources.at(index);
        throw std::runtime_error("no sample");
    }

    // Takes a source through the same steps as a user's request: open, list the chats, then load
    // the messages of those chats. A failed step is recorded as a test failure and what was read
    // so far is returned, so callers see empty lists rather than a crash.
    static Opened open(const library::Source& source) {
        Opened out;
        auto lib = library::Library::open(source);
        EXPECT_TRUE(lib.has_value()) << lib.error().message();
        if (!lib) return out;
        auto chats = lib->chats();
        EXPECT_TRUE(chats.has_value()) << chats.error().message();
        if (!chats) return out;
        out.chats = *chats;
        // Messages are asked for by chat id, so the chats must have been listed first.
        std::vector<std::int64_t> ids;
        for (const auto& c : out.chats) ids.push_back(c.id);
        auto messages = lib->messages(ids);
        EXPECT_TRUE(messages.has_value()) << messages.error().message();
        if (messages) out.messages = std::move(*messages);
        return out;
    }

};

TEST_F(DemoOpened, TodaysMessagesCopy) {
    Opened today = open(source("today", 0));
    EXPECT_EQ(today.messages.size(), 25u);
    EXPECT_EQ(today.rows(), 26u);
    ASSERT_EQ(today.chats.size(), 3u);
    // The map holds pointers into today.chats, which must not be changed while it is in use.
    // Looking up by title keeps the test free of the order in which chats are listed.
    std::map<std::string, const model::ChatSummary*> by_title;
    for (const auto& c : today.chats) by_title[c.title] = &c;
    ASSERT_TRUE(by_title.count("Ruvik Tolvane")) << today.chats[0].title;
    EXPECT_FALSE(by_title["Ruvik Tolvane"]->is_group);
    ASSERT_TRUE(by_title.count("Apartment 4B"));
    EXPECT_TRUE(by_title["Apartment 4B"]->is_group);
    // The user is not counted: the group's two participants are the main contact and the office.
    EXPECT_EQ(by_title["Apartment 4B"]->participants.size(), 2u);

    // The reaction sits on the message it reacts to.
    const auto& r02 = today.by_guid("DEMO-R02");
    ASSERT_EQ(r02.reactions->size(), 1u);
    EXPECT_FALSE((*r02.reactions)[0].is_from_me);
    EXPECT_EQ((*r02.reactions)[0].date, utc(2024, 1, 8, 18, 11));
    // The tapback's own row must not also appear as a message once it is folded into DEMO-R02.
    EXPECT_FALSE(today.has("DEMO-R03"));

    EXPECT_EQ(today.by_guid("DEMO-R06").reply_to, "DEMO-R05");

    // The sender's name comes from the backup's address book.
    const auto& r01 = today.by_guid("DEMO-R01");
    EXPECT_FALSE(r01.is_from_me);
    EXPECT_EQ(r01.sender_label, "Ruvik Tolvane");
    EXPECT_EQ(r01.text, "Hey, did the landlord ever send the new lease?");
    EXPECT_EQ(r01.date, utc(2024, 1, 8, 18, 2));
    EXPECT_EQ(today.by_guid("DEMO-O04").service, "SMS");

    const auto& edited = today.by_guid("DEMO-R14");
    EXPECT_EQ(edited.text, "Moving the meeting with him to 4pm.");
    // The message was sent at 10:12:00 and edited 95 seconds later, hence 10:13:35. The first
    // entry of versions is the oldest wording, while text holds the latest.
    EXPECT_EQ(edited.history->edited_at, utc(2024, 4, 2, 10, 13, 35));
    ASSERT_GE(edited.history->versions.size(), 1u);
    EXPECT_EQ(edited.history->versions.front().text, "Moving the meeting with him to 3pm.");

    const auto& unsent = today.by_guid("DEMO-R16");
    EXPECT_EQ(unsent.history->unsent_at, utc(2024, 4, 10, 21, 40, 40));
    EXPECT_TRUE(unsent.is_from_me);

    const auto& recently = today.by_guid("DEMO-R11");
    // A message in Recently Deleted is still loaded with the others and differs by this flag and
    // its deletion date.
    EXPECT_TRUE(recently.history->in_recently_deleted);
    EXPECT_EQ(recently.history->deleted_at, utc(2026, 10, 20, 8, 30));

    const auto& rename = today.by_guid("DEMO-G01");
    EXPECT_EQ(rename.kind, model::MessageKind::event);

    const auto& receipt = today.by_guid("DEMO-R07");
    ASSERT_EQ(receipt.attachments.size(), 1u);
    EXPECT_EQ(receipt.attachments[0].name, "receipt.png");
    // Both messages have an attachment row, but only the receipt's file was written to the backup.
    // The state therefore has to come from looking for the file, not from the row.
    EXPECT_EQ(receipt.attachments[0].state, model::AttachmentState::present);
    const auto& photo = today.by_guid("DEMO-R15");
    ASSERT_EQ(photo.attachments.size(), 1u);
    EXPECT_EQ(photo.attachments[0].state, model::AttachmentState::missing);
}

TEST_F(DemoOpened, OlderCopyAndTheOtherPhone) {
    Opened march = open(source("march", 0));
    EXPECT_EQ(march.rows(), 20u);
    EXPECT_TRUE(march.has("DEMO-R09") && march.has("DEMO-R10"));
    // The same message was still in its conversation when the March copy was made, so the flag
    // belongs to a copy and not to the guid.
    EXPECT_FALSE(march.by_guid("DEMO-R11").history->in_recently_deleted);
    // DEMO-R14 is dated 2 April 2024, after this copy of 15 March.
    EXPECT_FALSE(march.has("DEMO-R14"));

    Opened ruvik = open(source("ruvik", 0));
    EXPECT_EQ(ruvik.rows(), 22u);
    EXPECT_EQ(ruvik.chats.size(), 2u);
    // The same guid as on the user's phone, seen from the other side.
    const auto& r01 = ruvik.by_guid("DEMO-R01");
    EXPECT_TRUE(r01.is_from_me);
    const auto& r02 = ruvik.by_guid("DEMO-R02");
    EXPECT_FALSE(r02.is_from_me);
    EXPECT_EQ(r02.sender_handle, "+15555550100");
    // The other phone's database lists attachments too, but none of their files are in its backup.
    for (const auto& m : ruvik.messages)
        for (const auto& a : m.attachments) EXPECT_EQ(a.state, model::AttachmentState::missing) << m.guid;
}

// Calls the WhatsApp readers one by one instead of going through Library, so a failure here points
// at a reader and not at the way the library joins them.
TEST_F(DemoOpened, WhatsappConversationWithTheReactionAndTheQuote) {
    const fs::path today = *library::backup_dir_of(source("today", 1));
    auto db = tk_core::sqlite::Connection::open(library::backup_file(today, library::backup_names::whatsapp_chat_storage),
                                                {.mode = tk_core::sqlite::Mode::read_only});
    ASSERT_TRUE(db.has_value());
    auto contacts = tk_core::contacts::Contacts::from_ios_backup(today).value();
    auto directory = tk_core::whatsapp::Directory::load(std::nullopt, std::nullopt, *db).value();
    auto chats = tk_core::whatsapp::chats(*db, nullptr, directory, contacts);
    ASSERT_TRUE(chats.has_value()) << chats.error().message();
    ASSERT_EQ(chats->size(), 1u);
    EXPECT_FALSE((*chats)[0].is_group);
    // The reaction is stored with the message it belongs to and has no row of its own, so it does
    // not raise the count.
    EXPECT_EQ((*chats)[0].message_count, 6);
    ASSERT_EQ((*chats)[0].participants.size(), 1u);
    EXPECT_EQ((*chats)[0].participants[0].handle, "+64215550199");

    const std::int64_t ids[] = {(*chats)[0].id};
    auto messages = tk_core::whatsapp::messages(*db, nullptr, directory, contacts,
                                                tk_core::whatsapp::MediaPlace::in_backup(today), ids);
    ASSERT_TRUE(messages.has_value()) << messages.error().message();
    ASSERT_EQ(messages->size(), 6u);
    const auto& m = *messages;
    EXPECT_EQ(m[0].text, "Switching to WhatsApp, my US number stops working next week.");
    EXPECT_FALSE(m[0].is_from_me);
    EXPECT_EQ(m[0].date, utc(2024, 6, 1, 9, 0));
    EXPECT_EQ(m[0].service, "WhatsApp");
    EXPECT_TRUE(m[1].is_from_me);
    // Message 4 carries the main contact's reaction; message 5 quotes it.
    ASSERT_EQ(m[3].reactions->size(), 1u);
    EXPECT_EQ((*m[3].reactions)[0].emoji, "\xF0\x9F\x98\xAE");
    EXPECT_FALSE((*m[3].reactions)[0].is_from_me);
    EXPECT_EQ((*m[3].reactions)[0].date, utc(2024, 6, 3, 14, 31));
    EXPECT_EQ(m[4].text, "That's not right. Send me what he wrote.");
    // The database stores the quoted message's stanza id; the reader has to turn it into a link
    // that equals that message's guid.
    EXPECT_EQ(m[4].reply_to, m[3].guid);
    // The quote is kept in a media item row, as an attachment would be, and must still not show up
    // as one.
    EXPECT_TRUE(m[4].attachments.empty());
}

TEST_F(DemoOpened, TodaysSamplesOpenAsDemoModeOpensThem) {
    Opened whatsapp = open(source("today", 1));
    ASSERT_EQ(whatsapp.chats.size(), 1u);
    ASSERT_EQ(whatsapp.messages.size(), 6u);
    EXPECT_EQ(whatsapp.messages[3].reactions->size(), 1u);
    // The sender's name is WhatsApp's own: the number is not in the address book.
    EXPECT_EQ(whatsapp.messages[0].sender_handle, "+64215550199");

    Opened calls = open(source("today", 2));
    ASSERT_EQ(calls.messages.size(), 4u);
    std::vector<std::pair<UtcTime, double>> seen;
    for (const auto& m : calls.messages) {
        EXPECT_EQ(m.kind, model::MessageKind::call);
        ASSERT_TRUE(m.call.has_value());
        seen.emplace_back(m.date, m.call->duration_s);
    }
    // Calls arrive grouped by conversation, so they are sorted by date to compare them without
    // relying on that order.
    std::sort(seen.begin(), seen.end());
    EXPECT_THAT(seen, ElementsAre(std::pair{utc(2024, 2, 14, 22, 10), 372.0}, std::pair{utc(2024, 3, 4, 19, 30), 128.0},
                                  std::pair{utc(2024, 4, 10, 21, 45), 0.0}, std::pair{utc(2024, 5, 22, 9, 30), 64.0}));
    // The calls with the main contact carry the address book's name.
    std::vector<std::string> titles;
    for (const auto& c : calls.chats) titles.push_back(c.title);
    // Four calls fall into two conversations. After sorting, "Orlen" comes before "Ruvik", which
    // fixes the two positions checked below.
    std::sort(titles.begin(), titles.end());
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[1], "Calls with Ruvik Tolvane");
    EXPECT_TRUE(titles[0].starts_with("Calls with Orlen ")) << titles[0];
}

}  // namespace
