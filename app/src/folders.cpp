#include "folders.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>

#include "common/echo.hpp"
#include "platform/mounts.hpp"
#include "platform/platform.hpp"
#include "storelock/lock.hpp"

namespace threadkeep {

namespace fs = std::filesystem;

fs::path data_root(const Desktop& desktop) { return desktop.data_root(); }

bool store_locked(const Desktop& desktop) { return tk_core::lock::locked(data_root(desktop)); }

fs::path store_root(const Desktop& desktop) { return tk_core::lock::store_root(data_root(desktop)); }

fs::path mac_pull_root(const Desktop& desktop) { return store_root(desktop) / "MacPulls"; }

fs::path home_folder(const Desktop& desktop) {
    if (auto v = desktop.env("TK_TEST_HOME"); v && !v->empty() && fs::path(*v).is_absolute()) return *v;
    fs::path home = tk_core::platform::home_dir();
    return home.empty() ? tk_core::platform::temp_dir() : home;
}

fs::path backups_root(const Desktop& desktop) { return data_root(desktop) / "Backups"; }

fs::path staging_records(const Desktop& desktop) { return data_root(desktop) / "Staging"; }

fs::path owners_file(const Desktop& desktop) { return store_root(desktop) / "owners.json"; }

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? fs::absolute(p, ec).lexically_normal() : r;
}

bool within(const fs::path& outer, const fs::path& inner) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

namespace {

// Whether the folder, or one above it that exists, is the same file as `app` (device and inode):
// a bind mount, a second link or another letter case reaches it by a path of its own.
bool same_folder_or_below(const struct stat& app, fs::path p) {
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && st.st_dev == app.st_dev && st.st_ino == app.st_ino) return true;
        fs::path up = p.parent_path();
        if (up == p || up.empty()) return false;
        p = std::move(up);
    }
}

// Whether the folder lies in `app` on their filesystem: a bind mount of a folder inside it shows
// that folder elsewhere, with a device and inode of its own that no walk up from the target meets.
bool inside_on_its_filesystem(const fs::path& app, const fs::path& where) {
    const auto a = tk_core::platform::fs_place(app);
    const auto t = a ? tk_core::platform::fs_place(where) : std::nullopt;
    return t && a->device == t->device && within(a->in_fs, t->in_fs);
}

}  // namespace

std::optional<std::string> refuse_app_folder_target(const Desktop& desktop, const fs::path& target) {
    const fs::path app = data_root(desktop);
    struct stat app_st {};
    const fs::path where = resolved(target);
    // The path text still judges a target below an application folder not made yet.
    const bool inside = within(resolved(app), where) ||
                        (::stat(app.c_str(), &app_st) == 0 && same_folder_or_below(app_st, where)) ||
                        inside_on_its_filesystem(resolved(app), where);
    if (!inside) return std::nullopt;
    return fmt::format("{} is inside Threadkeep's own folder. Choose a folder outside {}.",
                       tk_core::echo::path(target), tk_core::echo::path(app));
}

}  // namespace threadkeep
