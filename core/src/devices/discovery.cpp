/*
 * Turns a folder of Finder backups into a sorted list of descriptions. discover lists the root and
 * hands each entry to found_backup, which drops what is not a backup and otherwise gathers date,
 * encryption, messages and device into one record. Trouble inside one entry costs that entry or
 * one of its fields; failing to list the root is what reaches the caller as an error.
 */
#include "devices/discovery.hpp"

#include <algorithm>

#include "common/echo.hpp"
#include "common/files.hpp"
#include "common/plist.hpp"
#include "encrypted/encrypted.hpp"
#include "foundation/backup_files.hpp"
#include "platform/platform.hpp"

namespace tk_core::devices {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// No file, a plist that is not a dictionary and a value that is not a date all give no date, so
// the backup is still listed, just after the dated ones.
std::optional<time::UtcTime> last_backup_date(const fs::path& dir) {
    auto bytes = files::read_file(dir / "Info.plist");
    if (!bytes) return std::nullopt;
    auto root = plist::read(*bytes);
    if (!root || root->as_dict() == nullptr) return std::nullopt;
    const plist::Value* v = root->as_dict()->find("Last Backup Date");
    if (v == nullptr || !v->as_date()) return std::nullopt;
    return plist::to_utc(*v->as_date());
}

}  // namespace

json::Value to_json(const FoundBackup& backup) {
    json::Value v = json::Value::object();
    v["dir"] = backup.dir.string();
    v["device"] = to_json(backup.device);
    v["last_backup"] = json::time_or_null(backup.last_backup);
    v["encrypted"] = backup.encrypted;
    v["has_messages"] = backup.has_messages ? json::Value(*backup.has_messages) : json::Value(nullptr);
    return v;
}

std::optional<fs::path> finder_backup_root() { return platform::finder_backup_root(); }

std::expected<std::vector<FoundBackup>, library::Error> discover(const fs::path& root) {
    auto entries = files::list_dir(root);
    if (!entries) {
        const std::error_code& ec = entries.error().code;
        if (ec == std::errc::no_such_file_or_directory) return std::vector<FoundBackup>{};
        if (platform::is_access_denied(ec)) return std::unexpected(library::Error::blocked(echo::path(root)));
        return std::unexpected(library::Error::file(ec));
    }
    std::vector<FoundBackup> found;
    for (const fs::path& entry : *entries) {
        if (auto b = found_backup(entry)) found.push_back(std::move(*b));
    }
    // Newest first; a backup without a date after every dated one.
    std::stable_sort(found.begin(), found.end(), [](const FoundBackup& a, const FoundBackup& b) {
        // Dated before undated is true, the reverse false, and two undated backups compare equal.
        // That keeps the ordering strict, as the sort requires, and leaves ties in listing order.
        if (!a.last_backup || !b.last_backup) return a.last_backup.has_value() && !b.last_backup.has_value();
        return *a.last_backup > *b.last_backup;
    });
    return found;
}

std::optional<FoundBackup> found_backup(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    // Either plist is enough: a folder with only one of them still counts as a backup.
    if (!is_file(dir / "Manifest.plist") && !is_file(dir / "Info.plist")) return std::nullopt;

    FoundBackup b;
    b.dir = dir;
    auto info = info_plist(dir);
    b.last_backup = last_backup_date(dir);
    b.encrypted = encrypted::is_encrypted(dir);
    // Needs encrypted set first. A manifest that does not read counts as not encrypted, so such a
    // backup is looked into as well.
    if (!b.encrypted) b.has_messages = library::holds(dir, library::backup_file(dir, library::backup_names::sms_db));
    b.device = device_of(library::Source{library::IphoneBackup{dir, info}}, std::nullopt);
    return b;
}

}  // namespace tk_core::devices
