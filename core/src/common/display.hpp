#pragma once
// Text for the user from bytes the system gives: file names and paths may hold
// bytes that are not UTF-8, which are shown as U+FFFD.
#include <filesystem>
#include <string>
#include <string_view>

namespace tk_core::display {

// Each maximal ill-formed part becomes one U+FFFD; valid UTF-8 is unchanged.
std::string lossy_utf8(std::string_view bytes);

// The path as display text.
std::string path(const std::filesystem::path& p);

}  // namespace tk_core::display
