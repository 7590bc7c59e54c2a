#pragma once
// The folders the commands work in, computed afresh on every call so that a store locked or
// unlocked while the program runs is seen at once.
#include <filesystem>

#include "desktop.hpp"

namespace threadkeep {

// The application folder.
std::filesystem::path data_root(const Desktop& desktop);
// Application folder / "Backups": the phone copies, always beside the protected store.
std::filesystem::path backups_root(const Desktop& desktop);

}  // namespace threadkeep
