#pragma once
// Serves the phone's DeviceLink requests during a backup, one at a time, until
// the phone ends it. Every path the phone names is mapped into the backup root;
// one that would name the root itself is refused.
#include <expected>
#include <filesystem>
#include <optional>

#include "common/plist.hpp"
#include "error.hpp"
#include "services/backup_delegate.hpp"
#include "services/mobilebackup2.hpp"

namespace phonelink::services::mobilebackup2 {

// Gives the dictionary of the phone's final "DLMessageProcessMessage", or nothing
// when the phone ended otherwise.
[[nodiscard]] std::expected<std::optional<plist::Dict>, PhonelinkError> process_dl_loop(MobileBackup2Client& client,
                                                                          const std::filesystem::path& root,
                                                                          BackupDelegate& delegate);

}  // namespace phonelink::services::mobilebackup2
