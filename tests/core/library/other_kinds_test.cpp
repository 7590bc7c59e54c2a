// Opening WhatsApp sources with their companion databases, and the reading operations of the
// libraries that are not Messages databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "call_databases.hpp"
#include "fixture_db.hpp"
#include "library/library.hpp"
#include "foundation/snapshot_files.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "whatsapp/chats.hpp"
#include "whatsapp_backup.hpp"

namespace tk_core::library {
namespace {

namespace fs = std::filesystem;
using Ids = std::unordered_set<std::string>;

// Creates the directory as well as naming it, so the fixture can do both inside a member
// initialiser. A directory that already exists is not an error.
std::string made(const fs::path& p) {
    fs::create_directories(p);
    return p.string();
}

// Gives each test its own temporary tree and points TMPDIR, TK_TEST_HOME and XDG_DATA_HOME into
// it. The order of the members matters: `dir` comes first because the three variables are built
// from its path, and since members are destroyed in reverse, the variables go before the directory
// does.
struct OtherKinds : ::testing::Test {
    tk_test::TempDir dir;
    tk_test::ScopedEnv tmpdir{"TMPDIR", made(dir / "tmp")};
    tk_test::ScopedEnv home{"TK_TEST_HOME", made(dir / "home")};
    tk_test::ScopedEnv data{"XDG_DATA_HOME", made(dir / "data")};

    // Returns a value, so gtest's ASSERT macros, which need a void function, can't be used here. A
    // failed open leaves no library to hand back: the message is recorded first, then the whole
    // test program aborts.
    static Library open(Source source, bool contacts = true) {
        auto lib = Library::open_with(std::move(source), {.attachments = true, .contacts = contacts});
        if (!lib) {
            ADD_FAILURE() << lib.error().message();
            std::abort();
        }
        return std::move(*lib);
    }

    // Keeps the order of `file_hashes()`, so comparing the result checks the order of the files as
    // well as their names.
    static std::vector<std::string> labels(const Library& lib) {
        std::vector<std::string> out;
        for (const auto& h : lib.file_hashes()) out.push_back(h.file);
        return out;
    }

    // Keeps the order in which the library lists its chats. A failed read is recorded as a test
    // failure and gives an empty list, so the caller can carry on.
    static std::vector<std::int64_t> chat_ids(const Library& lib) {
        std::vector<std::int64_t> out;
        auto chats = lib.read_chats();
        EXPECT_TRUE(chats) << chats.error().message();
        for (const auto& c : chats.value_or(std::vector<model::ChatSummary>{})) out.push_back(c.id);
        return out;
    }
};

TEST_F(OtherKinds, WhatsAppBackupBringsItsCompanionsAndReadsThroughThem) {
    const auto backup = dir / "backup";
    const auto files = tk_test::write_whatsapp_backup(backup);
    auto lib = open(WhatsappBackup{backup, std::nullopt});

    EXPECT_EQ(labels(lib), (std::vector<std::string>{
                               "ChatStorage.sqlite (7c7fba66680ef796b916b067077cc246adacf01d)",
                               "ContactsV2.sqlite (b8548dc30aa1030df0ce18ef08b882cf7ab5212f)",
                               "LID.sqlite (e794f6ffcc3c222535f47684a63d5178da3c4500)",
                               "CallHistory.sqlite (1b432994e958845fffe8e2f190f26d1511534088)",
                           }));
    // Must stand in the same order as the labels above, because the loop pairs the two lists by
    // index.
    const fs::path originals[] = {files.chat_storage, files.contacts_v2, files.lid, files.call_history};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lib.file_hashes()[i].sha256, hashing::sha256_path(originals[i])->sha256) << i;
        EXPECT_EQ(lib.file_hashes()[i].bytes, fs::file_size(originals[i])) << i;
    }
    // The main database is called `chat.db` in the snapshot although its label says
    // ChatStorage.sqlite; the companions keep their own names.
    for (const char* name : {"chat.db", "ContactsV2.sqlite", "LID.sqlite", "CallHistory.sqlite"}) {
        EXPECT_TRUE(fs::is_regular_file(lib.snapshot_dir() / name)) << name;
    }
    ASSERT_TRUE(lib.whatsapp());
    EXPECT_EQ(lib.whatsapp()->contact_names.at(std::string(tk_test::wa_anna)), "Anna WA");
    EXPECT_EQ(lib.whatsapp()->lid_names.at("111222@lid"), "Lid Lena");
    ASSERT_NE(lib.whatsapp_calls(), nullptr);

