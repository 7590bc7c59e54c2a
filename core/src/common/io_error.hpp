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

}  // namespace tk_core
