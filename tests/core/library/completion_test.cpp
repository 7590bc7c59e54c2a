/*
 * Checks how an opened message library is completed from change logs: messages that a log lists as
 * removed come back into their chats, and messages that it lists as changed gain notes. Backup
 * lays out a phone backup with its database, a folder for logs and the changes.dir file that leads
 * there. The main test fills the database, saves its logs, and only then opens the library and
 * compares what chats and messages return. The last test has no logs and shows the plain reading
 * order.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/changelog.hpp"
#include "foundation/backup_files.hpp"
#include "messages_env.hpp"
#include "platform/platform.hpp"

namespace tk_core::library {
namespace {

namespace fs = std::filesystem;
using changelog::ChangeLog;
using changelog::LoggedChange;
using changelog::LoggedMessage;
using tk_test::at;
using tk_test::t0;

// An iPhone backup rebuilt by the pull store: its sms.db, and a "changes.dir" naming the store's
// change-log folder with the logs of the phone.
struct Backup {
    // Members are initialised in the order written, so the folder comes first and both variables
    // are set before changes asks platform::app_dir() for its path. Moving changes above data
    // would ask before XDG_DATA_HOME points into the test's folder. Destruction runs in reverse,
    // so the folder goes last.
    tk_test::TempDir dir;
    tk_test::ScopedEnv tmpdir{"TMPDIR", tk_test::MessagesEnv::make(dir / "tmp")};
    tk_test::ScopedEnv data{"XDG_DATA_HOME", tk_test::MessagesEnv::make(dir / "data")};
    fs::path backup = dir / "backup";
    fs::path changes = platform::app_dir() / "changes";
    tk_test::MessagesDb db{tk_test::MessagesEnv::parent_made(backup_file(backup, backup_names::sms_db))};
    DeviceInfo device{std::nullopt, std::nullopt, std::nullopt, "abc123", std::nullopt};

    Backup() {
        fs::create_directories(changes);
        // The stream does not create folders; the backup folder already exists because db made the
        // parents of its own path inside it.
        std::ofstream(backup / "changes.dir") << changes.string() << "\n";
    }
    void save(const ChangeLog& log) { ASSERT_TRUE(changelog::save(changes, log)); }
    Library open(bool attachments = true) {
        // ADD_FAILURE is used because the ASSERT macros need a void function. After a failed open,
        // value() throws and so ends the test.
        auto lib = Library::open_with(IphoneBackup{backup, device}, {.attachments = attachments, .contacts = false});
        if (!lib) ADD_FAILURE() << lib.error().message();
        return std::move(lib).value();
    }
};

// The sender and service are fixed; the key decides which conversation the message joins, and the
// guid decides whether two entries are the same message.
LoggedMessage logged(std::string guid, std::int64_t date, std::string key, std::string title, std::string text) {
    LoggedMessage m;
    m.guid = std::move(guid);
    m.date = at(date);
    m.sender_label = "Dan";
    m.sender_handle = "+15550199";
    m.service = "iMessage";
    m.text = std::move(text);
    m.chat_key = std::move(key);
    m.chat_title = std::move(title);
    m.chat_handles = {"+15550199"};
    return m;
}

ChangeLog log_at(std::int64_t older, std::int64_t newer) {
    ChangeLog log;
    // The id is built from the newer time and the kind, so logs that end at different times get
    // different ids.
    log.id = changelog::log_id(at(newer), "messages");
    log.device_key = "iphone:ABC123";
    log.kind = "messages";
    log.older_at = at(older);
    log.newer_at = at(newer);
    return log;
}

TEST(MessagesCompletion, RemovedMessagesReturnWithNotes) {
    Backup b;
    const auto bob = b.db.handle("+15550101");
    const auto chat = b.db.chat("+15550101", {bob});
    b.db.message(chat, {{"guid", "M1"}, {"text", "first"}, {"handle_id", bob}, {"date", t0}});
    const auto m2 = b.db.message(chat, {{"guid", "M2"}, {"text", "second"}, {"date", t0 + 100}});
    b.db.attachment(m2, {{"filename", "~/Library/SMS/Attachments/a.jpg"}});
    model::ChatSummary as_chat;
    as_chat.service = "iMessage";
    as_chat.participants = {{"+15550101", "iMessage", std::nullopt}};
    // The summary repeats the service and participant of the database chat, so that this key
    // matches it. With another key, GONE1 would open a conversation of its own.
    const auto bob_key = changelog::chat_key(as_chat);

    auto first = log_at(t0 + 1000, t0 + 2000);
    // Three cases: GONE1 belongs to a chat of the database, GONE2 to a chat known only from logs,
    // and M1 is still in the database and must not appear twice.
    first.removed = {logged("GONE1", t0 + 50, bob_key, "Bob", "was here"),
                     logged("GONE2", t0 + 60, "Messages|false|15550199", "Dan", "from the first log"),
                     logged("M1", t0, bob_key, "Bob", "still here")};
    first.removed[1].attachments = {"a.jpg"};
    // Both logs report M2, each with a different changed field, so one message has to collect two
    // notes.
    first.changed = {{"M2", at(t0 + 100), "Me", "Bob", "second", {"text"}}};
    auto second = log_at(t0 + 2000, t0 + 3000);
    second.removed = {logged("GONE2", t0 + 60, "Messages|false|15550199", "Dan", "from the second log"),
                      logged("GONE3", t0 + 70, "Messages|true|1,2", "Team", "group")};
    second.changed = {{"M2", at(t0 + 100), "Me", "Bob", "second", {"date"}}};
    b.save(first);
    b.save(second);
    // Four thousand million seconds is more than 126 years, which puts the end of this log past
    // the time of the backup.
    auto later = log_at(t0 + 3000, t0 + 4000'000'000LL);  // of a later pull: not loaded
    later.removed = {logged("FUTURE", t0, bob_key, "Bob", "x")};
    b.save(later);

    auto lib = b.open(false);
    ASSERT_EQ(lib.change_logs().size(), 2u);

    auto chats = lib.chats();
    ASSERT_TRUE(chats) << chats.error().message();
    ASSERT_EQ(chats->size(), 3u);
    const auto& own = (*chats)[0];
    EXPECT_EQ(own.id, chat);
    EXPECT_EQ(own.message_count, 3);  // M1, M2 and GONE1
    EXPECT_EQ(own.first_date, at(t0));
    // Conversations known only from the logs, numbered in order of first occurrence.
    const auto& team = (*chats)[1];
    // GONE2 occurs in the first log and takes number 800,000,000, and Team follows from the
    // second. The list itself is not in number order: the last messages lie 100, 70 and 60 seconds
    // after t0, which puts Team before Dan.
    const auto& dan = (*chats)[2];
    EXPECT_EQ(team.id, 800'000'001);
    EXPECT_EQ(team.title, "Team (no longer in this pull)");
    EXPECT_EQ(dan.id, 800'000'000);
    EXPECT_EQ(dan.title, "Dan (no longer in this pull)");
    EXPECT_EQ(dan.message_count, 1);  // GONE2 is one message, though two logs list it
    EXPECT_EQ(dan.participants, (std::vector<model::Participant>{{"+15550199", "iMessage", std::nullopt}}));
    EXPECT_FALSE(dan.display_name);
    EXPECT_EQ(dan.last_date, at(t0 + 60));

    std::vector<std::int64_t> wanted{chat};
    auto own_messages = lib.messages(wanted);
    ASSERT_TRUE(own_messages) << own_messages.error().message();
    std::vector<std::string> guids;
    for (const auto& m : *own_messages) guids.push_back(m.guid);
    // GONE1 is placed by its date, t0 + 50, between M1 at t0 and M2 at t0 + 100.
    EXPECT_EQ(guids, (std::vector<std::string>{"M1", "GONE1", "M2"}));
    const auto& gone = (*own_messages)[1];
    EXPECT_EQ(gone.chat_id, chat);
    EXPECT_EQ(gone.text, "was here");
    EXPECT_EQ(gone.sender_handle, "+15550199");
    EXPECT_EQ(gone.row_id, 0);
    // The log's newer time tells which copy lacked the message, and its older time tells which
    // copy still had it.
    EXPECT_EQ(gone.history->not_in_newer_copy, (model::CopyRef{"change log", at(t0 + 2000)}));
    EXPECT_EQ(gone.history->logged_from, at(t0 + 1000));
    const auto& changed = (*own_messages)[2];
    EXPECT_EQ(changed.history->copy_notes,
              (std::vector<model::CopyNote>{{"the earlier pull", at(t0 + 1000), {"text"}},
                                            {"the earlier pull", at(t0 + 2000), {"date"}}}));
    ASSERT_EQ(changed.attachments.size(), 1u);
    // The library was opened without attachments, so a file known to the database is left_out,
    // while the one known by name from a log is missing.
    EXPECT_EQ(changed.attachments[0].state, model::AttachmentState::left_out);

    std::vector<std::int64_t> dan_only{800'000'000};
    auto logged_only = lib.messages(dan_only);
    ASSERT_TRUE(logged_only);
    ASSERT_EQ(logged_only->size(), 1u);
    // When two logs list the same guid, the entry of the earlier log is kept.
    EXPECT_EQ((*logged_only)[0].text, "from the first log");
    ASSERT_EQ((*logged_only)[0].attachments.size(), 1u);
    EXPECT_EQ((*logged_only)[0].attachments[0],
              (model::Attachment{"a.jpg", std::nullopt, std::nullopt, 0, false, model::AttachmentState::missing}));

    // Nothing asked, nothing returned; but the chats are read first, and their failure is reported.
    EXPECT_EQ(lib.messages({}), std::vector<model::Message>{});
    ASSERT_TRUE(lib.conn().exec("drop table chat_handle_join"));
    auto failed = lib.messages({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Database error: no such table: chat_handle_join");
}

TEST(MessagesCompletion, WithoutLogsTheReaderOrderStays) {
    tk_test::MessagesEnv env;
    const auto chat = env.db.chat("x", {});
    // This date is in nanoseconds and the next in seconds. As times, t0 + 1 precedes t0 + 5, but
    // as raw numbers the nanosecond value is far larger, so the two orders disagree and the test
    // can tell them apart.
    env.db.message(chat, {{"guid", "late"}, {"text", "b"}, {"date", (t0 + 1) * 1'000'000'000LL}});
    env.db.message(chat, {{"guid", "early"}, {"text", "a"}, {"date", t0 + 5}});
    auto lib = env.open();
    std::vector<std::int64_t> wanted{chat};
    auto list = lib.messages(wanted);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Stored order (by the raw date value), not re-sorted by time.
    EXPECT_EQ((*list)[0].guid, "early");
    EXPECT_EQ((*list)[1].guid, "late");
}

}  // namespace
}  // namespace tk_core::library
