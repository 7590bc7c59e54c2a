#include "storelock/saved_exports.hpp"

#include <algorithm>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/store_file.hpp"
#include "common/private_files.hpp"

namespace tk_core::saved_exports {

namespace fs = std::filesystem;

namespace {

std::optional<SavedExports> from_items(const json::Value& items) {
    if (!items.is_array()) return std::nullopt;
    SavedExports saved;
    saved.items.reserve(items.size());
    for (const auto& item : items) saved.items.emplace_back(item);  // objects become key-sorted
    return saved;
}

// A run needs its folder, which every comparison and supplement reads; other keys are the page's own.
json::Result<std::string> read_run_folder(const json::Value& v) {
    std::string folder;
    const json::Field fields[] = {json::required_field("folder", folder, json::read_string)};
    if (auto r = json::read_record(v, "struct SavedExportRun", fields, json::Forms::object); !r) return std::unexpected(r.error());
    return folder;
}

// An item is stored only when the page can list it again: an object with its text id and name and
// a list of runs. The page keeps adding keys of its own, so only these are looked at.
json::Result<nlohmann::json> read_item(const json::Value& v) {
    std::string id;
    std::string name;
    std::vector<std::string> folders;
    const json::Field fields[] = {
        json::required_field("id", id, json::read_string),
        json::required_field("name", name, json::read_string),
        json::required_field("runs", folders, [](const json::Value& runs) { return json::read_list(runs, read_run_folder); }),
    };
    if (auto r = json::read_record(v, "struct SavedExport", fields, json::Forms::object); !r) return std::unexpected(r.error());
    return nlohmann::json(v);
}

// Whether the stored text is a list whose every item the page can list: one that is not (damaged,
// or written by a newer version) would go for good with the next save, so its file is kept aside.
bool reads_whole(std::string_view text) {
    const auto saved = from_text(text);
    if (!saved) return false;
    return std::ranges::all_of(saved->items, [](const nlohmann::json& item) { return read_item(json::Value(item)).has_value(); });
}

}  // namespace

json::Result<SavedExports> read_saved_exports(const json::Value& v) {
    SavedExports saved;
    const json::Field fields[] = {json::required_field("items", saved.items, [](const json::Value& items) {
        return json::read_list(items, read_item);
    })};
    if (auto r = json::read_whole_record(v, "struct SavedExports", fields); !r) return std::unexpected(r.error());
    return saved;
}

json::Value to_json(const SavedExports& saved) {
    json::Value items = json::Value::array();
    for (const auto& item : saved.items) items.push_back(json::Value(item));
    json::Value v = json::Value::object();
    v["items"] = std::move(items);
    return v;
}

std::string to_text(const SavedExports& saved, int indent) {
    nlohmann::json v = nlohmann::json::object();
    v["items"] = saved.items;
    return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SavedExports> from_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    if (v->is_array()) {
        if (v->empty()) return SavedExports{};
        if (v->size() != 1) return std::nullopt;
        return from_items((*v)[0]);
    }
    if (!v->is_object()) return std::nullopt;
    const json::Value* items = nullptr;
    for (const auto& [key, value] : v->items()) {
        if (key != "items") continue;
        if (items != nullptr) return std::nullopt;
        items = &value;
    }
    return items == nullptr ? SavedExports{} : from_items(*items);
}

SavedExports SavedExports::load(const fs::path& store_root) {
    auto text = files::read_file(store_root / file_name);
    if (!text) return {};
    return from_text(*text).value_or(SavedExports{});
}

std::expected<void, library::Error> SavedExports::save(const fs::path& store_root) const {
    const fs::path path = store_root / file_name;
    std::error_code ec;
    if (items.empty()) {
        fs::remove(path, ec);
        if (ec) return std::unexpected(library::Error::file(ec));
        return {};
    }
    if (auto made = private_files::create_dirs(store_root); !made) return std::unexpected(library::Error::from_io(made.error().code));
    if (auto st = fs::symlink_status(path, ec); fs::exists(st) && !fs::is_directory(st)) {
        auto text = files::read_file(path);
        if (!text || !reads_whole(*text)) {
            if (auto aside = store_file::keep_aside(path); !aside)
                return std::unexpected(library::Error::from_io(aside.error()));
        }
    }
    if (auto written = store_file::write_replacing(path, to_text(*this, 2)); !written)
        return std::unexpected(library::Error::from_io(written.error()));
    return {};
}

}  // namespace tk_core::saved_exports
