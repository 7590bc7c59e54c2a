#pragma once
// The error of a file-system step: which path, and what the system said.
#include <filesystem>
#include <string>
#include <system_error>

namespace tk_core {

struct IoError {
    std::filesystem::path path;
    std::error_code code;

    std::string message() const;
};

// What the file layer refuses on its own, beside the system's errors.
enum class FileRefusal {
    not_regular = 1,  // a folder, a named pipe, a device, a socket
    link,             // a symbolic link where none is followed
};

std::error_code make_error_code(FileRefusal refusal);

// The disk (or the user's share of it) has no room left: ENOSPC or EDQUOT.
bool is_disk_full(const std::error_code& code);

}  // namespace tk_core

template <>
struct std::is_error_code_enum<tk_core::FileRefusal> : std::true_type {};
