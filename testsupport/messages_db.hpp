#pragma once
// Messages database fixtures (chat.db / sms.db) with the tables and columns the readers use, a
// small builder that inserts rows by column name, and the generator of a large database for
// benchmarks.
//
//   tk_test::MessagesDb db(dir / "chat.db");
//   auto h = db.handle("+15550100");
//   auto chat = db.chat("+15550100", {h});
//   db.message(chat, {{"guid", "A"}, {"text", "hi"}, {"handle_id", h}, {"date", 700'000'000}});
//   db.message(chat, {{"guid", "B"}, {"attributedBody", tk_test::Blob{encode_for_tests("hey")}}});
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/sqlite.hpp"

namespace tk_test {

// Every table and column the Messages readers use. Columns are declared without types (apart
// from the row ids) so that tests can store values the readers must skip.
extern const std::string_view messages_schema;
// An older Messages database (2015): no optional message columns, no message_date in
// chat_message_join, no Recently Deleted tables, and an attachment table without is_sticker,
// hide_attachment and guid.
extern const std::string_view messages_schema_old;

struct Blob {
    std::string bytes;
};

// One value of a row: NULL, integer, real, text or blob.
struct SqlValue {
    std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob> v;
    SqlValue(std::nullptr_t) : v(nullptr) {}
    SqlValue(int i) : v(std::int64_t{i}) {}
    SqlValue(long i) : v(std::int64_t{i}) {}
    SqlValue(long long i) : v(std::int64_t{i}) {}
    SqlValue(double d) : v(d) {}
    SqlValue(const char* s) : v(std::string(s)) {}
    SqlValue(std::string s) : v(std::move(s)) {}
    SqlValue(std::string_view s) : v(std::string(s)) {}
    SqlValue(Blob b) : v(std::move(b)) {}
};

// Column name and value, inserted in this order.
using Row = std::vector<std::pair<std::string, SqlValue>>;

class MessagesDb {
public:
    // Creates the database with the schema; rows are written as they are added.
    explicit MessagesDb(std::filesystem::path file, std::string_view schema = messages_schema);

    const std::filesystem::path& file() const { return file_; }
    tk_core::sqlite::Connection& db() { return db_; }

    // Inserts one row and returns its row id; throws on any SQL error.
    std::int64_t insert(std::string_view table, const Row& row);
    void exec(std::string_view sql);

    std::int64_t handle(std::string id, SqlValue service = "iMessage");
    // A chat (style 45, service "iMessage" unless `extra` says otherwise) with member rows.
    std::int64_t chat(SqlValue identifier, const std::vector<std::int64_t>& members, Row extra = {});
    // A message row linked to the chat through chat_message_join (message_date = its "date",
    // where the table has that column).
    std::int64_t message(std::int64_t chat, const Row& row);
    // A link of an existing message in chat_recoverable_message_join.
    void recently_deleted(std::int64_t chat, std::int64_t message, SqlValue delete_date);
    // An attachment row joined to the message.
    std::int64_t attachment(std::int64_t message, const Row& row);

private:
    std::filesystem::path file_;
    tk_core::sqlite::Connection db_;
    bool has_message_date_ = true;
};

// What the generator wrote.
struct GeneratedMessages {
    std::int64_t messages = 0;     // message rows, reactions included
    std::int64_t reactions = 0;
    std::int64_t attachments = 0;
    std::vector<std::int64_t> chat_ids;
};

// A chat.db of `messages` rows over `chats` chats and `chats` handles: 60 % of the texts only in
// attributed bodies, one row in 20 a tapback, one in 25 with an attachment, one in 50 edited
// (with a summary), replies and group events. Indexed like the real database.
GeneratedMessages generate_messages_db(const std::filesystem::path& file, std::int64_t messages, int chats);

}  // namespace tk_test
