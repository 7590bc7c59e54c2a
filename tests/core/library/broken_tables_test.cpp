// A table that breaks part way through a read fails the read of every kind of source, rather than
// giving the rows before the break as all of them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "address_books.hpp"
#include "call_databases.hpp"
#include "damaged_db.hpp"
#include "fixture_db.hpp"
#include "foundation/backup_files.hpp"
#include "library/library.hpp"
#include "messages_db.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "whatsapp_backup.hpp"

namespace tk_core::library {
namespace {

namespace fs = std::filesystem;

std::string made(const fs::path& p) {
    fs::create_directories(p);
    return p.string();
}

// What fails when the table breaks: opening the source (names read as it opens), or its chat list
// and its messages, or only the chat list (the messages are read without the table).
enum class Fails { open, every_read, chat_list };

struct Built {
    Source source;
    fs::path file;  // the database whose table breaks
};

struct Case {
    const char* name;
    std::function<Built(const fs::path&)> build;
    const char* table;
    Fails fails;
};

fs::path in_backup(const fs::path& backup, std::string_view name) {
    const auto file = backup_file(backup, name);
    fs::create_directories(file.parent_path());
    return file;
}

Built calls(const fs::path& dir) {
    const auto file = dir / "CallHistory.storedata";
    tk_test::generate_call_history(file, 500, 40);
    return {CallHistory{file}, file};
}

// The calls with a Mac address book beside them, which names their numbers.
Built calls_with_mac_book(const fs::path& dir) {
    auto built = calls(dir);
    std::vector<tk_test::Card> cards;
    for (int i = 0; i < 300; ++i)
        cards.push_back({.first = fmt::format("Person {}", i), .phones = {fmt::format("+1555{:07}", i)}});
    built.file = dir / "AddressBook-v22.abcddb";
    tk_test::write_mac_addressbook(built.file, cards);
    return built;
}

Built voicemail(const fs::path& dir) {
    const auto backup = dir / "backup";
    const auto file = in_backup(backup, backup_names::voicemail_db);
    tk_test::make_sqlite(file, std::string(tk_test::voicemail_schema) + R"(
        with recursive n(i) as (select 1 union all select i + 1 from n where i < 600)
        insert into voicemail (ROWID, remote_uid, date, sender, duration)
          select i, i, 1700000000 + i, '+4915100' || (i % 40), 12 from n;
    )");
    return {IphoneVoicemail{backup, std::nullopt}, file};
}

// The voicemail with the phone's address book in the same backup.
Built voicemail_with_phone_book(const fs::path& dir) {
    auto built = voicemail(dir);
    std::vector<tk_test::Card> cards;
    for (int i = 0; i < 300; ++i)
        cards.push_back({.first = fmt::format("Person {}", i), .phones = {fmt::format("+4915100{}", i)}});
    built.file = in_backup(dir / "backup", backup_names::address_book);
    tk_test::write_ios_addressbook(built.file, cards);
    return built;
}

Built whatsapp(const fs::path& dir) {
    const auto file = dir / "ChatStorage.sqlite";
    tk_test::generate_whatsapp_chat_storage(file, 1'000, 300);
    return {WhatsappFile{file}, file};
}

// The story of the WhatsApp fixture in a backup, its call log made long.
Built whatsapp_calls(const fs::path& dir) {
    const auto backup = dir / "backup";
    const auto files = tk_test::write_whatsapp_backup(backup);
    fs::remove(files.call_history);
    tk_test::generate_whatsapp_calls(files.call_history, 500, 40);
    return {WhatsappBackup{backup, std::nullopt}, files.call_history};
}

Built messages(const fs::path& dir) {
    const auto file = dir / "chat.db";
    tk_test::generate_messages_db(file, 1'000, 300);
    return {ChatDbFile{file}, file};
}

// Messages with parts of them deleted and kept for recovery.
Built messages_with_deleted_parts(const fs::path& dir) {
    auto built = messages(dir);
    tk_test::make_sqlite(built.file, R"(
        insert into recoverable_message_part (message_id, part_index, delete_date, part_text)
          select ROWID, 0, 700000000, zeroblob(40) from message;
    )");
    return built;
}

TEST(BrokenTables, AReadThatBreaksPartWayFails) {
    const Case cases[] = {
        {"call records", calls, "ZCALLRECORD", Fails::every_read},
        {"Mac address book", calls_with_mac_book, "ZABCDPHONENUMBER", Fails::open},
        {"voicemail", voicemail, "voicemail", Fails::every_read},
        {"phone address book", voicemail_with_phone_book, "ABMultiValue", Fails::open},
        {"WhatsApp messages", whatsapp, "ZWAMESSAGE", Fails::every_read},
        {"WhatsApp sessions", whatsapp, "ZWACHATSESSION", Fails::every_read},
        {"WhatsApp calls", whatsapp_calls, "ZWACDCALLEVENT", Fails::every_read},
        {"Messages handles", messages, "handle", Fails::every_read},
        {"Messages chats", messages, "chat", Fails::chat_list},
        {"Messages attachments", messages, "attachment", Fails::every_read},
        {"Messages deleted parts", messages_with_deleted_parts, "recoverable_message_part", Fails::every_read},
    };
    const LoadOptions options{.attachments = true, .contacts = true};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tk_test::TempDir dir;
        tk_test::ScopedEnv tmpdir("TMPDIR", made(dir / "tmp"));
        tk_test::ScopedEnv home("TK_TEST_HOME", made(dir / "home"));
        tk_test::ScopedEnv data("XDG_DATA_HOME", made(dir / "data"));
        const auto built = c.build(made(dir / "source"));
        // Whole, the source reads; its chat ids are those asked for once it is broken.
        std::vector<std::int64_t> ids;
        {
            auto whole = Library::open_with(built.source, options);
            ASSERT_TRUE(whole) << whole.error().message();
            const auto chats = whole->chats();
            ASSERT_TRUE(chats) << chats.error().message();
            for (const auto& chat : *chats) ids.push_back(chat.id);
            ASSERT_FALSE(ids.empty());
            ASSERT_TRUE(whole->messages(ids));
        }
        tk_test::break_table_midway(built.file, c.table);

        const auto is_database_error = [](const Error& e) { return e.message().starts_with("Database error: "); };
        auto lib = Library::open_with(built.source, options);
        if (c.fails == Fails::open) {
            ASSERT_FALSE(lib);
            // Told of the file the user chose, as the engine's words name none.
            const fs::path* backup = backup_dir_of(built.source);
            const fs::path chosen = backup ? *backup : Library::db_path(built.source);
            EXPECT_TRUE(lib.error().message().starts_with(chosen.string() + " could not be opened. Database error: "))
                << lib.error().message();
            continue;
        }
        ASSERT_TRUE(lib) << lib.error().message();
        const auto chats = lib->chats();
        ASSERT_FALSE(chats) << chats->size() << " chats listed";
        EXPECT_TRUE(is_database_error(chats.error())) << chats.error().message();
        const auto read = lib->messages(ids);
        if (c.fails == Fails::chat_list) {
            EXPECT_TRUE(read) << read.error().message();
            continue;
        }
        ASSERT_FALSE(read) << read->size() << " messages read";
        EXPECT_TRUE(is_database_error(read.error())) << read.error().message();
    }
}

}  // namespace
}  // namespace tk_core::library
