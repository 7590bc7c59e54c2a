#pragma once
// Where a path lies on its filesystem, whichever mount reaches it: a bind mount shows one folder
// at a second place, so two paths that share no text can name one file.
#include <filesystem>
#include <optional>
#include <string>

namespace tk_core::platform {

struct FsPlace {
    std::string device;              // the filesystem's device, e.g. "8:1"
    std::filesystem::path in_fs;     // the path from that filesystem's own root
    friend bool operator==(const FsPlace&, const FsPlace&) = default;
};

// The place of an absolute path without links or "..", by the deepest mount it lies under; its
// last parts need not exist. None when the mount table cannot be read.
std::optional<FsPlace> fs_place(const std::filesystem::path& resolved);

}  // namespace tk_core::platform
