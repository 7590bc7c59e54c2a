/*
 * Tracks folders that may be deleted after reading, by resolved path, and deletes them once their
 * libraries are closed. The set of registered folders decides: drop_one_time works out which
 * folder lies behind a closed library, but remove deletes it only if it was added before. The
 * mutex guards the set alone and is released before the slow deletion on disk.
 */
#include "one_time.hpp"

#include <algorithm>

#include "backup/pull_info.hpp"
#include "folders.hpp"
#include "platform/platform.hpp"

namespace threadkeep {

namespace fs = std::filesystem;
namespace library = tk_core::library;

namespace {

// Compares component by component, so "/a/bc" is not inside "/a/b". Equal paths give false, also
// when either ends in a slash: "/a/b/" against "/a/b" leaves only an empty last component.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    // A trailing empty component of `outer` ("dir/") matches anything.
    if (o != outer.end() && !(std::next(o) == outer.end() && o->empty())) return false;
    return i != inner.end() && !(std::next(i) == inner.end() && i->empty());
}

bool one_time_temp_name(const fs::path& folder) {
    std::string name = folder.filename().native();
    return name.starts_with("tk-vault-") || name.starts_with("tk-decrypted-");
}

// Deletes the folder with everything in it; false when something of it is still there.
bool delete_whole(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    // The outcome is judged by what is left on disk, not by the error of remove_all, so a folder
    // that was already gone counts as deleted. The status is taken without following a link.
    return !fs::exists(fs::symlink_status(folder, ec));
}

}  // namespace

void OneTimeCopies::add(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    folders_.insert(resolved(folder));
}

bool OneTimeCopies::contains(const fs::path& folder) const {
    std::lock_guard lock(mutex_);
    return folders_.contains(resolved(folder));
}

bool OneTimeCopies::remove(const fs::path& folder) {
    fs::path key = resolved(folder);
    {
        std::lock_guard lock(mutex_);
        // An unregistered folder answers true, so callers don't report it as left behind. Erasing
        // before deleting means only one of two concurrent callers goes on to delete.
        if (folders_.erase(key) == 0) return true;
    }
    return delete_whole(key);
}

std::vector<fs::path> OneTimeCopies::remove_extracts() {
    std::vector<fs::path> extracts;
    {
        std::lock_guard lock(mutex_);
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (one_time_temp_name(*it)) {
                extracts.push_back(*it);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The predicate does the deleting: folders that are gone drop out of the list, and those still
    // there remain as the result.
    std::erase_if(extracts, delete_whole);
    return extracts;
}

std::optional<fs::path> pull_folder(const fs::path& backups_root, const fs::path& path) {
    if (!path.has_relative_path() || path.relative_path().empty()) return std::nullopt;
    fs::path parent = path.parent_path();
    if (parent == path) return std::nullopt;
    // For "Backups/x/y" this gives "Backups/x"; for "Backups/x" the parent is the root itself, so
    // there is none.
    if (!strictly_inside(parent, backups_root)) return std::nullopt;
    return parent;
}

std::vector<fs::path> drop_one_time(std::vector<library::Library> removed, std::span<const library::Library> remaining,
                                    OneTimeCopies& copies, const fs::path& backups_root) {
    std::vector<fs::path> left;
    std::vector<fs::path> in_use;
    for (const auto& lib : remaining) {
        // Resolved like the removed folders below, so two spellings of one folder compare equal.
        if (const fs::path* dir = library::backup_dir_of(lib.source())) in_use.push_back(resolved(*dir));
    }
    const fs::path temp = resolved(tk_core::platform::temp_dir());
    const fs::path backups = resolved(backups_root);
    for (auto& lib : removed) {
        const fs::path* dir_ptr = library::backup_dir_of(lib.source());
        if (dir_ptr == nullptr) {
            library::Library closing = std::move(lib);
            continue;
        }
        // Taken before the library is moved away, as the pointer may lead into it.
        const fs::path dir = resolved(*dir_ptr);
        { library::Library closing = std::move(lib); }  // removes its snapshot
        if (std::ranges::find(in_use, dir) != in_use.end()) continue;
        const fs::path parent = dir.parent_path();
        // The source reads a folder inside the temporary one, so the parent is what gets deleted,
        // and only when it lies directly in the temporary folder.
        if (parent.has_filename() && parent.parent_path() == temp && one_time_temp_name(parent)) {
            if (!copies.remove(parent)) left.push_back(parent);
            continue;
        }
        auto info = tk_core::backup::read_pull_info(dir);
        // Without readable pull information the copy stays, just as a kept one does.
        if (!info || info->keep) continue;
        if (auto copy = pull_folder(backups, dir); copy && !copies.remove(*copy)) left.push_back(*copy);
    }
    return left;
}

}  // namespace threadkeep
