#include "storelock/reset.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <ranges>
#include <cerrno>

#include <vector>

#include "common/display.hpp"
#include "common/echo.hpp"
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

// On disk, each file once; a file (not a folder) by its own size.
std::uint64_t bytes_of(const fs::path& p) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(p, ec))) {
        const auto n = fs::file_size(p, ec);
        return ec ? 0 : n;
    }
    return macpull::disk_bytes(p);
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

// What unlocks found in the mount point are the user's files, never the application's: they go
// back into the application folder (made again for them) under a free name before the rest is
// deleted. False when one could not be moved: the rest is then not deleted either, and the next
// start tries again.
bool keep_found(const fs::path& aside, const fs::path& base) {
    const auto found = lock::found_while_locked(aside);
    if (found.empty()) return true;
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return false;
    bool all = true;
    // Last made first, so that each keeps its own name where it is free (a start since may have
    // made the folder anew); the mount point's files take the next free name.
    for (const auto& f : std::views::reverse(found)) {
        std::error_code ec;
        fs::path to = base / f.filename();
        if (f.filename() == lock::mount_name || fs::exists(fs::symlink_status(to, ec))) to = lock::found_aside_name(base);
        fs::rename(f, to, ec);
        all = all && !ec;
    }
    return all;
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
    json::Value found = json::Value::array();
    for (const auto& f : s.found_while_locked) {
        json::Value item = json::Value::object();
        item["path"] = display::path(f.path);
        item["bytes"] = f.bytes;
        found.push_back(std::move(item));
    }
    v["found_while_locked"] = std::move(found);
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
    std::uint64_t found_bytes = 0;
    for (const auto& f : lock::found_while_locked(base)) {
        s.found_while_locked.push_back({f, bytes_of(f)});
        found_bytes += s.found_while_locked.back().bytes;
    }
    // Each file once, so the dialog's figure is what erasing frees; the found files stay.
    if (state.on) {
        s.bytes = macpull::disk_bytes(base / lock::image_name);
    } else {
        const std::uint64_t all = macpull::disk_bytes(base);
        s.bytes = all - std::min(found_bytes, all);
    }
    return s;
}

std::optional<library::Error> refusal(const fs::path& base) {
    if (base.filename() != app_identifier) return library::Error::not_found(echo::path(base));
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(base, ec)))
        return library::Error::other(fmt::format(
            "{} is a link to another folder, not the application's own folder, so nothing was reset or deleted.",
            echo::path(base)));
    return std::nullopt;
}

std::expected<void, library::Error> erase(const fs::path& base) {
    if (auto refused = refusal(base)) return std::unexpected(std::move(*refused));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(base, ec))) return {};
    const std::string prefix = erasing_prefix();
    for (int n = 0;; ++n) {
        const fs::path aside = base.parent_path() / fmt::format("{}{}-{}", prefix, platform::current_pid(), n);
        std::error_code taken;
        if (fs::exists(fs::symlink_status(aside, taken))) continue;
        fs::rename(base, aside, ec);
        if (ec) return std::unexpected(library::Error::file(ec));
        step("moved aside");
        if (!keep_found(aside, base))
            return std::unexpected(library::Error::other(fmt::format(
                "The reset is done, but the files found while the store was locked could not be moved back into "
                "{}: they are in {}.",
                echo::path(base), echo::path(aside))));
        step("found kept");
        delete_aside(aside);
        return {};
    }
}

bool erase_interrupted(const fs::path& base) { return !left_by_dead_erases(base).empty(); }

void finish_erase(const fs::path& base, platform::ImageTool& tool) {
    for (const auto& e : left_by_dead_erases(base)) {
        // An image still mounted (or dead) inside would stop the deletion halfway.
        (void)lock::lock(e, tool);
        if (keep_found(e, base)) delete_aside(e);
    }
}

}  // namespace tk_core::reset
