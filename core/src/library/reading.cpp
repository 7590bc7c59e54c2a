// The reading operations of a library, and where each kind of library is answered: a Messages
// database here and in the Messages readers; the other kinds by their own readers.
#include <system_error>
#include <unordered_set>

#include "calls/calls.hpp"
#include "library/chats.hpp"
#include "library/library.hpp"
#include "library/messages.hpp"
#include "calls/voicemail.hpp"
#include "whatsapp/chats.hpp"
#include "whatsapp/messages.hpp"

namespace tk_core::library {

namespace {

std::uint64_t non_negative(std::int64_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

std::uint64_t count_of(sqlite::Connection& conn, std::string_view sql) {
    auto st = conn.prepare(sql);
    if (!st || st->step() != sqlite::Step::row) return 0;
    return non_negative(st->integer(0).value_or(0));
}

// The backup folder handed to the readers; empty for sources that are not in a backup.
std::filesystem::path backup_folder(const Library& lib) {
    const auto* dir = backup_dir_of(lib.source());
    return dir ? *dir : std::filesystem::path();
}

// Media of a backup's database lie in the backup; those of a database on its own lie beside it,
// as in WhatsApp's container.
whatsapp::MediaPlace media_place(const Library& lib) {
    if (const auto* dir = backup_dir_of(lib.source())) return whatsapp::MediaPlace::in_backup(*dir);
    if (const auto* file = std::get_if<WhatsappFile>(&lib.source())) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(file->path, ec);
        return whatsapp::MediaPlace::beside_database((ec ? file->path : absolute).parent_path());
    }
    return {};
}

// Every text of the statement's single column; empty when it cannot be prepared (no such table).
// A table that breaks part way fails: an id missing from the set reads as a message gone.
std::expected<std::unordered_set<std::string>, Error> texts_of(sqlite::Connection& conn, std::string_view sql) {
    std::unordered_set<std::string> out;
    auto st = conn.prepare(sql);
    if (!st) return out;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        if (auto text = row.utf8_text(0)) out.insert(std::move(*text));
    });
    if (end == sqlite::Step::error) return std::unexpected(Error::from_database(st->error()));
    return out;
}

}  // namespace

std::expected<std::vector<model::ChatSummary>, Error> Library::read_chats() const {
    switch (kind()) {
        case LibraryKind::whatsapp: return whatsapp::chats(conn(), whatsapp_calls(), *whatsapp(), contacts());
        case LibraryKind::calls: return calls::chats(conn(), contacts());
        case LibraryKind::voicemail: return voicemail::chats(conn(), contacts());
        case LibraryKind::messages: break;
    }
    return read_messages_database_chats(*this);
}

std::expected<std::vector<model::Message>, Error> Library::read_stored(std::span<const std::int64_t> chat_ids) const {
    if (chat_ids.empty()) return std::vector<model::Message>{};
    switch (kind()) {
        case LibraryKind::calls: return calls::messages(conn(), contacts(), chat_ids);
        case LibraryKind::voicemail: return voicemail::messages(conn(), contacts(), backup_folder(*this), chat_ids);
        case LibraryKind::whatsapp:
            return whatsapp::messages(conn(), whatsapp_calls(), *whatsapp(), contacts(), media_place(*this), chat_ids);
        case LibraryKind::messages: break;
    }
    return read_messages_database(*this, chat_ids);
}

std::expected<std::vector<model::Message>, Error> Library::read_messages(std::span<const std::int64_t> chat_ids) const {
    auto messages = read_stored(chat_ids);
    if (!messages || load_options().attachments) return messages;
    for (auto& m : *messages) {
        for (auto& a : m.attachments) {
            a.state = model::AttachmentState::left_out;
            a.path.reset();
        }
    }
    return messages;
}

std::uint64_t Library::total_messages() const {
    const sqlite::MapRelease release(conn());
    switch (kind()) {
        case LibraryKind::whatsapp: return non_negative(whatsapp::total(conn()));
        case LibraryKind::calls: return non_negative(calls::total(conn()));
        case LibraryKind::voicemail: return non_negative(voicemail::total(conn()));
        case LibraryKind::messages: break;
    }
    return count_of(conn(), "select count(*) from message");
}

std::expected<std::unordered_set<std::string>, Error> Library::all_ids() const {
    const sqlite::MapRelease release(conn());
    switch (kind()) {
        case LibraryKind::whatsapp:
            return texts_of(conn(), "select 'wa:' || ZSTANZAID from ZWAMESSAGE where ZSTANZAID is not null and ZSTANZAID != ''");
        case LibraryKind::calls: return texts_of(conn(), "select 'call:' || ZUNIQUE_ID from ZCALLRECORD where ZUNIQUE_ID is not null");
        case LibraryKind::voicemail: return std::unordered_set<std::string>{};
        case LibraryKind::messages: break;
    }
    return texts_of(conn(), "select guid from message");
}

}  // namespace tk_core::library
