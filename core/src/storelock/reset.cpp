#include "storelock/reset.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/display.hpp"
#include "common/files.hpp"
#include "devices/owners.hpp"
#include "foundation/changelog.hpp"
#include "foundation/snapshot_files.hpp"
#include "macpull/disk_space.hpp"
#include "platform/platform.hpp"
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

// The name an erase gives the folder before deleting it, up to the process id.
std::string erasing_prefix() { return fmt::format(".{}-erasing-", app_identifier); }

std::function<void(std::string_view)>& step_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

void step(std::string_view name) {
    if (step_hook()) step_hook()(name);
}

// Deletes the folder entry by entry, the image first, so that the hook sees each step.
void delete_aside(const fs::path& aside) {
    std::error_code ec;
    fs::remove_all(aside / lock::image_name, ec);
    step(lock::image_name);
    if (auto entries = files::list_dir(aside)) {
        for (const auto& e : *entries) {
            fs::remove_all(e, ec);
            step(e.filename().string());
        }
    }
    fs::remove_all(aside, ec);
}

// The folders beside `base` that erases of processes no longer running moved aside.
std::vector<fs::path> left_by_dead_erases(const fs::path& base) {
    std::vector<fs::path> left;
    auto entries = files::list_dir(base.parent_path());
    if (!entries) return left;
    const std::string prefix = erasing_prefix();
    for (const auto& e : *entries) {
        std::error_code ec;
        if (library::owner_gone(e.filename().string(), prefix) &&
            fs::symlink_status(e, ec).type() == fs::file_type::directory)
            left.push_back(e);
    }
    return left;
}

}  // namespace

void set_step_hook(std::function<void(std::string_view)> hook) { step_hook() = std::move(hook); }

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
    const std::string prefix = erasing_prefix();
    for (int n = 0;; ++n) {
        const fs::path aside = base.parent_path() / fmt::format("{}{}-{}", prefix, platform::current_pid(), n);
        std::error_code taken;
        if (fs::exists(fs::symlink_status(aside, taken))) continue;
        fs::rename(base, aside, ec);
        if (ec) return std::unexpected(library::Error::file(ec));
        step("moved aside");
        delete_aside(aside);
        return {};
    }
}

bool erase_interrupted(const fs::path& base) { return !left_by_dead_erases(base).empty(); }

void finish_erase(const fs::path& base, platform::ImageTool& tool) {
    for (const auto& e : left_by_dead_erases(base)) {
        // An image still mounted (or dead) inside would stop the deletion halfway.
        (void)lock::lock(e, tool);
        delete_aside(e);
    }
}

}  // namespace tk_core::reset
