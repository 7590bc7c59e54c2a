#include "foundation/backup_files.hpp"

#include <string>
#include <system_error>

#include "common/hashing.hpp"

namespace tk_core::library {

namespace fs = std::filesystem;

std::string sha1_hex(std::string_view text) { return hashing::sha1_hex(text); }

fs::path backup_file(const fs::path& backup_dir, std::string_view name) {
    std::string_view folder = name.substr(0, 2);
    fs::path plain = backup_dir / folder / name;
    fs::path snapshot = backup_dir / "Snapshot" / folder / name;
    std::error_code ec;
    bool plain_is_file = fs::is_regular_file(plain, ec);
    bool snapshot_is_file = fs::is_regular_file(snapshot, ec);
    if (!snapshot_is_file) return plain;
    if (!plain_is_file) return snapshot;
    std::error_code plain_ec, snapshot_ec;
    auto plain_time = fs::last_write_time(plain, plain_ec);
    auto snapshot_time = fs::last_write_time(snapshot, snapshot_ec);
    if (snapshot_ec) return plain;
    if (plain_ec || snapshot_time > plain_time) return snapshot;
    return plain;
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