    // The four questions, answered by the WhatsApp readers with the call log.
    EXPECT_EQ(chat_ids(lib), (std::vector<std::int64_t>{900'000'001, 6, 5, 3, 2, 1, 900'000'000}));
    const std::vector<std::int64_t> chat{1};
    auto messages = lib.read_messages(chat);
    ASSERT_TRUE(messages) << messages.error().message();
    // Stops the test here if the count differs, since the lines below index into the messages
    // without a check.
    ASSERT_EQ(messages->size(), 10u);
    // A call from the call log sits among the messages of the chat and takes index 2. That moves
    // the photos to 3 and 5; in the container test, which has no call log, they are at 2 and 4.
    EXPECT_EQ((*messages)[2].guid, "wa-call:CALL-ANNA");
    EXPECT_EQ((*messages)[3].attachments.at(0).state, model::AttachmentState::present);
    EXPECT_EQ((*messages)[5].attachments.at(0).name, "Photo (not saved on the phone)");
    EXPECT_EQ(lib.total_messages(), 15u);
    auto ids = lib.all_ids().value();
    EXPECT_EQ(ids.size(), 14u);
    EXPECT_TRUE(ids.contains("wa:STANZA0001"));
    EXPECT_FALSE(ids.contains("wa:"));
    // The ids cover messages only: the call read above as `wa-call:CALL-ANNA` would break this
    // prefix rule. So would a bare `wa:`, which is what a message with an empty id would give.
    EXPECT_TRUE(std::ranges::all_of(ids, [](const std::string& id) { return id.starts_with("wa:STANZA"); }));
    EXPECT_TRUE(lib.read_stored({}).value().empty());
}

TEST_F(OtherKinds, WhatsAppBackupWithoutCallLogOrContacts) {
    const auto backup = dir / "backup";
    tk_test::write_whatsapp_backup(backup, false);
    auto lib = open(WhatsappBackup{backup, std::nullopt}, false);
    EXPECT_EQ(lib.file_hashes().size(), 3u);
    EXPECT_EQ(lib.whatsapp_calls(), nullptr);
    EXPECT_TRUE(lib.contacts().empty());
    ASSERT_TRUE(lib.whatsapp());
    // Turning contacts off empties `contacts()`, but the names from WhatsApp's own database are
    // still read.
    EXPECT_FALSE(lib.whatsapp()->contact_names.empty());
    // With the call log the same list also holds 900'000'001, 6 and 900'000'000, so those three
    // chats depend on it.
    EXPECT_EQ(chat_ids(lib), (std::vector<std::int64_t>{5, 3, 2, 1}));
}

TEST_F(OtherKinds, WhatsAppFileTakesTheCompanionsBesideItAndLooksForMediaThere) {
    const auto folder = dir / "container";
    const auto files = tk_test::write_whatsapp_container(folder);
    // A call log beside a chosen file is not WhatsApp's way of keeping one: it is not taken.
    tk_test::make_sqlite(folder / "CallHistory.sqlite", tk_test::whatsapp_calls_schema);
    // ContactsV2 with a write-ahead file that holds a name not yet in the main file.
    auto writer = std::move(*sqlite::Connection::open(files.contacts_v2, {.mode = sqlite::Mode::read_write}));
    // Automatic checkpoints are off so that the new row stays in the write-ahead file. `writer`
    // also has to stay open while the library is opened: closing the last connection would
    // normally fold the row into the main file and delete the -wal file.
    ASSERT_TRUE(writer.exec("pragma journal_mode = wal; pragma wal_autocheckpoint = 0; "
                            "insert into ZWAADDRESSBOOKCONTACT values (2, '4915100000004@s.whatsapp.net', null, 'Dora WA')"));
    ASSERT_TRUE(fs::exists(folder / "ContactsV2.sqlite-shm"));

    auto lib = open(WhatsappFile{files.chat_storage});
    // The write-ahead file is listed straight after its database. The -shm file, shown above to
    // exist, is not listed, and neither is the call log.
    EXPECT_EQ(labels(lib), (std::vector<std::string>{"ChatStorage.sqlite", "ContactsV2.sqlite", "ContactsV2.sqlite-wal",
                                                     "LID.sqlite"}));
    // The name only in the write-ahead file was read from the copies (which the engine has since
    // folded into the main copy).
    EXPECT_EQ(lib.whatsapp()->contact_names.at(std::string(tk_test::wa_dora)), "Dora WA");
    EXPECT_FALSE(fs::exists(lib.snapshot_dir() / "CallHistory.sqlite"));
    EXPECT_EQ(lib.whatsapp_calls(), nullptr);

    const std::vector<std::int64_t> chat{1};
    auto messages = lib.read_messages(chat);
    ASSERT_TRUE(messages);
    EXPECT_EQ((*messages)[2].attachments.at(0).state, model::AttachmentState::present);
    // The path leads to the photo in the source folder, not to a copy in the snapshot.
    EXPECT_EQ((*messages)[2].attachments.at(0).path, (folder / "Message" / tk_test::wa_photo).string());
    EXPECT_EQ((*messages)[4].attachments.at(0).name, "Photo (not saved in this copy)");

    // Without attachments asked for, media are left out.
    auto plain = Library::open_with(WhatsappFile{files.chat_storage}, {.attachments = false, .contacts = false});
    ASSERT_TRUE(plain);
    auto left_out = plain->read_messages(chat);
    // This is the same photo that was `present` above, so the state follows from the option and
    // not from a missing file.
    EXPECT_EQ((*left_out)[2].attachments.at(0).state, model::AttachmentState::left_out);
    EXPECT_EQ((*left_out)[2].attachments.at(0).path, std::nullopt);
}

