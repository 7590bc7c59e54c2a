#include "foundation/backup_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "common/hashing.hpp"

namespace tk_core::library {

namespace fs = std::filesystem;

std::string sha1_hex(std::string_view text) { return hashing::sha1_hex(text); }

namespace {

// The real path of a file with every link resolved, when it lies inside the (resolved) folder.
std::optional<fs::path> resolved_inside(const fs::path& backup_dir, const fs::path& file) {
    std::error_code ec;
    const fs::path real = fs::canonical(file, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    const fs::path root = fs::canonical(backup_dir, ec);
    if (ec) return std::nullopt;
    auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (r != root.end() || f == real.end()) return std::nullopt;
    return real;
}

}  // namespace

std::optional<fs::path> held_path(const fs::path& backup_dir, const fs::path& file) {
    // The usual case costs a few lstat calls: no link between the backup folder and the file.
    const fs::path rel = file.lexically_relative(backup_dir);
    if (rel.empty() || *rel.begin() == "..") return resolved_inside(backup_dir, file);
    fs::path at = backup_dir;
    struct stat st {};
    for (const auto& part : rel) {
        if (part == ".." || part == ".") return resolved_inside(backup_dir, file);
        at /= part;
        if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode)) return resolved_inside(backup_dir, file);
    }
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
    if (!snapshot_is_file) return {std::move(plain), plain_is_file};
    if (!plain_is_file) return {std::move(snapshot), true};
    std::error_code plain_ec, snapshot_ec;
    auto plain_time = fs::last_write_time(plain, plain_ec);
    auto snapshot_time = fs::last_write_time(snapshot, snapshot_ec);
    if (snapshot_ec) return {std::move(plain), true};
    if (plain_ec || snapshot_time > plain_time) return {std::move(snapshot), true};
    return {std::move(plain), true};
}

bool BackupLookup::missing_folder(std::atomic<std::uint8_t>& known, const fs::path& folder) const {
    auto state = known.load(std::memory_order_relaxed);
    if (state == unknown) {
        struct stat st {};
        // held_path gives up on a file at the first part of its path that lstat cannot find.
        state = ::lstat(folder.c_str(), &st) != 0 ? missing : seen;
        known.store(state, std::memory_order_relaxed);
    }
    return state == missing;
}

BackupPlace BackupLookup::find(std::string_view name) const {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (name.size() < 3 || hex(name[0]) < 0 || hex(name[1]) < 0) return find_backup_file(dir_, name);
    const auto folder = static_cast<std::size_t>(hex(name[0]) * 16 + hex(name[1]));
    const std::string_view two = name.substr(0, 2);
    if (!missing_folder(snapshot_, dir_ / "Snapshot") &&
        !missing_folder(snapshot_folders_[folder], dir_ / "Snapshot" / two)) {
        return find_backup_file(dir_, name);
    }
    // No copy under "Snapshot": the plain place, held or not.
    fs::path plain = dir_ / two / name;
    if (missing_folder(plain_folders_[folder], dir_ / two)) return {std::move(plain), false};
    const bool held = holds(dir_, plain);
    return {std::move(plain), held};
}

std::string sms_attachment_hash(std::string_view path) {
    if (path.starts_with("~/")) {
        path.remove_prefix(2);
    } else if (path.starts_with("/var/mobile/")) {
        path.remove_prefix(12);
    }
    return sha1_hex("MediaDomain-" + std::string(path));
}

}  // namespace tk_core::library
