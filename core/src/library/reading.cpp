// The reading operations of a library, and where each kind of library is answered: a Messages
// database here and in the Messages readers; the other kinds by their own readers.
#include <unordered_set>

#include <fmt/format.h>

#include "library/chats.hpp"
#include "library/library.hpp"
#include "library/messages.hpp"

namespace tk_core::library {

namespace {

// Stands in for the readers of WhatsApp, call-history and voicemail libraries until they exist.
Error no_reader(const Library& lib) {
    return Error::other(fmt::format("Reading {} sources is not available yet.", kind_word(lib.kind())));
}

std::uint64_t count_of(sqlite::Connection& conn, std::string_view sql) {
    auto st = conn.prepare(sql);
    if (!st || st->step() != sqlite::Step::row) return 0;
    auto n = st->integer(0);
    return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// Every text of the statement's single column; empty when it cannot be prepared.
std::unordered_set<std::string> texts_of(sqlite::Connection& conn, std::string_view sql) {
    std::unordered_set<std::string> out;
    auto st = conn.prepare(sql);
    if (!st) return out;
    st->for_each([&](const sqlite::Statement& row) {
        if (auto text = row.utf8_text(0)) out.insert(std::move(*text));
    });
    return out;
}

}  // namespace

std::expected<std::vector<model::ChatSummary>, Error> Library::read_chats() const {
    switch (kind()) {
        case LibraryKind::messages: return read_messages_database_chats(*this);
        default: return std::unexpected(no_reader(*this));
    }
}

std::expected<std::vector<model::Message>, Error> Library::read_stored(std::span<const std::int64_t> chat_ids) const {
    if (chat_ids.empty()) return std::vector<model::Message>{};
    switch (kind()) {
        case LibraryKind::messages: return read_messages_database(*this, chat_ids);
        default: return std::unexpected(no_reader(*this));
    }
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
    switch (kind()) {
        case LibraryKind::messages: return count_of(conn(), "select count(*) from message");
        default: return 0;
    }
}

std::unordered_set<std::string> Library::all_ids() const {
    switch (kind()) {
        case LibraryKind::messages: return texts_of(conn(), "select guid from message");
        default: return {};
    }
}

}  // namespace tk_core::library
