#pragma once
// What an encrypted backup holds of voicemail, gathered while it is decrypted:
// the census of voicemail-related file-list entries by domain and path shape,
// and one probe note per voicemail database or property list.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encrypted/encrypted.hpp"

namespace tk_core::voicemail_census {

using encrypted::Census;
using encrypted::CryptoError;

struct ProbeEntry {
    std::string file_id;
    std::string relative_path;
    std::string blob;
};

// Decrypts one listed file: its bytes, nothing when the backup folder lacks it, or the error.
using DecryptFile =
    std::function<std::expected<std::optional<std::string>, CryptoError>(std::string_view file_id, std::string_view blob)>;

// Counts one file-list row when it is related to voicemail, and lists the home
// domain's voicemail databases and property lists for the probe.
void census_row(std::string_view file_id, std::string_view domain, std::string_view relative_path,
                std::string_view blob, Census& census, std::vector<ProbeEntry>& probe_list);

// The path with digit-only, long or unusual names and unusual extensions replaced by placeholders.
std::string path_shape(std::string_view path);

// One note per entry, appended in order; the first decryption error ends the probe.
[[nodiscard]] std::expected<void, CryptoError> probe_voicemail_db(const std::vector<ProbeEntry>& probe_list,
                                                    const std::filesystem::path& destination,
                                                    const DecryptFile& decrypt, std::vector<std::string>& notes);

}  // namespace tk_core::voicemail_census
