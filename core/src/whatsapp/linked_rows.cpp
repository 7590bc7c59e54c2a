#include "whatsapp/linked_rows.hpp"

#include <fmt/format.h>

namespace tk_core::whatsapp {

namespace {

// Fills `into` from a statement whose first column is the id; `row_of` reads the rest of a row.
template <class Row, class F>
bool read_rows(sqlite::Connection& db, const std::string& sql, RowsById<Row>& into, F&& row_of) {
    auto st = db.prepare(sql);
    if (!st) return false;
    sqlite::Step step;
    while ((step = st->step()) == sqlite::Step::row) {
        if (st->type(0) != sqlite::Type::integer) return false;
        into.add(*st->integer(0), row_of(static_cast<const sqlite::Statement&>(*st)));
    }
    return step == sqlite::Step::done && into.finish();
}

}  // namespace

std::optional<LinkedRows> LinkedRows::read(sqlite::Connection& db, const StorageTables& t) {
    LinkedRows out;
    auto& texts = out.texts;
    const auto keep = [&](const std::optional<std::string_view>& v) -> std::optional<std::string_view> {
        if (!v) return std::nullopt;
        return texts.keep(*v);
    };
    const bool sessions = read_rows(
        db, fmt::format("select c.Z_PK, {}, {} from ZWACHATSESSION c", t.sessions.column("c", "ZCONTACTJID"),
                        t.sessions.column("c", "ZSESSIONTYPE")),
        out.sessions, [&](const sqlite::Statement& row) -> std::optional<SessionRow> {
            auto jid = row.opt_utf8_view(1);
            auto type = row.opt_integer(2);
            if (!jid || !type) return std::nullopt;
            return SessionRow{keep(*jid), *type};
        });
    if (!sessions) return std::nullopt;
    if (t.has_members()) {
        const bool read = read_rows(
            db, fmt::format("select gm.Z_PK, {}, {} from ZWAGROUPMEMBER gm", t.members.column("gm", "ZMEMBERJID"),
                            t.members.column("gm", "ZCONTACTNAME")),
            out.members, [&](const sqlite::Statement& row) -> std::optional<MemberRow> {
                auto jid = row.opt_utf8_view(1);
                auto name = row.opt_utf8_view(2);
                if (!jid || !name) return std::nullopt;
                return MemberRow{keep(*jid), keep(*name)};
            });
        if (!read) return std::nullopt;
    }
    if (t.has_media()) {
        const bool read = read_rows(
            db, fmt::format("select mi.Z_PK, {}, {}, {}, {} from ZWAMEDIAITEM mi", t.media.column("mi", "ZMEDIALOCALPATH"),
                            t.media.column("mi", "ZTITLE"), t.media.column("mi", "ZFILESIZE"),
                            t.media.column("mi", "ZMETADATA")),
            out.media, [&](const sqlite::Statement& row) -> std::optional<MediaRow> {
                auto path = row.opt_utf8_view(1);
                auto title = row.opt_utf8_view(2);
                auto size = row.opt_integer(3);
                auto metadata = row.opt_blob_view(4);
                if (!path || !title || !size || !metadata) return std::nullopt;
                return MediaRow{keep(*path), keep(*title), *size, keep(*metadata)};
            });
        if (!read) return std::nullopt;
    }
    if (t.has_infos()) {
        const bool read = read_rows(
            db, fmt::format("select inf.Z_PK, {} from ZWAMESSAGEINFO inf", t.infos.column("inf", "ZRECEIPTINFO")),
            out.infos, [&](const sqlite::Statement& row) -> std::optional<InfoRow> {
                auto receipt = row.opt_blob_view(1);
                if (!receipt) return std::nullopt;
                return InfoRow{keep(*receipt)};
            });
        if (!read) return std::nullopt;
    }
    return out;
}

}  // namespace tk_core::whatsapp
