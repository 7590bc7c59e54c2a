/*
 * Counts the messages, attachments, calls, contacts and other kinds of data held on a Mac, in an
 * iPhone backup folder or in a finished Mac pull. Message-like sources are loaded in full through
 * one shared read and then tallied. For the Mac and for backups, the result is a list of rows in
 * which a kind that fails normally carries its error beside the others. For a pull, the first
 * error ends the count, and a complete result is stored with the pull and reused.
 */
#include "available/available.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "contacts/contacts.hpp"
#include "library/backup_apps.hpp"
#include "foundation/backup_files.hpp"
#include "library/library.hpp"
#include "foundation/snapshot_files.hpp"
#include "macpull/probes.hpp"

namespace tk_core::available {

namespace fs = std::filesystem;

namespace {

// With the error_code overload, a path that is absent or cannot be examined gives false instead of
// an exception.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

TypeCount failed(std::string_view key, const library::Error& e) {
    TypeCount r = row(key);
    r.error = e.message();
    return r;
}

// The row that follows a kind with attachments: their number, the missing ones and the bytes.
TypeCount attachments_row(std::string_view key, const TypeCount& of) {
    TypeCount r = row(key);
    r.count = of.attachments;
    r.attachments_missing = of.attachments_missing;
    r.bytes = of.attachment_bytes;
    return r;
}

// The row of an address book's names; its error when the book breaks while being read.
TypeCount names_row(std::string_view key, const std::expected<contacts::Contacts, library::Error>& c) {
    if (!c) return failed(key, c.error());
    TypeCount r = row(key);
    r.count = c->size();
    return r;
}

}  // namespace

// Loads the messages of all chats in one call, with attachments and contacts switched on. The
// first step that fails, whether opening, listing chats or reading, ends it with that step's
// error.
std::expected<std::vector<model::Message>, library::Error> read(const library::Source& source) {
    auto lib = library::Library::open_with(source, {.attachments = true, .contacts = true});
    if (!lib) return std::unexpected(lib.error());
    auto chats = lib->chats();
    if (!chats) return std::unexpected(chats.error());
    std::vector<std::int64_t> ids;
    ids.reserve(chats->size());
    for (const auto& c : *chats) ids.push_back(c.id);
    return lib->messages(ids);
}

// Turns a failed read into a row with the error text, so the caller can go on to the next kind.
TypeCount counted(std::string_view key, const library::Source& source) {
    auto messages = read(source);
    if (!messages) return failed(key, messages.error());
    return tally(key, *messages);
}

std::expected<std::vector<TypeCount>, library::Error> mac(const fs::path& home) {
    const fs::path messages_dir = home / "Library" / "Messages";
    auto messages = read(library::MacLibrary{messages_dir});
    // Messages is the one kind whose failure ends the whole call; later kinds put their errors in
    // their own rows.
    if (!messages) return std::unexpected(messages.error());
    std::vector<TypeCount> rows;
    rows.push_back(tally("messages", *messages));

    // Not built with attachments_row, because the size comes from the Attachments folder as a
    // whole and not from the tallied attachment bytes.
    TypeCount attachments = row("attachments");
    attachments.count = rows[0].attachments;
    attachments.attachments_missing = rows[0].attachments_missing;
    attachments.bytes = library::folder_size(messages_dir / "Attachments");
    rows.push_back(std::move(attachments));

    // Three outcomes: a failed check adds a row with its error, an absent WhatsApp adds no row,
    // and a present one is counted.
    auto whatsapp = macpull::whatsapp_present(home);
    if (!whatsapp) {
        rows.push_back(failed("whatsapp", whatsapp.error()));
    } else if (*whatsapp) {
        TypeCount r = counted("whatsapp",
                              library::WhatsappFile{home / std::string(macpull::whatsapp_container) / "ChatStorage.sqlite"});
        // This Mac's WhatsApp keeps only what the phone synced to it.
        r.partial = true;
        // Set even when the count failed, so a row with an error can still show a size.
        r.bytes = macpull::whatsapp_bytes(home);
        rows.push_back(std::move(r));
    }

    const fs::path support = home / "Library" / "Application Support";
    const fs::path calls = support / "CallHistoryDB" / "CallHistory.storedata";
    // Without a call history file there is no row at all, whereas the contacts row below is added
    // in either case.
    if (is_file(calls)) rows.push_back(counted("calls", library::CallHistory{calls}));

    rows.push_back(names_row("contacts", contacts::Contacts::from_mac_addressbook(support / "AddressBook")));
    return rows;
}

std::vector<TypeCount> backup(const fs::path& backup_dir) {
    const library::BackupApps apps = library::backup_apps(backup_dir);
    std::vector<TypeCount> rows;
    auto with_attachments = [&](std::string_view key, std::string_view attachments_key, const library::Source& s) {
        rows.push_back(counted(key, s));
        // This reference points into `rows` and may dangle once another row is added.
        // attachments_row reads it before push_back can move the storage, and it must not be used
        // after that.
        const TypeCount& r = rows.back();
        if (!r.error && r.attachments > 0) rows.push_back(attachments_row(attachments_key, r));
    };
    if (apps.messages) with_attachments("messages", "attachments", library::IphoneBackup{backup_dir, std::nullopt});
    if (apps.whatsapp)
        with_attachments("whatsapp", "whatsapp_attachments", library::WhatsappBackup{backup_dir, std::nullopt});
    if (apps.calls) rows.push_back(counted("calls", library::IphoneCalls{backup_dir, std::nullopt}));
    if (apps.voicemail) rows.push_back(counted("voicemail", library::IphoneVoicemail{backup_dir, std::nullopt}));

    const auto book = library::held_path(backup_dir, library::backup_file(backup_dir, library::backup_names::address_book));
    // No row appears when the backup holds no address book; one that is held but cannot be read
    // gives a row with the error.
    if (book) rows.push_back(names_row("contacts", contacts::Contacts::from_ios_addressbook(*book)));
    return rows;
}

std::expected<PullCounts, library::Error> pull_counts(const macpull::MacPull& pull) {
    // Stored counts are returned without opening any source, so later changes to the pull's
    // databases do not show while those counts can be loaded.
    if (auto kept = load_counts(pull.dir)) return *kept;
    PullCounts counts;
    for (const library::Source& source : macpull::sources(pull)) {
        auto messages = read(source);
        if (!messages) return std::unexpected(messages.error());
        // Messages restored from the change logs kept with the pull are not in its own database.
        std::erase_if(*messages, [](const model::Message& m) { return m.history->logged_from.has_value(); });
        // The key is empty because the row is dropped; only its numbers are used.
        TypeCount r = tally("", *messages);
        if (std::holds_alternative<library::ChatDbFile>(source)) {
            counts.messages = r.count;
            // Counts only attachments that are present: 120 with 15 missing give 105. If the pull
            // took no attachments, the field keeps its initial value.
            if (pull.attachments) counts.attachments = r.attachments - r.attachments_missing;
        } else if (std::holds_alternative<library::CallHistory>(source)) {
            counts.calls = r.count;
        } else {
            // Any source that is neither a chat database nor a call history lands here, so a new
            // kind of source needs its own branch. Counts are assigned and not added, so a second
            // source of the same kind would replace the first.
            counts.whatsapp = r.count;
        }
    }
    if (pull.has_contacts) {
        auto book = contacts::Contacts::from_mac_addressbook(pull.dir / "AddressBook");
        if (!book) return std::unexpected(book.error());
        counts.contacts = book->size();
    }
    // Reached only after every read has succeeded, so a partial count is never stored.
    save_counts(pull.dir, counts);
    return counts;
}

}  // namespace tk_core::available
