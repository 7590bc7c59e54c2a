/*
 * Builds the select for messages in either shape and turns each result row into a MessageRow. The
 * statement builders and the row readers agree only by column number: 0 to 8 are alike in both
 * shapes and go through read_own, and the rest differ, so a column moved in a select must move in
 * its reader too. The linked reader follows the pointer columns into LinkedRows and repeats by
 * hand what the joins do, including which messages are dropped. compare orders the rows' date
 * keys.
 */
#include "whatsapp/message_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tk_core::whatsapp {

namespace {

// For ids "3,7" and a range this gives "m.ZCHATSESSION in (3,7) and m.Z_PK between ?1 and ?2";
// with neither it is "1", which keeps each row. A ranged statement needs both parameters bound
// before it is stepped.
std::string where(const std::optional<std::string>& ids, bool ranged) {
    return fmt::format("{}{}", ids ? fmt::format("m.ZCHATSESSION in ({})", *ids) : std::string("1"),
                       ranged ? " and m.Z_PK between ?1 and ?2" : "");
}

std::string joined_statement(const StorageTables& t, const std::optional<std::string>& ids, bool scan, bool ranged) {
    const auto& m = t.messages;
    const bool members = t.has_members(), media = t.has_media(), infos = t.has_infos();
    const auto of = [](bool joined, const schema::Table& table, std::string_view alias, std::string_view column) {
        return joined ? table.column(alias, column) : std::string("NULL");
    };
    // Left joins keep a message that points at no member, media item or info, with NULL in those
    // columns.
    std::string joins;
    if (members) joins += " left join ZWAGROUPMEMBER gm on gm.Z_PK = m.ZGROUPMEMBER";
    if (media) joins += " left join ZWAMEDIAITEM mi on mi.Z_PK = m.ZMEDIAITEM";
    if (infos) joins += " left join ZWAMESSAGEINFO inf on inf.Z_PK = m.ZMESSAGEINFO";
    // When scanning, the text becomes "m not indexed cross join": SQLite then uses no index on the
    // messages and keeps them as the outer loop, so the table is passed over once. The join to the
    // session is an inner one, which drops messages without a session.
    return fmt::format(
        "select m.Z_PK, {}, {}, {}, {}, m.ZMESSAGEDATE, m.ZCHATSESSION, {}, {}, {}, {},\n"
        "                {}, {}, {}, {}, {}, {}, {}, {}\n"
        "         from ZWAMESSAGE m{} join ZWACHATSESSION c on c.Z_PK = m.ZCHATSESSION{}\n"
        "         where {}",
        m.column("m", "ZSTANZAID"), m.column("m", "ZTEXT"), m.column("m", "ZISFROMME"), m.column("m", "ZMESSAGETYPE"),
        m.column("m", "ZFROMJID"), m.column("m", "ZPUSHNAME"), of(members, t.members, "gm", "ZMEMBERJID"),
        of(members, t.members, "gm", "ZCONTACTNAME"), media ? "mi.Z_PK" : "NULL",
        of(media, t.media, "mi", "ZMEDIALOCALPATH"), of(media, t.media, "mi", "ZTITLE"),
        of(media, t.media, "mi", "ZFILESIZE"), t.sessions.column("c", "ZCONTACTJID"),
        t.sessions.column("c", "ZSESSIONTYPE"), of(media, t.media, "mi", "ZMETADATA"),
        of(infos, t.infos, "inf", "ZRECEIPTINFO"), scan ? " not indexed cross" : "", joins, where(ids, ranged));
}

// The message table's own columns, and the ids it points by (NULL for a table left out).
std::string linked_statement(const StorageTables& t, const std::optional<std::string>& ids, bool ranged) {
    // Columns 9, 10 and 11 are the raw pointers to member, media item and info, in the order in
    // which read_linked_row follows them.
    const auto& m = t.messages;
    return fmt::format(
        "select m.Z_PK, {}, {}, {}, {}, m.ZMESSAGEDATE, m.ZCHATSESSION, {}, {}, {}, {}, {}\n"
        "         from ZWAMESSAGE m not indexed\n"
        "         where {}",
        m.column("m", "ZSTANZAID"), m.column("m", "ZTEXT"), m.column("m", "ZISFROMME"), m.column("m", "ZMESSAGETYPE"),
        m.column("m", "ZFROMJID"), m.column("m", "ZPUSHNAME"), t.has_members() ? "m.ZGROUPMEMBER" : "NULL",
        t.has_media() ? "m.ZMEDIAITEM" : "NULL", t.has_infos() ? "m.ZMESSAGEINFO" : "NULL", where(ids, ranged));
}

DateKey date_key(sqlite::Type type, std::int64_t integer, double real) {
    if (type == sqlite::Type::integer) return {DateKey::Kind::integer, integer, real};
    if (type == sqlite::Type::real) return {DateKey::Kind::real, 0, real};
    return {};
}

// Columns 0 to 8, the message table's own, alike in both statements; false when one does not
// read as its kind.
bool read_own(const sqlite::Statement& row, MessageRow& out) {
    auto id = row.integer(0);
    auto stanza = row.opt_utf8_view(1);
    auto text = row.opt_utf8_view(2);
    auto from_me = row.opt_integer(3);
    auto type = row.opt_integer(4);
    // The stored type goes into the date key so that an integer date is compared as an integer: a
    // double cannot hold them all beyond 2^53, and 9007199254740993 would become 9007199254740992.
    const auto date_type = row.type(5);
    auto date = row.opt_real(5);
    auto chat = row.integer(6);
    auto from_jid = row.opt_utf8_view(7);
    auto push = row.opt_utf8_view(8);
    // The row id and the chat must be integers; the others may be NULL, but a value of the wrong
    // kind drops the row.
    if (!id || !stanza || !text || !from_me || !type || !date || !chat || !from_jid || !push) return false;
    out.id = *id;
    out.stanza_id = *stanza;
    out.text = *text;
    out.from_me = from_me->value_or(0) != 0;
    out.type = type->value_or(0);
    // A NULL date reads as 0 here, while its key keeps the kind null and so still sorts before a
    // real 0.
    out.date = date->value_or(0);
    out.date_key = date_key(date_type, row.integer(5).value_or(0), out.date);
    out.chat = *chat;
    out.from_jid = *from_jid;
    out.push_name = *push;
    return true;
}

void keep(std::optional<std::string_view>& v, TextArena& arena) {
    if (v) v = arena.keep(*v);
}

void keep_own(MessageRow& r, TextArena& arena) {
    for (auto* v : {&r.stanza_id, &r.text, &r.from_jid, &r.push_name}) keep(*v, arena);
}

// What following a pointer gives: no row, a row, a row whose values did not read as their kinds,
// or a pointer that is neither an integer nor NULL.
enum class Link { none, found, unreadable, odd };

// The row that column `column` points at, as a left join finds it.
template <class Row>
Link follow(const sqlite::Statement& row, int column, const RowsById<Row>& rows, const Row*& found) {
    const auto type = row.type(column);
    if (type == sqlite::Type::null) return Link::none;
    if (type != sqlite::Type::integer) return Link::odd;
    const auto* entry = rows.find(*row.integer(column));
    // A pointer to an id that is not in the table counts as none, as a left join would give NULLs.
    if (!entry) return Link::none;
    if (!entry->row) return Link::unreadable;
    found = &*entry->row;
    return Link::found;
}

}  // namespace

