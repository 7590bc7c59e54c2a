#pragma once
// Giving a finished folder its name without ever replacing what holds that name already. The file
// system's own rename-without-replacing is used where it has one; NFS, sshfs and FUSE file systems such
// as ntfs-3g lack it, and there the name is first claimed with a new empty folder (which fails when the
// name is taken) and the folder then renamed onto that claim, which a rename replaces in one step.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

namespace tk_core::folder_rename {

// Called with the name before a claim is made on it, so that the caller can record the claim where
// start-up finds what a killed process left; an error stops the rename before anything is made.
using BeforeClaim = std::function<std::error_code(const std::filesystem::path& claim)>;

// Renames the folder `from` to `to` unless `to` exists, whatever it is: then the error is
// std::errc::file_exists and nothing has moved. Any other failure leaves `from` where it was (a claim
// that could not be used is removed when still empty) and gives the file system's error.
[[nodiscard]] std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                                     const std::filesystem::path& to,
                                                                     const BeforeClaim& before_claim = {});

// A test seam: when set and it gives an errno, the file system's rename-without-replacing answers that
// errno instead of being called (EINVAL plays a file system that lacks it).
using NoReplaceHook = std::function<std::optional<int>(const std::filesystem::path& from, const std::filesystem::path& to)>;
void set_no_replace_hook(NoReplaceHook hook);

}  // namespace tk_core::folder_rename
