#pragma once
// Writing the small JSON stores: never in place, so that a crash or a full disk
// leaves the old file whole, and never over a file that could not be read.
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/io_error.hpp"

namespace tk_core::store_file {

// Writes the bytes to a fresh sibling "<name>.<unique>.tmp" created exclusively with mode 0600
// (two writers, in one process or two, never share one), syncs it, renames it
// over the target and syncs the folder. On failure the target is unchanged and
// the temporary file is removed.
[[nodiscard]] std::expected<void, IoError> write_replacing(const std::filesystem::path& target, std::string_view bytes);

// Moves an existing file out of the way under "<name>.damaged", or
// "<name>.damaged-2", "-3" ... when that is taken; gives the new path.
[[nodiscard]] std::expected<std::filesystem::path, IoError> keep_aside(const std::filesystem::path& target);

}  // namespace tk_core::store_file
