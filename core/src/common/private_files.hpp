#pragma once
// Folders and files that hold private copies (decrypted backups, probe files):
// folders are created readable by this user only (0700), files 0600, and no
// symbolic link is followed inside them.
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/io_error.hpp"

namespace tk_core::private_files {

// Creates the folder and its missing parents with mode 0700. An existing folder
// is kept as it is (a second copy into the same place overwrites files).
[[nodiscard]] std::expected<void, IoError> create_dirs(const std::filesystem::path& folder);

// Creates `name` inside `parent` with mode 0700, or accepts it when it is
// already a real folder; a symbolic link or another kind of file is refused.
[[nodiscard]] std::expected<std::filesystem::path, IoError> create_subdir(const std::filesystem::path& parent, std::string_view name);

// Creates or truncates the file with mode 0600 and writes all bytes; a symbolic
// link in its place is refused.
[[nodiscard]] std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tk_core::private_files
