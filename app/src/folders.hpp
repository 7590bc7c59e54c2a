#pragma once
// The folders the commands work in, computed afresh on every call so that a store locked or
// unlocked while the program runs is seen at once.
#include <filesystem>
#include <string_view>

#include "desktop.hpp"

namespace threadkeep {

// The answer of every command that would write under the store root while the store is locked.
inline constexpr std::string_view unlock_first = "Unlock first.";

// The application folder.
std::filesystem::path data_root(const Desktop& desktop);
// The store root: the mount point of the protected image while protection is on, else the
// application folder.
std::filesystem::path store_root(const Desktop& desktop);
// Application folder / "Backups": the phone copies, always beside the protected store.
std::filesystem::path backups_root(const Desktop& desktop);
// Store root / "owners.json".
std::filesystem::path owners_file(const Desktop& desktop);

}  // namespace threadkeep