int compare(const DateKey& a, const DateKey& b) {
    using Kind = DateKey::Kind;
    const bool a_null = a.kind == Kind::null, b_null = b.kind == Kind::null;
    // NULL against a number gives 0 - 1 = -1, the other way round 1, and two NULLs 0.
    if (a_null || b_null) return int(b_null) - int(a_null);
    // Comparing twice gives -1, 0 or 1 without the overflow that subtracting two distant integers
    // could cause.
    if (a.kind == Kind::integer && b.kind == Kind::integer) return int(a.integer > b.integer) - int(a.integer < b.integer);
    // A long double holds every 64-bit integer exactly, as the engine compares them.
    const long double x = a.kind == Kind::integer ? static_cast<long double>(a.integer) : a.real;
    const long double y = b.kind == Kind::integer ? static_cast<long double>(b.integer) : b.real;
    return int(x > y) - int(x < y);
}

std::string message_statement(const StorageTables& tables, RowShape shape, const std::optional<std::string>& ids,
                              bool scan, bool ranged) {
    // The result must be read by the reader of the same shape, as the columns from 9 on mean
    // different things.
    if (shape == RowShape::linked) return linked_statement(tables, ids, ranged);
    return joined_statement(tables, ids, scan, ranged);
}

std::optional<MessageRow> read_joined_row(const sqlite::Statement& row, TextArena* arena) {
    MessageRow r;
    const bool own = read_own(row, r);
    auto member = row.opt_utf8_view(9);
    auto member_name = row.opt_utf8_view(10);
    auto item = row.opt_integer(11);
    auto path = row.opt_utf8_view(12);
    auto title = row.opt_utf8_view(13);
    auto size = row.opt_integer(14);
    auto contact = row.opt_utf8_view(15);
    auto session_type = row.opt_integer(16);
    auto metadata = row.opt_blob_view(17);
    auto receipt = row.opt_blob_view(18);
    if (!own || !member || !member_name || !item || !path || !title || !size || !contact || !session_type ||
        !metadata || !receipt) {
        return std::nullopt;
    }
    r.member_jid = *member;
    r.member_name = *member_name;
    // Column 11 is the media item's own id, so it is NULL exactly when the join found no item,
    // even if the item's other values are all NULL.
    r.has_media_item = item->has_value();
    r.media_path = *path;
    r.media_title = *title;
    // The size is later cast to an unsigned integer, where -1 would turn into an enormous number.
    r.file_size = std::max<std::int64_t>(size->value_or(0), 0);
    r.contact_jid = *contact;
    r.session_type = session_type->value_or(0);
    r.metadata = *metadata;
    r.receipt_info = *receipt;
    if (arena) {
        keep_own(r, *arena);
        for (auto* v : {&r.member_jid, &r.member_name, &r.media_path, &r.media_title, &r.contact_jid, &r.metadata,
                        &r.receipt_info})
            keep(*v, *arena);
    }
    return r;
}

