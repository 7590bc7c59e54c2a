#pragma once
// The pull store as the commands reach it: opened afresh on every call under the store root, so
// that a store locked meanwhile answers "Unlock first." instead of being written behind its lock.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop.hpp"
#include "pulls/vault.hpp"
#include "state.hpp"

namespace threadkeep {

// Store root / "Vault", opened; "Unlock first." while the store is locked, else the store's error.
[[nodiscard]] std::expected<tk_core::vault::Vault, std::string> open_vault(const Desktop& desktop);

// The change-log folder of a scope: exactly "mac" names the one of this computer's copies (open
// while the store is locked); any other scope the pull store's.
[[nodiscard]] std::expected<std::filesystem::path, std::string> changes_dir(const Desktop& desktop,
                                                                             std::string_view scope);

// The saved pull rebuilt, checked, in a new "tk-vault-<pid>-<n>" folder of the temporary folder
// that is registered as a one-time copy; gives the backup folder inside it. On failure the new
// folder is deleted again and the error answered.
[[nodiscard]] std::expected<std::filesystem::path, std::string> open_saved(AppState& state, const Desktop& desktop,
                                                                            std::string_view id);

}  // namespace threadkeep
