#pragma once
// What the application's own writers leave in the store when their process dies before finishing:
// a copy of this computer's data still being made (MacPulls/.pulling-<pid>-<ms>), the pull store's
// temporary files (Vault/tmp/<pid>-<n>-<name>) and the temporary siblings of the JSON stores
// (<name>.<pid>-<n>-<hex>.tmp). None of them is ever read as data.
#include <cstdint>
#include <filesystem>

namespace tk_core::leftovers {

// Removes those of processes that no longer run below the store root (never this process's, nor
// anything reached through a symbolic link); failures are ignored. The number removed.
std::uint64_t sweep_store(const std::filesystem::path& store_root);

}  // namespace tk_core::leftovers
