#pragma once
// The plain-text file of an export: a short header (title, conversations, when and by what, the
// time zone, the count), the order, coverage and comparison lines, then the messages grouped by
// day (and by app when a mixed export is ordered by source) with their history, attachments and
// reactions. UTF-8 without a byte order mark.
#include <expected>
#include <filesystem>
#include <string>

#include "common/io_error.hpp"
#include "exporting/job.hpp"

namespace tk_core::exporting::text {

// The whole file's content.
std::string render(const ExportJob& job);

// Writes render(job) to the path, creating or truncating the file, a mebibyte at a time; on a
// failed write the file keeps what reached it.
[[nodiscard]] std::expected<void, IoError> write(const ExportJob& job, const std::filesystem::path& path);

}  // namespace tk_core::exporting::text
