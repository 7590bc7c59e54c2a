#pragma once
// Helpers that the pull store's sources share; not for use outside the store.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fd.hpp"
#include "pulls/vault.hpp"

namespace tk_core::vault::detail {

Error sys_error(const std::filesystem::path& path, std::error_code ec);
Error sys_error(const std::filesystem::path& path, int errnum);

// The store's lock file held for the object's life: exclusive for saving and deleting, shared
// for rebuilding, so a clean-up never removes an object that a save is about to name or that a
// rebuild is reading.
class StoreLock {
public:
    StoreLock(const std::filesystem::path& root, bool exclusive);
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    fd::Fd fd_;
};

struct TempFile {
    std::filesystem::path path;
    fd::Fd fd;
};

// A new file in the folder named "<pid>-<n>-<name>", created exclusively.
std::expected<TempFile, Error> create_temp(const std::filesystem::path& tmp_dir, std::string_view final_name);
bool exists_no_follow(const std::filesystem::path& p);
std::string relative_text(const std::filesystem::path& folder, const std::filesystem::path& file);
bool is_hash(std::string_view h);

}  // namespace tk_core::vault::detail