std::optional<MessageRow> read_linked_row(const sqlite::Statement& row, const LinkedRows& linked, TextArena* arena,
                                          bool& odd) {
    MessageRow r;
    if (!read_own(row, r)) return std::nullopt;
    // The session is joined, not left joined: a message of no session is no row.
    const auto* session = linked.sessions.find(r.chat);
    // An unreadable session drops the message too, as the joined reader does when the session's
    // columns fail to read.
    if (!session || !session->row) return std::nullopt;
    const MemberRow* member = nullptr;
    const MediaRow* media = nullptr;
    const InfoRow* info = nullptr;
    const Link links[] = {follow(row, 9, linked.members, member), follow(row, 10, linked.media, media),
                          follow(row, 11, linked.infos, info)};
    // Odd is tested before unreadable, so a row with both still sends the caller back to the
    // joined statement instead of being silently dropped.
    if (std::ranges::find(links, Link::odd) != std::end(links)) {
        odd = true;
        return std::nullopt;
    }
    if (std::ranges::find(links, Link::unreadable) != std::end(links)) return std::nullopt;
    // These views point into `linked`, which must therefore outlive the row even when an arena is
    // given.
    r.contact_jid = session->row->contact_jid;
    r.session_type = session->row->type.value_or(0);
    if (member) {
        r.member_jid = member->jid;
        r.member_name = member->contact_name;
    }
    if (media) {
        r.has_media_item = true;
        r.media_path = media->path;
        r.media_title = media->title;
        r.file_size = std::max<std::int64_t>(media->file_size.value_or(0), 0);
        r.metadata = media->metadata;
    }
    if (info) r.receipt_info = info->receipt_info;
    // What the rows point at lies in `linked` already.
    if (arena) keep_own(r, *arena);
    return r;
}

}  // namespace tk_core::whatsapp
