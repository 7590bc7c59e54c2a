/*
 * Clears the store of what dead processes left behind. An entry is removed when its name carries
 * the id of a process that is gone and its type is the expected one; folders that cannot be listed
 * count as zero and the sweep goes on.
 */
#include "pulls/leftovers.hpp"

#include <string>
#include <string_view>

#include "common/files.hpp"
#include "foundation/snapshot_files.hpp"

namespace tk_core::leftovers {

namespace fs = std::filesystem;

namespace {

// "<target>.<pid>-<n>-<hex>.tmp" of a process that is gone.
bool dead_store_temp(std::string_view name) {
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    // The target's own name may hold dots, so the last one counts: "a.json.12-3-ff.tmp" hands
    // "12-3-ff" to owner_gone.
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && library::owner_gone(name.substr(dot + 1), "");
}

fs::file_type type_of(const fs::path& p) {
    // symlink_status reports a link as a link, and a failed lookup matches neither wanted type, so
    // both stay.
    std::error_code ec;
    return fs::symlink_status(p, ec).type();
}

bool remove_entry(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    return !ec;
}

template <class Dead>
std::uint64_t sweep_folder(const fs::path& folder, fs::file_type type, Dead dead) {
    auto entries = files::list_dir(folder);
    if (!entries) return 0;
    std::uint64_t removed = 0;
    // The name is tested first, so the disk is asked for the type of dead entries alone.
    for (const auto& e : *entries)
        if (dead(e.filename().string()) && type_of(e) == type && remove_entry(e)) ++removed;
    return removed;
}

std::uint64_t sweep_json_temps(const fs::path& folder) {
    return sweep_folder(folder, fs::file_type::regular, dead_store_temp);
}

}  // namespace

std::uint64_t sweep_store(const fs::path& root) {
    const fs::path mac = root / "MacPulls";
    std::uint64_t removed = sweep_json_temps(root);
    removed += sweep_folder(mac, fs::file_type::directory,
                            [](std::string_view name) { return library::owner_gone(name, ".pulling-"); });
    removed += sweep_json_temps(mac);
    removed += sweep_json_temps(mac / "changes");
    if (auto pulls = files::list_dir(mac)) {
        for (const auto& p : *pulls)
            if (type_of(p) == fs::file_type::directory) removed += sweep_json_temps(p);
    }
    removed += sweep_folder(root / "Vault" / "tmp", fs::file_type::regular,
                            [](std::string_view name) { return library::owner_gone(name, ""); });
    removed += sweep_json_temps(root / "Vault" / "changes");
    return removed;
}

}  // namespace tk_core::leftovers