TEST_F(OtherKinds, CallHistoryAndVoicemailLibraries) {
    const auto calls_file = dir / "calls" / "CallHistory.storedata";
    fs::create_directories(calls_file.parent_path());
    // The three rows cover a normal id, an empty one and a null one. Calls 1 and 2 share an
    // address, so three calls make two chats.
    tk_test::make_sqlite(calls_file, std::string(tk_test::call_history_schema) + R"(
        insert into ZCALLRECORD (Z_PK, ZUNIQUE_ID, ZDATE, ZDURATION, ZADDRESS) values
          (1, 'U1', 700000000, 10, '+4915100000001'), (2, '', 700000100, 5, '+4915100000001'),
          (3, null, 700000200, 0, '+4915100000002');
    )");
    auto calls = open(CallHistory{calls_file});
    EXPECT_FALSE(calls.whatsapp());
    EXPECT_EQ(chat_ids(calls).size(), 2u);
    const std::vector<std::int64_t> both{1, 2};
    EXPECT_EQ(calls.read_messages(both).value().size(), 3u);
    EXPECT_EQ(calls.total_messages(), 3u);
    // The empty id is kept; a call without one has none.
    EXPECT_EQ(calls.all_ids().value(), (Ids{"call:U1", "call:"}));

    // The same call history inside a backup.
    const auto backup = dir / "backup";
    // A backup keeps each file in a folder named after the first two characters of its file name,
    // here `5a`.
    const auto backup_calls = backup / "5a" / "5a4935c78a5255723f707230a451d79c540d2741";
    fs::create_directories(backup_calls.parent_path());
    fs::copy_file(calls_file, backup_calls);
    auto phone_calls = open(IphoneCalls{backup, std::nullopt});
    // ZDATE counts seconds from the start of 2001, so call 1 is at 978307200 + 700000000 =
    // 1678307200 in Unix time.
    EXPECT_EQ(phone_calls.first_call_at(), time::UtcTime::from_unix(time::apple_epoch_unix + 700'000'000));
    EXPECT_EQ(chat_ids(phone_calls), chat_ids(calls));
    EXPECT_EQ(phone_calls.all_ids().value(), calls.all_ids().value());

    const auto voicemail_db = backup / "99" / "992df473bbb9e132f4b3b6e4d33f72171e97bc7a";
    fs::create_directories(voicemail_db.parent_path());
    tk_test::make_sqlite(voicemail_db, std::string(tk_test::voicemail_schema) + R"(
        insert into voicemail (ROWID, remote_uid, date, sender, duration) values
          (1, 11, 1700000000, '+4915100000001', 12), (2, 12, 1700000100, '+4915100000002', 3);
    )");
    auto voicemail = open(IphoneVoicemail{backup, std::nullopt});
    EXPECT_EQ(chat_ids(voicemail).size(), 2u);
    EXPECT_EQ(voicemail.read_messages(both).value().size(), 2u);
    EXPECT_EQ(voicemail.total_messages(), 2u);
    // Voicemails give no ids at all, although both rows have a `remote_uid` and are counted as
    // messages.
    EXPECT_TRUE(voicemail.all_ids().value().empty());
}

}  // namespace
}  // namespace tk_core::library
