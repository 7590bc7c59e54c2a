#include "common/folder_rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace tk_core::folder_rename {

namespace fs = std::filesystem;

namespace {

std::mutex hook_mutex;
NoReplaceHook hook;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// The file system's rename-without-replacing: 0, or the errno.
int native_no_replace(const fs::path& from, const fs::path& to) {
    {
        std::lock_guard lock(hook_mutex);
        if (hook) {
            if (std::optional<int> e = hook(from, to)) return *e;
        }
    }
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// What a file system answers when it has no rename-without-replacing.
bool unsupported(int e) { return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP; }

// Claims the name with a new empty folder (mkdir fails when anything holds it), then renames onto it:
// renaming a folder onto an empty folder replaces it in one step, and the only empty folder there is
// the claim just made.
std::expected<void, std::error_code> claim_and_rename(const fs::path& from, const fs::path& to,
                                                     const BeforeClaim& before_claim) {
    if (before_claim) {
        if (std::error_code e = before_claim(to)) return std::unexpected(e);
    }
    if (::mkdir(to.c_str(), 0700) != 0) return std::unexpected(errno_code(errno));
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    const int e = errno;
    // Something was put into the claim meanwhile: leave it be, the name is taken.
    if (::rmdir(to.c_str()) != 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
    return std::unexpected(errno_code(e));
}

}  // namespace

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to,
                                                       const BeforeClaim& before_claim) {
    const int e = native_no_replace(from, to);
    if (e == 0) return {};
    if (unsupported(e)) return claim_and_rename(from, to, before_claim);
    return std::unexpected(errno_code(e));
}

void set_no_replace_hook(NoReplaceHook h) {
    std::lock_guard lock(hook_mutex);
    hook = std::move(h);
}

}  // namespace tk_core::folder_rename
