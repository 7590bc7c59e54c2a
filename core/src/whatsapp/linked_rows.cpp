/*
 * Reads up to four tables whole into memory so that message rows can be matched to them by id
 * without a join. Each table has its own reading, which formats a select, runs it through
 * read_rows and fills one RowsById and one text arena. The readings share no container, so they
 * can run on several connections at once, and one failure discards the whole result.
 */
#include "whatsapp/linked_rows.hpp"

#include <functional>
#include <thread>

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
        // An id of another kind fails the whole table rather than its row: a lookup by integer
        // would miss a row that a join might match.
        if (st->type(0) != sqlite::Type::integer) return false;
        into.add(*st->integer(0), row_of(static_cast<const sqlite::Statement&>(*st)));
    }
    // The order matters: finish sorts the entries and builds what find relies on, so it runs only
    // once stepping has reached the end without an error.
    return step == sqlite::Step::done && into.finish();
}

}  // namespace

std::optional<LinkedRows> LinkedRows::read(sqlite::Connection& db, std::span<sqlite::Connection> more,
                                           const StorageTables& t) {
    LinkedRows out;
    // Copies a text or blob into one arena, NULL staying NULL; a view into the statement would
    // last only until the next step.
    const auto keeper = [](TextArena& texts) {
        return [&texts](const std::optional<std::string_view>& v) -> std::optional<std::string_view> {
            if (!v) return std::nullopt;
            return texts.keep(*v);
        };
    };
    // One reading per table, each keeping its texts apart so that they can run at once.
    std::vector<std::function<bool(sqlite::Connection&)>> reads;
    reads.emplace_back([&, keep = keeper(out.texts[0])](sqlite::Connection& c) {
        const auto sql = fmt::format("select c.Z_PK, {}, {} from ZWACHATSESSION c",
                                     t.sessions.column("c", "ZCONTACTJID"), t.sessions.column("c", "ZSESSIONTYPE"));
        // The outer optional is empty when a value is of another kind, the inner one when it is
        // NULL. A NULL contact thus gives a row without one, while a wrong kind leaves the id
        // marked unreadable.
        return read_rows(c, sql, out.sessions, [&](const sqlite::Statement& row) -> std::optional<SessionRow> {
            auto jid = row.opt_utf8_view(1);
            auto type = row.opt_integer(2);
            if (!jid || !type) return std::nullopt;
            return SessionRow{keep(*jid), *type};
        });
    });
    if (t.has_media()) {
        reads.emplace_back([&, keep = keeper(out.texts[1])](sqlite::Connection& c) {
            const auto sql = fmt::format("select mi.Z_PK, {}, {}, {}, {} from ZWAMEDIAITEM mi",
                                         t.media.column("mi", "ZMEDIALOCALPATH"), t.media.column("mi", "ZTITLE"),
                                         t.media.column("mi", "ZFILESIZE"), t.media.column("mi", "ZMETADATA"));
            return read_rows(c, sql, out.media, [&](const sqlite::Statement& row) -> std::optional<MediaRow> {
                auto path = row.opt_utf8_view(1);
                auto title = row.opt_utf8_view(2);
                auto size = row.opt_integer(3);
                auto metadata = row.opt_blob_view(4);
                if (!path || !title || !size || !metadata) return std::nullopt;
                return MediaRow{keep(*path), keep(*title), *size, keep(*metadata)};
            });
        });
    }
    if (t.has_infos()) {
        reads.emplace_back([&, keep = keeper(out.texts[2])](sqlite::Connection& c) {
            const auto sql = fmt::format("select inf.Z_PK, {} from ZWAMESSAGEINFO inf", t.infos.column("inf", "ZRECEIPTINFO"));
            return read_rows(c, sql, out.infos, [&](const sqlite::Statement& row) -> std::optional<InfoRow> {
                auto receipt = row.opt_blob_view(1);
                if (!receipt) return std::nullopt;
                return InfoRow{keep(*receipt)};
            });
        });
    }
    if (t.has_members()) {
        reads.emplace_back([&, keep = keeper(out.texts[3])](sqlite::Connection& c) {
            const auto sql = fmt::format("select gm.Z_PK, {}, {} from ZWAGROUPMEMBER gm",
                                         t.members.column("gm", "ZMEMBERJID"), t.members.column("gm", "ZCONTACTNAME"));
            return read_rows(c, sql, out.members, [&](const sqlite::Statement& row) -> std::optional<MemberRow> {
                auto jid = row.opt_utf8_view(1);
                auto name = row.opt_utf8_view(2);
                if (!jid || !name) return std::nullopt;
                return MemberRow{keep(*jid), keep(*name)};
            });
        });
    }
    // The first reading and any without a connection of its own go through `db`, the others at once.
    std::vector<char> done(reads.size());
    {
        // Leaving this block joins the threads, so each result is in before `done` is searched. It
        // holds chars because threads could not write the packed bits of a vector<bool> at once.
        std::vector<std::jthread> threads;
        // With four readings and two further connections, readings 1 and 2 run on more[0] and
        // more[1] while this thread runs 0 and then 3 on `db`.
        for (std::size_t k = 1; k < reads.size() && k <= more.size(); ++k)
            threads.emplace_back([&, k] { done[k] = reads[k](more[k - 1]); });
        done[0] = reads[0](db);
        for (std::size_t k = more.size() + 1; k < reads.size(); ++k) done[k] = reads[k](db);
    }
    if (std::ranges::find(done, 0) != done.end()) return std::nullopt;
    return out;
}

}  // namespace tk_core::whatsapp
