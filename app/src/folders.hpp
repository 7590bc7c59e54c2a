#pragma once
// The folders the commands work in, computed afresh on every call so that a store locked or
// unlocked while the program runs is seen at once.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop.hpp"

namespace threadkeep {

// The answer of every command that would read or write under the store root while the store is
// locked (the unmounted mount point would read as an empty store, and a write there would put
// plaintext where the image belongs).
inline constexpr std::string_view unlock_first = "Unlock first.";

// The application folder.
std::filesystem::path data_root(const Desktop& desktop);
// The store is protected and not open (also while its image's process is dead).
bool store_locked(const Desktop& desktop);
// Where the stored data lies: the application folder, or the encrypted store's mount point
// whenever protection is on (locked or not).
std::filesystem::path store_root(const Desktop& desktop);
// The store root / "MacPulls": the copies of this computer's data.
std::filesystem::path mac_pull_root(const Desktop& desktop);
// TK_TEST_HOME when set to an absolute folder, else the user's home folder, else the temporary folder.
std::filesystem::path home_folder(const Desktop& desktop);

// Application folder / "Backups": the phone copies, always beside the protected store.
std::filesystem::path backups_root(const Desktop& desktop);
// Application folder / "Staging": the records of the places outside it that writers fill
// (an export's staging folder, an update's download), kept beside the protected store.
std::filesystem::path staging_records(const Desktop& desktop);
// Store root / "owners.json".
std::filesystem::path owners_file(const Desktop& desktop);

// The path with links, "." and ".." resolved as far as it exists, so that a folder is judged
// where it really lies ("Backups/../x" is not inside Backups).
std::filesystem::path resolved(const std::filesystem::path& p);
// Whether `inner` is `outer` or lies below it, component by component.
bool within(const std::filesystem::path& outer, const std::filesystem::path& inner);

// The refusal of a folder the user names as a target (an export's destination) when it is the
// application folder or lies inside it, judged by identity (device and inode of the target and
// each existing folder above it), so that no path reaches it: what is written there
// would land in the store's own folders (under the mount point of a locked store it would even
// keep the store from opening). None for any other folder.
std::optional<std::string> refuse_app_folder_target(const Desktop& desktop, const std::filesystem::path& target);

}  // namespace threadkeep
