/*
 * Converts the owners of devices to and from JSON and keeps them in a file. Reading goes from text
 * through read_owners, read_by_device and read_owner, and the first error stops the whole chain.
 * load turns a failure into an empty set, so save parses the existing file again before replacing
 * it; otherwise a load that failed, followed by a save, would wipe out what the user had.
 */
#include "devices/owners.hpp"

#include "common/files.hpp"
#include "common/store_file.hpp"
#include "common/private_files.hpp"

namespace tk_core::devices {

namespace fs = std::filesystem;

namespace {

json::Result<std::vector<std::string>> read_handles(const json::Value& v) {
    return json::read_list(v, json::read_string);
}

// The device keys of "by_device". A key given twice keeps its last owner.
json::Result<std::map<std::string, Owner>> read_by_device(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
    std::map<std::string, Owner> out;
    for (const auto& [key, value] : v.items()) {
        auto owner = read_owner(value);
        // One bad owner fails the whole map instead of being dropped. The file then counts as
        // damaged, and save keeps it aside with the good entries still in it.
        if (!owner) return std::unexpected(owner.error());
        out.insert_or_assign(key, std::move(*owner));
    }
    return out;
}

json::Result<Owners> parse_owners(std::string_view text) { return json::read_text(text, read_owners); }

}  // namespace

json::Value to_json(const Owner& owner) {
    json::Value v = json::Value::object();
    v["mine"] = owner.mine;
    v["name"] = owner.name;
    v["handles"] = json::list_value(owner.handles, [](const std::string& h) { return json::Value(h); });
    return v;
}

json::Result<Owner> read_owner(const json::Value& v) {
    Owner o;
    const json::Field fields[] = {
        json::required_field("mine", o.mine, json::read_bool),
        json::required_field("name", o.name, json::read_string),
        json::default_field("handles", o.handles, read_handles),
    };
    // A missing "mine" or "name" is an error; a missing "handles" leaves the list empty.
    if (auto r = json::read_record(v, "struct Owner", fields); !r) return std::unexpected(r.error());
    return o;
}

json::Value to_json(const Owners& owners) {
    json::Value map = json::Value::object();
    for (const auto& [key, owner] : owners.by_device) map[key] = to_json(owner);
    json::Value v = json::Value::object();
    v["by_device"] = std::move(map);
    return v;
}

json::Result<Owners> read_owners(const json::Value& v) {
    Owners o;
    const json::Field fields[] = {json::default_field("by_device", o.by_device, read_by_device)};
    // Only the object form is taken here, while a single owner may also come as an array.
    if (auto r = json::read_record(v, "struct Owners", fields, json::Forms::object); !r) {
        return std::unexpected(r.error());
    }
    return o;
}

std::string owners_text(const Owners& owners) { return json::dump(to_json(owners), 2); }

Owners Owners::load(const fs::path& path) {
    auto text = files::read_file(path);
    if (!text) return {};
    auto owners = parse_owners(*text);
    return owners ? std::move(*owners) : Owners{};
}

std::expected<void, IoError> Owners::save(const fs::path& path) const {
    std::error_code ec;
    // A bare file name has no parent, so there is no folder to create.
    if (path.has_parent_path()) {
        if (auto made = private_files::create_dirs(path.parent_path()); !made) return std::unexpected(made.error());
    }
    // A file that is there but does not read as owners is kept, not overwritten.
    if (auto st = fs::symlink_status(path, ec); fs::exists(st) && !fs::is_directory(st)) {
        auto text = files::read_file(path);
        if (!text || !parse_owners(*text)) {
            // If the old file cannot be kept aside, nothing is written and it stays where it is.
            if (auto aside = store_file::keep_aside(path); !aside) return std::unexpected(aside.error());
        }
    }
    return store_file::write_replacing(path, owners_text(*this));
}

}  // namespace tk_core::devices
