/*
 * Copies the databases that WhatsApp keeps beside its messages into the snapshot folder, then
 * reads names and calls from those copies. copy_whatsapp_companions has to run first, as its
 * result tells load_whatsapp which files there are. The load also needs the message connection
 * conn_, since the directory is built from it as well. A companion the source lacks stays an empty
 * optional and is no error, while a copy that fails is returned as one.
 */
#include "library/whatsapp_open.hpp"

#include <span>
#include <system_error>

#include <fmt/format.h>

#include "foundation/backup_files.hpp"
#include "library/library.hpp"

namespace tk_core::library {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

std::expected<WhatsappCopies, Error> Library::copy_whatsapp_companions(const fs::path& db) {
    WhatsappCopies copies;
    struct Companion {
        std::string_view name;
        std::string_view backup_name;
        std::optional<fs::path>* copy;
    };
    // The order matters: a copied file takes only the first two entries, so the call history has
    // to stay last.
    const Companion companions[] = {
        {contacts_v2_name, backup_names::whatsapp_contacts, &copies.contacts_v2},
        {lid_name, backup_names::whatsapp_lid, &copies.lid},
        {whatsapp_calls_name, backup_names::whatsapp_call_history, &copies.call_history},
    };
    if (const auto* backup = std::get_if<WhatsappBackup>(&source_)) {
        for (const auto& c : companions) {
            const fs::path from = backup_file(backup->backup_dir, c.backup_name);
            if (!holds(backup->backup_dir, from)) continue;
            if (auto r = copy_in(from, c.name, fmt::format("{} ({})", c.name, c.backup_name)); !r) {
                return std::unexpected(r.error());
            }
            *c.copy = snapshot_.path / c.name;
        }
    } else if (std::holds_alternative<WhatsappFile>(source_)) {
        // WhatsApp keeps these beside its message database, each with its own journal files; a
        // copied file never brings the call history.
        for (const auto& c : std::span(companions).first(2)) {
            const fs::path sibling = fs::path(db).replace_filename(c.name);
            if (!is_file(sibling)) continue;
            // The "-wal" file can hold committed changes that the main file does not have yet, so
            // it has to come along under the matching name. Only the "-shm" file, an index SQLite
            // can rebuild, is copied without a label.
            for (std::string_view suffix : {std::string_view(), std::string_view("-wal"), std::string_view("-shm")}) {
                const fs::path from = sibling.native() + std::string(suffix);
                if (!is_file(from)) continue;
                const auto copy_name = fmt::format("{}{}", c.name, suffix);
                std::optional<std::string> label;
                if (suffix != "-shm") label = copy_name;
                if (auto r = copy_in(from, copy_name, label); !r) return std::unexpected(r.error());
            }
            *c.copy = snapshot_.path / c.name;
        }
    }
    return copies;
}

std::expected<void, Error> Library::load_whatsapp(const WhatsappCopies& copies) {
    if (kind_ != LibraryKind::whatsapp) return {};
    auto directory = whatsapp::Directory::load(copies.contacts_v2, copies.lid, *conn_);
    if (!directory) return std::unexpected(directory.error());
    whatsapp_ = std::move(*directory);
    if (copies.call_history) {
        auto calls = sqlite::Connection::open(*copies.call_history, {.mode = sqlite::Mode::create, .no_mutex = true});
        // A call history that does not open is left out and the load still succeeds, unlike a
        // directory that fails to load.
        if (calls) whatsapp_calls_ = std::move(*calls);
    }
    return {};
}

}  // namespace tk_core::library
