/*
 * Turns a backup file name into a path and tells whether the backup really holds a file there. A
 * lookup builds a plain place and one under "Snapshot", passes both through held_path, which
 * refuses what leads out of the backup folder, and lets modification times decide when both are
 * held. BackupLookup puts a per-folder memory in front of this, so that names in absent folders
 * cost no further file system calls. Its flags are the only shared state, and they are filled on
 * first use.
 */
#include "foundation/backup_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/echo.hpp"
#include "common/hashing.hpp"

namespace tk_core::library {

namespace fs = std::filesystem;

std::string sha1_hex(std::string_view text) { return hashing::sha1_hex(text); }

std::optional<std::string> not_a_backup(const fs::path& dir) {
    std::error_code ec;
    // symlink_status does not follow links, so a link or a folder with one of these names does not
    // count.
    const bool is_backup = std::ranges::any_of(std::array{"Info.plist", "Manifest.plist", "Manifest.db"}, [&](const char* name) {
        return fs::is_regular_file(fs::symlink_status(dir / name, ec));
    });
    if (is_backup) return std::nullopt;
    return fmt::format("{} is not an iPhone backup folder. Choose the folder of one backup, the one that holds "
                       "Info.plist and Manifest.plist.",
                       echo::path(dir));
}

namespace {

// The real path of a file with every link resolved, when it lies inside the (resolved) folder.
std::optional<fs::path> resolved_inside(const fs::path& backup_dir, const fs::path& file) {
    std::error_code ec;
    const fs::path real = fs::canonical(file, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    const fs::path root = fs::canonical(backup_dir, ec);
    if (ec) return std::nullopt;
    // Compares whole path parts, not characters: with root /b/a, the file /b/ab/x differs at "ab"
    // and is refused.
    auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r != root.end() || f == real.end()) return std::nullopt;
    return real;
}

}  // namespace

std::optional<fs::path> held_path(const fs::path& backup_dir, const fs::path& file) {
    // The usual case costs a few lstat calls: no link between the backup folder and the file.
    const fs::path rel = file.lexically_relative(backup_dir);
    // No relative path, or one that climbs out, can still lead inside once links are resolved, so
    // the slower check decides.
    if (rel.empty() || *rel.begin() == "..") return resolved_inside(backup_dir, file);
    fs::path at = backup_dir;
    struct stat st {};
    for (const auto& part : rel) {
        if (part == ".." || part == ".") return resolved_inside(backup_dir, file);
        at /= part;
        if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
        // A link may point to another place within the backup, so it is resolved rather than
        // refused.
        if (S_ISLNK(st.st_mode)) return resolved_inside(backup_dir, file);
    }
    // st still describes the last part of the path here, the file itself.
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return file;
}

bool holds(const fs::path& backup_dir, const fs::path& file) { return held_path(backup_dir, file).has_value(); }

fs::path backup_file(const fs::path& backup_dir, std::string_view name) {
    return find_backup_file(backup_dir, name).path;
}

BackupPlace find_backup_file(const fs::path& backup_dir, std::string_view name) {
    std::string_view folder = name.substr(0, 2);
    fs::path plain = backup_dir / folder / name;
    fs::path snapshot = backup_dir / "Snapshot" / folder / name;
    bool plain_is_file = holds(backup_dir, plain);
    bool snapshot_is_file = holds(backup_dir, snapshot);
    // Neither copy held also ends here, giving the plain path with held false.
    if (!snapshot_is_file) return {std::move(plain), plain_is_file};
    if (!plain_is_file) return {std::move(snapshot), true};
    std::error_code plain_ec, snapshot_ec;
    auto plain_time = fs::last_write_time(plain, plain_ec);
    auto snapshot_time = fs::last_write_time(snapshot, snapshot_ec);
    // Tested before plain_ec, so the plain copy wins when neither time can be read; equal times
    // keep it too.
    if (snapshot_ec) return {std::move(plain), true};
    if (plain_ec || snapshot_time > plain_time) return {std::move(snapshot), true};
    return {std::move(plain), true};
}

// Threads may race to the first look, but each stores its own lstat answer and the flag guards no
// other data, so relaxed order is enough.
bool BackupLookup::missing_folder(std::atomic<std::uint8_t>& known, std::string_view folder) const {
    auto state = known.load(std::memory_order_relaxed);
    if (state == unknown) {
        struct stat st {};
        // held_path gives up on a file at the first part of its path that lstat cannot find.
        state = ::lstat((dir_ / folder).c_str(), &st) != 0 ? missing : seen;
        known.store(state, std::memory_order_relaxed);
    }
    return state == missing;
}

// "3d0d…" gives 3 * 16 + 13 = 61. Upper-case digits give none, so each index stands for exactly
// one folder spelling and its flag cannot mix two.
std::optional<std::size_t> BackupLookup::folder_of(std::string_view name) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (name.size() < 3 || hex(name[0]) < 0 || hex(name[1]) < 0) return std::nullopt;
    return static_cast<std::size_t>(hex(name[0]) * 16 + hex(name[1]));
}

bool BackupLookup::lacks_snapshot(std::size_t folder, std::string_view two) const {
    if (missing_folder(snapshot_, "Snapshot")) return true;
    char sub[] = "Snapshot/xx";
    // "Snapshot/" takes indexes 0 to 8, so the two digits replace the x's at 9 and 10.
    sub[9] = two[0];
    sub[10] = two[1];
    return missing_folder(snapshot_folders_[folder], sub);
}

fs::path BackupLookup::plain(std::string_view name) const {
    // As dir_ / two / name, which splits the whole path again at every step.
    std::string text = dir_.native();
    // A folder path ending in a slash has no filename, and gets no second slash.
    if (dir_.has_filename()) text += '/';
    text.append(name.substr(0, 2)).append("/").append(name);
    return fs::path(std::move(text));
}

// The full comparison of both copies runs only when a snapshot folder may exist or the name has no
// folder index.
BackupPlace BackupLookup::find(std::string_view name) const {
    const auto folder = folder_of(name);
    if (!folder) return find_backup_file(dir_, name);
    const std::string_view two = name.substr(0, 2);
    if (!lacks_snapshot(*folder, two)) return find_backup_file(dir_, name);
    // No copy under "Snapshot": the plain place, held or not.
    fs::path place = plain(name);
    if (missing_folder(plain_folders_[*folder], two)) return {std::move(place), false};
    const bool held = holds(dir_, place);
    return {std::move(place), held};
}

bool BackupLookup::lacks(std::string_view name) const {
    const auto folder = folder_of(name);
    if (!folder) return false;
    const std::string_view two = name.substr(0, 2);
    return lacks_snapshot(*folder, two) && missing_folder(plain_folders_[*folder], two);
}

// "~/Library/a" and "/var/mobile/Library/a" both hash "MediaDomain-Library/a"; a path with neither
// prefix is hashed whole.
std::string sms_attachment_hash(std::string_view path) {
    if (path.starts_with("~/")) {
        path.remove_prefix(2);
    } else if (path.starts_with("/var/mobile/")) {
        path.remove_prefix(12);
    }
    return sha1_hex("MediaDomain-" + std::string(path));
}

}  // namespace tk_core::library
