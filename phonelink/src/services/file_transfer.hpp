#pragma once
// The raw file streams of a backup: files the phone uploads into the backup root
// ("DLMessageUploadFiles") and files it asks back ("DLMessageDownloadFiles").
// Each handler consumes or produces its whole stream, then sends its status response.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "common/plist.hpp"
#include "error.hpp"
#include "services/backup_delegate.hpp"
#include "services/backup_paths.hpp"
#include "services/mobilebackup2.hpp"

namespace phonelink::services::mobilebackup2 {

// Upload data is moved to the file in pieces of at most this size, whatever
// block size the phone announces.
inline constexpr std::size_t upload_chunk_size = 65536;
// The longest file name or backup path an upload may announce.
inline constexpr std::uint32_t max_upload_name_length = 65536;
// Downloads go out in blocks of at most this size.
inline constexpr std::size_t download_block_size = 32768;

// One transfer request and what serves it.
struct Transfer {
    MobileBackup2Client& client;
    const plist::Array& message;
    std::optional<double> percent;  // the overall percentage the message announced
    const std::filesystem::path& root;
    BackupDelegate& delegate;
    ProgressTracker& tracker;
};

[[nodiscard]] std::expected<void, PhonelinkError> handle_upload_files(const Transfer& transfer);
[[nodiscard]] std::expected<void, PhonelinkError> handle_download_files(const Transfer& transfer);

}  // namespace phonelink::services::mobilebackup2
