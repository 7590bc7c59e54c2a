#pragma once
// The attachments of Messages rows and where their files are in this copy.
//
// Stored paths come from the database, which anyone may have crafted: for this Mac's library and
// a copied chat.db a path counts only when the file it names, resolved, lies inside the source's
// own folder (the Messages folder, or the folder of the database file); otherwise the attachment
// is missing and carries no path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/sqlite.hpp"
#include "foundation/error.hpp"
#include "library/message_rows.hpp"
#include "foundation/model.hpp"

namespace tk_core::library {

class Library;

// Message ROWID -> its attachments, in a.ROWID order. Hidden attachments are left out.
using AttachmentsByMessage = std::unordered_map<std::int64_t, std::vector<model::Attachment>>;

// Reads the attachments of the given messages in one statement. Only a statement that cannot be
// prepared fails.
[[nodiscard]] std::expected<AttachmentsByMessage, Error> attachments_for(const Library& lib, const MessageIds& message_ids);
// The same through another connection to the library's database, for another thread.
[[nodiscard]] std::expected<AttachmentsByMessage, Error> attachments_for(const Library& lib, sqlite::Connection& conn,
                                                                         const MessageIds& message_ids);

// The number of attachments attachments_for gives each message (none: no entry), without
// looking for their files.
[[nodiscard]] std::expected<std::unordered_map<std::int64_t, std::int64_t>, Error> attachment_counts(const Library& lib,
                                                                                       const MessageIds& message_ids);
// The same for every message, through a connection of the caller's to the library's database.
[[nodiscard]] std::expected<std::unordered_map<std::int64_t, std::int64_t>, Error> attachment_counts(const Library& lib,
                                                                                                     sqlite::Connection& conn);

// Folder name -> path of every folder exactly three levels below the library's Attachments
// folder; empty for sources without one. Symbolic links are not followed.
std::unordered_map<std::string, std::filesystem::path> build_attachment_index(const Library& lib);

}  // namespace tk_core::library
