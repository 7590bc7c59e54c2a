#pragma once
// The export CSV: a byte order mark, a header of 36 columns, then one record per exported
// message in export order, every time through the job's wording so it agrees with the other files.
// Message texts are written exactly as stored (no formula prefix): the file is evidence, and the
// content hash and the read-back of an earlier export rely on it.
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "exporting/csv_records.hpp"
#include "exporting/job.hpp"

namespace tk_core::exporting::csv {

// Attachment path in its copy -> "Attachments/<name>" of its copy in the export folder.
using AttachmentMap = std::unordered_map<std::string, std::string>;

// The `direction` column of a message of `chat` (null when the chat is not the export's): "sent",
// "received", or nothing in a chat the user takes no part in, where they did neither.
std::string_view direction(const model::Message& m, const model::ChatSummary* chat);

// Creates (or truncates) the file and writes it. Fails with the file system's error; whatever
// reached the file stays.
[[nodiscard]] std::expected<void, Error> write(const ExportJob& job, const std::filesystem::path& path,
                                               const AttachmentMap& attachments);

}  // namespace tk_core::exporting::csv
