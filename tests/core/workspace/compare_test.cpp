// Change logs between two copies of one phone.
#include "workspace/compare.hpp"

#include <gtest/gtest.h>

#include "demo_set.hpp"
#include "workspace_env.hpp"

namespace tk_core::changelog {
namespace {

using tk_test::at;
using tk_test::t0;
using tk_test::WorkspaceEnv;

// Checks the change log that compare draws from two libraries of one phone: what the newer copy
// added, what it no longer holds and which texts differ. The fixture makes two backups with the
// same UDID, about a thousand seconds apart; a test writes rows into their databases, opens
// libraries on the folders and compares them, older first. Rows must be written before the
// opening, since an open library works from its own snapshot. env stands first because the backups
// are created inside its folder, and it is destroyed after them.
struct Copies : ::testing::Test {
    WorkspaceEnv env;
    tk_test::Backup older = env.backup("older", "abc123", at(t0 + 1000));
    tk_test::Backup newer = env.backup("newer", "abc123", at(t0 + 2000).plus(0, 123'456'000).value());

    // A one-to-one chat with +15550101 in the copy.
    static std::pair<std::int64_t, std::int64_t> chat_of(tk_test::Backup& b) {
        // The handle goes in first because the chat is built from its row id. The pair is chat id,
        // then handle id.
        const auto h = b.db->handle("+15550101");
        return {b.db->chat("+15550101", {h}), h};
    }
};

TEST_F(Copies, AddedRemovedAndChanged) {
    const auto [oc, oh] = chat_of(older);
    older.db->message(oc, {{"guid", "SAME"}, {"text", "same"}, {"handle_id", oh}, {"date", t0}});
    older.db->message(oc, {{"guid", "CHANGED"}, {"text", "old text"}, {"handle_id", oh}, {"date", t0 + 1}});
    const auto gone = older.db->message(oc, {{"guid", "GONE"}, {"text", "bye"}, {"is_from_me", 1}, {"date", t0 + 2}});
    older.db->attachment(gone, {{"filename", "~/Library/SMS/Attachments/a.jpg"}, {"transfer_name", "a.jpg"}});
    // Rows with these guid prefixes exist only in the older copy, yet the log must not report them
    // as removed; vm:5 below checks the same for additions.
    for (const char* id : {"vm:1", "wa-row:2", "call-row:3", "wa-call-row:4"})
        older.db->message(oc, {{"guid", id}, {"text", "x"}, {"date", t0 + 3}});
    const auto [nc, nh] = chat_of(newer);
    newer.db->message(nc, {{"guid", "SAME"}, {"text", "same"}, {"handle_id", nh}, {"date", t0}});
    newer.db->message(nc, {{"guid", "CHANGED"}, {"text", "new text"}, {"handle_id", nh}, {"date", t0 + 1}});
    newer.db->message(nc, {{"guid", "NEW"}, {"text", "n"}, {"date", t0 + 4}});
    newer.db->message(nc, {{"guid", "NEW"}, {"text", "n"}, {"date", t0 + 5}});
    newer.db->message(nc, {{"guid", "vm:5"}, {"text", "x"}, {"date", t0 + 5}});

    const auto old_lib = env.open(older.source());
    const auto new_lib = env.open(newer.source());
    const auto log = compare(old_lib, new_lib);
    ASSERT_TRUE(log) << log.error().message();
    // The id is the newer copy's time in UTC down to milliseconds, then the kind: t0 is 20:26:40,
    // 2000 seconds later is 21:00:00, and 123456000 nanoseconds give 123.
    EXPECT_EQ(log->id, "20230308210000123-messages");
    EXPECT_EQ(log->device_key, "iphone:ABC123");
    EXPECT_EQ(log->kind, "messages");
    EXPECT_EQ(log->older_at, at(t0 + 1000));
    EXPECT_EQ(log->newer_at, at(t0 + 2000).plus(0, 123'456'000).value());
    EXPECT_EQ(log->added, 2u) << "a guid held twice counts twice";

    ASSERT_EQ(log->removed.size(), 1u);
    const LoggedMessage& m = log->removed[0];
    EXPECT_EQ(m.guid, "GONE");
    EXPECT_EQ(m.date, at(t0 + 2));
    EXPECT_TRUE(m.is_from_me);
    EXPECT_EQ(m.sender_label, "Me");
    // GONE was written with is_from_me and no handle_id, so the label is Me and there is no sender
    // handle to report.
    EXPECT_EQ(m.sender_handle, std::nullopt);
    EXPECT_EQ(m.text, "bye");
    EXPECT_EQ(m.attachments, std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(m.chat_title, "+15550101");
    EXPECT_EQ(m.chat_key, "Messages|false|15550101");
    EXPECT_EQ(m.chat_handles, std::vector<std::string>{"+15550101"});
    EXPECT_FALSE(m.is_group);

    ASSERT_EQ(log->changed.size(), 1u);
    // A changed entry carries the newer copy's text, while its note quotes the older one.
    EXPECT_EQ(log->changed[0], (LoggedChange{"CHANGED", at(t0 + 1), "+15550101", "+15550101", "new text",
                                             {"held different text: \u201cold text\u201d"}}));
}

TEST_F(Copies, IdenticalAndEmptyOlderCopies) {
    const auto [oc, oh] = chat_of(older);
    const auto [nc, nh] = chat_of(newer);
    for (auto* b : {&older, &newer}) {
        const auto chat = b == &older ? oc : nc;
        b->db->message(chat, {{"guid", "A"}, {"text", "a"}, {"date", t0}});
        b->db->message(chat, {{"guid", "B"}, {"text", "b"}, {"date", t0 + 1}});
    }
    const auto old_lib = env.open(older.source());
    const auto new_lib = env.open(newer.source());
    const auto same = compare(old_lib, new_lib).value();
    EXPECT_EQ(same.added, 0u);
    EXPECT_TRUE(same.removed.empty());
    EXPECT_TRUE(same.changed.empty());

    auto empty = env.backup("empty", "abc123", at(t0));
    const auto empty_lib = env.open(empty.source());
    // Against an empty older copy both messages, A and B, count as added.
    const auto from_nothing = compare(empty_lib, new_lib).value();
    EXPECT_EQ(from_nothing.added, 2u);
    EXPECT_TRUE(from_nothing.removed.empty());
}

TEST_F(Copies, AttachmentsLeftOutWithoutThem) {
    const auto [oc, oh] = chat_of(older);
    const auto m = older.db->message(oc, {{"guid", "A"}, {"text", "a"}, {"date", t0}});
    older.db->attachment(m, {{"filename", "~/Library/SMS/Attachments/a.jpg"}, {"transfer_name", "a.jpg"}});
    const auto lib = env.open(older.source(), /*attachments=*/false);
    const auto read = all_messages(lib).value();
    ASSERT_EQ(read.first.size(), 1u);
    ASSERT_EQ(read.second.size(), 1u);
    ASSERT_EQ(read.second[0].attachments.size(), 1u);
    // The attachment row is still listed when the library is opened without attachments; its state
    // and the missing path tell that the file was left out.
    EXPECT_EQ(read.second[0].attachments[0].state, model::AttachmentState::left_out);
    EXPECT_EQ(read.second[0].attachments[0].path, std::nullopt);
}

TEST(Compare, CallsAreNeverLogged) {
    const auto& today = tk_test::demo_set().samples.at(0);
    const auto calls = WorkspaceEnv::open(today.sources.at(2));
    ASSERT_TRUE(calls.is_calls());
    ASSERT_GT(calls.total_messages(), 0u);
    // A source compared with itself would show no additions even if its calls were read, so the
    // proof lies in the nonzero total above and the empty all_messages result below.
    const auto log = compare(calls, calls).value();
    EXPECT_EQ(log.kind, "calls");
    EXPECT_EQ(log.added, 0u);
    EXPECT_TRUE(log.removed.empty());
    EXPECT_TRUE(all_messages(calls).value().second.empty());
}

}  // namespace
}  // namespace tk_core::changelog
