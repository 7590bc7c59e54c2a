#pragma once
// Reading files and listing folders through one layer, so that tests can make
// a read or a listing fail (as root, chmod denies nothing).
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/io_error.hpp"

namespace tk_core::files {

enum class Op { read, list };

// A test seam: when set and it returns an error for a path, that operation fails with it.
using FaultHook = std::function<std::optional<std::error_code>(const std::filesystem::path&, Op)>;
void set_fault_hook(FaultHook hook);

// The injected error for this path and operation, if any.
std::optional<std::error_code> injected_fault(const std::filesystem::path& path, Op op);

std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// Opens a file for streamed reading in binary mode.
std::expected<std::ifstream, IoError> open_read(const std::filesystem::path& path);

// The entries of a folder (full paths), in no particular order.
std::expected<std::vector<std::filesystem::path>, IoError> list_dir(const std::filesystem::path& path);

}  // namespace tk_core::files
