#pragma once
// The messages of chosen WhatsApp chats as messages of the common model: text, sender, date,
// media, the message a reply quotes, reactions and system notices; with WhatsApp's call log, the
// calls of the same chats merged in by date.
//
//   auto list = whatsapp::messages(chat_storage, &call_db, directory, contacts,
//                                  whatsapp::MediaPlace::in_backup(backup), {12, 900000000});
//   whatsapp::media_hashes("Media/x/a.jpg");   // the two backup names the file may have
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "contacts/contacts.hpp"
#include "foundation/error.hpp"
#include "foundation/model.hpp"
#include "whatsapp/directory.hpp"

namespace tk_core::whatsapp {

// The backup domain of WhatsApp's shared container.
inline constexpr std::string_view media_domain = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";

// Where the media files of a database are looked for.
struct MediaPlace {
    // The iPhone backup that holds the database; empty when it is not in one.
    std::filesystem::path backup_dir;
    // Otherwise the database's own folder, laid out as WhatsApp's container (media beside the
    // database); a file counts only when it lies inside this folder. Empty: nowhere.
    std::filesystem::path own_dir;

    static MediaPlace in_backup(std::filesystem::path dir) { return {std::move(dir), {}}; }
    static MediaPlace beside_database(std::filesystem::path dir) { return {{}, std::move(dir)}; }
};

// The messages of the chats, in date order (then row order); ids of 900,000,000 and above
// select only calls. Fails only when the message statement cannot be prepared.
[[nodiscard]] std::expected<std::vector<model::Message>, library::Error> messages(sqlite::Connection& chat_storage,
                                                                    sqlite::Connection* call_history,
                                                                    const Directory& directory,
                                                                    const contacts::Contacts& contacts,
                                                                    const MediaPlace& media,
                                                                    std::span<const std::int64_t> chat_ids);

// The place of a stored media path (ZMEDIALOCALPATH) in a backup: the first of its two backup
// names that is an existing file, else where the first would be.
std::filesystem::path media_file(const std::filesystem::path& backup_dir, std::string_view stored);

// The two backup names of a stored media path, the "-Message/" form first.
std::array<std::string, 2> media_hashes(std::string_view stored);

// The quoted message's stanza id in a media item's metadata: field 5, 8 to 64 ASCII letters,
// digits, "-" or "_".
std::optional<std::string> quoted_stanza(std::string_view metadata);

}  // namespace tk_core::whatsapp
