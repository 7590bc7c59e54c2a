#include "storelock/reset.hpp"

#include "common/display.hpp"
#include "common/files.hpp"
#include "devices/owners.hpp"
#include "foundation/changelog.hpp"
#include "macpull/disk_space.hpp"
#include "people/merges.hpp"
#include "pulls/macpull_copy.hpp"
#include "storelock/lock.hpp"
#include "storelock/saved_exports.hpp"

namespace tk_core::reset {

namespace fs = std::filesystem;

namespace {

template <class Keep>
std::uint64_t count_entries(const fs::path& folder, Keep keep) {
    auto entries = files::list_dir(folder);
    if (!entries) return 0;
    std::uint64_t n = 0;
    for (const auto& e : *entries)
        if (keep(e)) ++n;
    return n;
}

}  // namespace

json::Value to_json(const Stored& s) {
    json::Value v = json::Value::object();
    v["mac_pulls"] = s.mac_pulls;
    v["saved_iphone_pulls"] = s.saved_iphone_pulls;
    v["iphone_copies"] = s.iphone_copies;
    v["change_logs"] = s.change_logs;
    v["logged_messages"] = s.logged_messages;
    v["owners"] = s.owners;
    v["merges"] = s.merges;
    v["saved_exports"] = s.saved_exports;
    v["protected"] = s.protected_;
    v["bytes"] = s.bytes;
    return v;
}

Stored stored(const fs::path& base) {
    const fs::path root = lock::store_root(base);
    Stored s;
    for (const fs::path& folder : {root / "MacPulls" / "changes", root / "Vault" / "changes"}) {
        for (const auto& log : changelog::load_all(folder)) {
            ++s.change_logs;
            s.logged_messages += log.removed.size();
        }
    }
    s.mac_pulls = macpull::list(root / "MacPulls").size();
    s.saved_iphone_pulls = count_entries(root / "Vault" / "pulls", [](const fs::path& p) {
        return p.extension() == ".json";
    });
    // The one-time phone copies stay in the application folder itself, outside the image.
    s.iphone_copies = count_entries(base / "Backups", [](const fs::path& p) {
        std::error_code ec;
        return fs::is_directory(p, ec);
    });
    s.owners = devices::Owners::load(root / "owners.json").by_device.size();
    s.merges = merges::Merges::load(root).decisions();
    s.saved_exports = saved_exports::SavedExports::load(root).items.size();
    auto state = lock::status(base);
    s.protected_ = state.on && !state.open;
    // Each file once, so the dialog's figure is what erasing frees.
    s.bytes = macpull::disk_bytes(state.on ? base / lock::image_name : base);
    return s;
}

std::expected<void, library::Error> erase(const fs::path& base) {
    auto refuse = std::unexpected(library::Error::not_found(display::path(base)));
    if (base.filename() != app_identifier) return refuse;
    std::error_code ec;
    auto st = fs::symlink_status(base, ec);
    if (!fs::exists(st)) return {};
    if (fs::is_symlink(st)) return refuse;
    fs::remove_all(base, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(library::Error::file(ec));
    return {};
}

}  // namespace tk_core::reset
