/*
 * Builds message databases for tests in two ways. MessagesDb creates a file from a schema, keeps a
 * connection open and adds rows one at a time through a shared insert, whose returned row ids the
 * caller passes on to link handles, chats, messages and attachments. The generator fills a large
 * database with prepared statements inside one transaction, deriving every row from its number so
 * that equal arguments give equal rows. Failures surface as exceptions in both.
 */
#include "messages_db.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>

#include "common/plist.hpp"
#include "fixture_db.hpp"
#include "must.hpp"
#include "decoders/typedstream.hpp"

namespace tk_test {

// Most columns have no declared type, so SQLite keeps a value in the type it was bound as, be it
// text, number or blob. The tables are created without "if not exists", so running this on a file
// that already has them fails.
const std::string_view messages_schema = R"(
create table handle (ROWID integer primary key autoincrement, id, service);
create table chat (ROWID integer primary key autoincrement, guid, chat_identifier, display_name, style, service_name);
create table chat_handle_join (chat_id, handle_id);
create table chat_message_join (chat_id, message_id, message_date default 0, primary key (chat_id, message_id));
create index chat_message_join_idx_message_id on chat_message_join (message_id);
create table message_attachment_join (message_id, attachment_id, unique (message_id, attachment_id));
create index message_attachment_join_idx_message_id on message_attachment_join (message_id);
create table message (ROWID integer primary key autoincrement, guid, text, attributedBody, handle_id default 0,
  is_from_me default 0, service, date default 0, associated_message_guid, associated_message_type default 0,
  associated_message_emoji, thread_originator_guid, date_edited default 0, date_retracted default 0,
  item_type default 0, group_action_type default 0, group_title, balloon_bundle_id, other_handle default 0,
  message_summary_info, date_recovered default 0, part_count default 0);
create table attachment (ROWID integer primary key autoincrement, guid, filename, transfer_name, mime_type,
  total_bytes default 0, is_sticker default 0, hide_attachment default 0);
create table chat_recoverable_message_join (chat_id, message_id, delete_date);
create table recoverable_message_part (message_id, part_index, delete_date, part_text);
)";

// Leaves out message_date, the recoverable tables and the message columns for reactions, replies
// and edits. An insert that names one of those columns fails when it is prepared.
const std::string_view messages_schema_old = R"(
create table handle (ROWID integer primary key autoincrement, id, service);
create table chat (ROWID integer primary key autoincrement, guid, chat_identifier, display_name, style, service_name);
create table chat_handle_join (chat_id, handle_id);
create table chat_message_join (chat_id, message_id, primary key (chat_id, message_id));
create table message_attachment_join (message_id, attachment_id);
create table message (ROWID integer primary key autoincrement, guid, text, attributedBody, handle_id default 0,
  is_from_me default 0, service, date default 0);
create table attachment (ROWID integer primary key autoincrement, filename, transfer_name, mime_type, total_bytes);
)";

namespace {

using tk_core::sqlite::Connection;
using tk_core::sqlite::Statement;

// The schema runs on a separate connection that is closed again before this one opens the file.
Connection open_created(const std::filesystem::path& file, std::string_view schema) {
    make_sqlite(file, schema);
    auto db = Connection::open(file, {.mode = tk_core::sqlite::Mode::read_write});
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
}

// Indexes start at 1, as SQLite numbers its parameters. Blobs need their own call because the
// stored type, text or blob, follows from how the value was bound.
void bind(Statement& st, int index, const SqlValue& value) {
    std::expected<void, tk_core::sqlite::Error> r;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) r = st.bind(index, std::nullopt);
            else if constexpr (std::is_same_v<T, Blob>) r = st.bind_blob(index, v.bytes);
            else r = st.bind(index, v);
        },
        value.v);
    if (!r) throw std::runtime_error(r.error().message());
}

