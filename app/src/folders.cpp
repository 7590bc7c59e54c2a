#include "folders.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/display.hpp"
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

std::optional<std::string> refuse_app_folder_target(const Desktop& desktop, const fs::path& target) {
    const fs::path app = data_root(desktop);
    if (!within(resolved(app), resolved(target))) return std::nullopt;
    return fmt::format("{} is inside Threadkeep's own folder. Choose a folder outside {}.",
                       tk_core::display::path(target), tk_core::display::path(app));
}

}  // namespace threadkeep