// Null means the column is not in the row. A column that is present with a null value still gives
// a pointer, which is how a caller can override a default with null. The pointer is valid only as
// long as the row is.
const SqlValue* find(const Row& row, std::string_view column) {
    for (const auto& [name, value] : row)
        if (name == column) return &value;
    return nullptr;
}

}  // namespace

// The database is opened from file_ because the parameter has been moved from by then, so file_
// must stay declared before db_ in the class.
MessagesDb::MessagesDb(std::filesystem::path file, std::string_view schema)
    : file_(std::move(file)), db_(open_created(file_, schema)) {
    // Rows are written one statement at a time; a fixture needs no sync to disk.
    exec("pragma synchronous = off");
    // Looked up once, so a later change to the table through exec goes unnoticed. A failed lookup
    // counts as no such column.
    const auto columns = db_.columns("chat_message_join");
    has_message_date_ = columns && std::ranges::find(*columns, "message_date") != columns->end();
}

void MessagesDb::exec(std::string_view sql) {
    if (auto r = db_.exec(sql); !r) throw std::runtime_error(r.error().message());
}

// Table and column names go into the SQL text, since SQLite cannot bind them, while values are
// bound. A handle row with id and service becomes "insert into handle (id, service) values (?1,
// ?2)".
std::int64_t MessagesDb::insert(std::string_view table, const Row& row) {
    std::vector<std::string_view> names;
    std::vector<std::string> marks;
    for (std::size_t i = 0; i < row.size(); ++i) {
        names.push_back(row[i].first);
        marks.push_back(fmt::format("?{}", i + 1));
    }
    // An empty column list is not valid SQL, so an empty row needs the "default values" form.
    const auto sql = row.empty() ? fmt::format("insert into {} default values", table)
                                 : fmt::format("insert into {} ({}) values ({})", table, fmt::join(names, ", "),
                                               fmt::join(marks, ", "));
    auto st = db_.prepare(sql);
    if (!st) throw std::runtime_error(fmt::format("{}: {}", sql, st.error().message()));
    for (std::size_t i = 0; i < row.size(); ++i) bind(*st, static_cast<int>(i + 1), row[i].second);
    // The insert runs here, so a broken constraint such as a duplicate key shows up at this step.
    if (st->step() != tk_core::sqlite::Step::done) throw std::runtime_error(fmt::format("{}: {}", sql, st->error().message()));
    return db_.last_insert_rowid();
}

std::int64_t MessagesDb::handle(std::string id, SqlValue service) {
    return insert("handle", {{"id", std::move(id)}, {"service", std::move(service)}});
}

std::int64_t MessagesDb::chat(SqlValue identifier, const std::vector<std::int64_t>& members, Row extra) {
    Row row{{"chat_identifier", std::move(identifier)}};
    // Defaults are added only where extra does not name the column, so that no column is listed
    // twice. For the same reason extra must not hold chat_identifier, which is always set above.
    if (!find(extra, "style")) row.emplace_back("style", 45);
    if (!find(extra, "service_name")) row.emplace_back("service_name", "iMessage");
    for (auto& e : extra) row.push_back(std::move(e));
    const auto id = insert("chat", row);
    for (auto h : members) insert("chat_handle_join", {{"chat_id", id}, {"handle_id", h}});
    return id;
}

std::int64_t MessagesDb::message(std::int64_t chat, const Row& row) {
    const auto id = insert("message", row);
    Row link{{"chat_id", chat}, {"message_id", id}};
    // The join table repeats the message's date, and the two must agree. A row without a date gets
    // 0, the same value the message table falls back to.
    if (has_message_date_) {
        const SqlValue* date = find(row, "date");
        link.emplace_back("message_date", date ? *date : SqlValue(0));
    }
    insert("chat_message_join", link);
    return id;
}

void MessagesDb::recently_deleted(std::int64_t chat, std::int64_t message, SqlValue delete_date) {
    // Only the recoverable link is added; the chat link that message() made stays in place.
    insert("chat_recoverable_message_join", {{"chat_id", chat}, {"message_id", message}, {"delete_date", std::move(delete_date)}});
}

std::int64_t MessagesDb::attachment(std::int64_t message, const Row& row) {
    // The attachment goes in first because the link needs its row id.
    const auto id = insert("attachment", row);
    insert("message_attachment_join", {{"message_id", message}, {"attachment_id", id}});
    return id;
}

namespace {

// A summary that records one earlier version of part 0, edited `seconds` after the message.
std::string edit_summary(std::int64_t date, const std::string& earlier) {
    using namespace tk_core::plist;
    Dict version;
    // This date is in whole seconds, unlike the message row's nanoseconds; the 60 matches the
    // 60'000'000'000 the generator adds for date_edited.
    version.set("d", Value(std::int64_t{date + 60}));
    version.set("t", Value(Data{tk_core::typedstream::encode_for_tests(earlier)}));
    // Versions are grouped by message part: the part number as text is the key, and an array of
    // versions is the value.
    Dict ec;
    ec.set("0", Value(Array{Value(std::move(version))}));
    Dict root;
    root.set("ec", Value(std::move(ec)));
    root.set("ep", Value(Array{Value(std::int64_t{0})}));
    root.set("otr", Value(Array{Value(std::int64_t{0})}));
    return write_binary(Value(std::move(root))).value();
}

}  // namespace

// Which features a message gets follows from remainders of its number: 1000 messages give 50
// reactions and 40 attachments. There must be at least one chat when there are messages, because
// the chat count is a divisor below.
GeneratedMessages generate_messages_db(const std::filesystem::path& file, std::int64_t messages, int chats) {
    MessagesDb fixture(file);
    auto& db = fixture.db();
    fixture.exec("pragma journal_mode = off; pragma synchronous = off; begin");
    auto prepare = [&](std::string_view sql) {
        auto st = db.prepare(sql);
        if (!st) throw std::runtime_error(st.error().message());
        return std::move(*st);
    };
    // The reset is what lets the same statement be bound and run again for the next row.
    auto run = [](Statement& st) {
        if (st.step() != tk_core::sqlite::Step::done) throw std::runtime_error(st.error().message());
        st.reset();
    };
    GeneratedMessages out;
    auto handle = prepare("insert into handle (ROWID, id, service) values (?1, ?2, 'iMessage')");
    auto chat = prepare("insert into chat (ROWID, guid, chat_identifier, display_name, style, service_name) values (?1, ?2, ?3, ?4, ?5, ?6)");
    auto member = prepare("insert into chat_handle_join values (?1, ?2)");
    for (int c = 1; c <= chats; ++c) {
        const auto number = fmt::format("+4915100{:06}", c);
        must(handle.bind_all(std::int64_t{c}, number));
        run(handle);
        // Every tenth chat is a group. Its second member is handle c - 1, which the previous round
        // has already inserted.
        const bool group = c % 10 == 0;
        must(chat.bind_all(std::int64_t{c}, fmt::format("iMessage;-;{}", number),
                      group ? fmt::format("chat{}", c) : number,
                      group ? std::optional<std::string>(fmt::format("Group {}", c)) : std::nullopt,
                      std::int64_t{group ? 43 : 45}, std::string(c % 7 == 0 ? "SMS" : "iMessage")));
        run(chat);
        must(member.bind_all(std::int64_t{c}, std::int64_t{c}));
        run(member);
        if (group) {
            must(member.bind_all(std::int64_t{c}, std::int64_t{c - 1}));
            run(member);
        }
        out.chat_ids.push_back(c);
    }
    // Every message carries a part count of 1, as stored messages do.
    auto message = prepare(
        "insert into message (ROWID, guid, text, attributedBody, handle_id, is_from_me, service, date, "
        "associated_message_guid, associated_message_type, thread_originator_guid, date_edited, "
        "message_summary_info, item_type, group_title, part_count) "
        "values (?1, ?2, ?3, ?4, ?5, ?6, 'iMessage', ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 1)");
    auto link = prepare("insert into chat_message_join values (?1, ?2, ?3)");
    auto attachment = prepare(
        "insert into attachment (ROWID, guid, filename, transfer_name, mime_type, total_bytes) values (?1, ?2, ?3, ?4, 'image/jpeg', ?5)");
    auto attachment_link = prepare("insert into message_attachment_join values (?1, ?1)");
    for (std::int64_t m = 1; m <= messages; ++m) {
        // Spreads neighbouring messages over the chats: with 10 chats, message 1 lands in chat 10
        // and message 2 in chat 9.
        const std::int64_t c = (m * 7919) % chats + 1;
        // Nanoseconds, 30 seconds apart, so dates rise with the row id.
        const std::int64_t date = 600'000'000'000'000'000 + m * 30'000'000'000;
        const bool from_me = m % 3 == 0;
        const auto guid = fmt::format("{:08X}-0000-4000-8000-{:012X}", c, m);
        const auto text = fmt::format("Message {} in chat {}: see you at {} o'clock, bring the {}", m, c, m % 24,
                                      m % 2 ? "book" : "keys");
        std::optional<std::string> plain, body, target, reply, summary, title;
        std::int64_t type = 0, edited = 0, item_type = 0;
        if (m % 20 == 7 && m > 1) {
            // A tapback on the previous message of the same numbering.
            target = fmt::format("p:0/{:08X}-0000-4000-8000-{:012X}", ((m - 1) * 7919) % chats + 1, m - 1);
            type = 2000 + m % 6;
            plain = "Loved a message";
            ++out.reactions;
        } else if (m % 500 == 11) {
            item_type = 2;
            title = fmt::format("Renamed {}", m);
        } else {
            // Numbers ending in 0 to 5 keep their text only in the encoded body and leave the text
            // column null; the others do the reverse. Edited messages end in 3, so they have a
            // body.
            if (m % 10 < 6) body = tk_core::typedstream::encode_for_tests(text);
            else plain = text;
            if (m % 50 == 3) {
                edited = date + 60'000'000'000;
                summary = edit_summary(date / 1'000'000'000, "An earlier text");
            }
            if (m % 40 == 9) reply = fmt::format("{:08X}-0000-4000-8000-{:012X}", c, m - 1);
        }
        // Parameters 4 and 12 are set to null on each row and replaced by blobs only where there
        // is one. SQLite keeps bindings across a reset, so without the nulls an earlier row's blob
        // could carry over.
        must(message.bind_all(m, guid, plain, std::nullopt, from_me ? std::int64_t{0} : c, std::int64_t{from_me}, date,
                         target, type, reply, edited, std::nullopt, item_type, title));
        if (body) must(message.bind_blob(4, *body));
        if (summary) must(message.bind_blob(12, *summary));
        run(message);
        must(link.bind_all(c, m, date));
        run(link);
        // These numbers never meet the reaction or rename cases, so attachments land on ordinary
        // messages only. The attachment reuses the message's number as its row id, which is why
        // the link statement binds one value for both columns.
        if (m % 25 == 4) {
            const auto name = fmt::format("IMG_{:06}.jpeg", m);
            // The first folder is hexadecimal and the second decimal: message 29 goes under 1d/13.
            must(attachment.bind_all(m, fmt::format("AT-{:012X}", m),
                                fmt::format("~/Library/Messages/Attachments/{:02x}/{:02}/AT-{:012X}/{}", m % 256, m % 16, m, name),
                                name, std::int64_t{100'000 + m % 1000}));
            run(attachment);
            must(attachment_link.bind_all(m));
            run(attachment_link);
            ++out.attachments;
        }
    }
    out.messages = messages;
    fixture.exec("commit");
    return out;
}

}  // namespace tk_test
