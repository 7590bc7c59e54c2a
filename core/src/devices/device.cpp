/*
 * Works out which device a source belongs to and gives it a key and a label. device_of sends each
 * kind of source to one of three results: this Mac with a fixed key, a phone keyed by its UDID, or
 * a file or folder keyed by its path when the device is not known. Backups of one phone thus share
 * a key wherever they lie.
 */
#include "devices/device.hpp"

#include <algorithm>
#include <cctype>

#include "common/display.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "foundation/device_info.hpp"
#include "macpull/record.hpp"
#include "platform/platform.hpp"
#include "platform/words.hpp"

namespace tk_core::devices {

namespace fs = std::filesystem;
using library::DeviceInfo;

namespace {

// The last named component, trailing separators and "." ignored; empty for
// a root or a path that ends in "..".
std::string last_component(const fs::path& path) {
    fs::path last;
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last.empty() || last == "..") return {};
    return display::lossy_utf8(last.native());
}

fs::path canonical_or_given(const fs::path& path) {
    // Resolving links gives one file the same key under different spellings. A path that cannot be
    // resolved, such as a missing file, is used as given.
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    return ec ? path : resolved;
}

// The cast is needed because isxdigit is undefined for negative char values.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// True for an empty text, so callers check the length first.
bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex); }

bool has_udid(const std::optional<DeviceInfo>& d) { return d && d->udid; }

Device file_device(const fs::path& path) {
    if (macpull::record_for_file(path)) return this_mac();
    return Device{"file:" + display::path(canonical_or_given(path)), last_component(path) + " file", {}};
}

bool is_live_call_history(const fs::path& path) {
    fs::path home = platform::home_dir();
    // Without a home folder the joined path would be relative and could match a relative source
    // path.
    if (home.empty()) return false;
    return path == home / "Library/Application Support/CallHistoryDB/CallHistory.storedata";
}

std::optional<DeviceInfo> device_json(const fs::path& folder) {
    return json::read_file_opt(folder / "device.json", library::read_device_info);
}

// The model text before its first " (": a phone pull records the marketing name
// with the identifier in brackets; a Finder backup's bare identifier stays whole.
std::string_view short_model(std::string_view model) {
    // "iPhone 15 (iPhone15,4)" becomes "iPhone 15".
    return model.substr(0, std::min(model.find(" ("), model.size()));
}

std::string phone_label(const DeviceInfo& info) {
    if (info.model) {
        std::string label(short_model(*info.model));
        if (info.name) label += " \u00b7 " + *info.name;
        return label;
    }
    return info.name.value_or("iPhone");
}

// Takes the whole device record from the first source that has one and never merges two. The
// records passed in count only if they have a UDID; device.json and then the property list are
// taken even without one.
Device backup_device(const fs::path& dir, const std::optional<DeviceInfo>& source_device,
                     const std::optional<DeviceInfo>& pull_device) {
    std::optional<std::string> folder_udid;
    if (std::string name = canonical_udid(last_component(dir)); looks_like_udid(name)) folder_udid = std::move(name);

    DeviceInfo info;
    if (has_udid(pull_device)) {
        info = *pull_device;
    } else if (has_udid(source_device)) {
        info = *source_device;
    } else if (auto from_json = device_json(dir)) {
        info = std::move(*from_json);
    } else if (auto from_plist = info_plist(dir)) {
        info = std::move(*from_plist);
    } else {
        info.udid = folder_udid;
    }

    // The folder name can supply the key when the chosen record has no UDID, but info itself is
    // left as it was read.
    std::optional<std::string> udid = info.udid ? info.udid : folder_udid;
    // Keyed by folder, so two unknown phones are not taken for one.
    if (!udid) return Device{"file:" + display::path(canonical_or_given(dir)), "iPhone copy (unknown phone)", info};
    return Device{"iphone:" + canonical_udid(*udid), phone_label(info), info};
}

}  // namespace

json::Value to_json(const Device& device) {
    json::Value v = json::Value::object();
    v["key"] = device.key;
    v["label"] = device.label;
    v["info"] = library::to_json(device.info);
    return v;
}

Device this_mac() { return Device{"mac:this", platform::computer_at_start(), {}}; }

// pull_device matters for backups alone. The last branch takes every remaining source type, which
// must have backup_dir and device to compile.
Device device_of(const library::Source& source, const std::optional<DeviceInfo>& pull_device) {
    return std::visit(
        [&](const auto& s) -> Device {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, library::MacLibrary>) {
                return this_mac();
            } else if constexpr (std::is_same_v<S, library::ChatDbFile> || std::is_same_v<S, library::WhatsappFile>) {
                return file_device(s.path);
            } else if constexpr (std::is_same_v<S, library::CallHistory>) {
                return is_live_call_history(s.path) ? this_mac() : file_device(s.path);
            } else {
                return backup_device(s.backup_dir, s.device, pull_device);
            }
        },
        source);
}

bool looks_like_udid(std::string_view text) {
    // Either 40 hex digits, or 8 digits, a dash and 16 digits, 25 characters in all. Checking the
    // size first keeps text[8] in range.
    if (text.size() == 40) return all_hex(text);
    if (text.size() == 25) return text[8] == '-' && all_hex(text.substr(0, 8)) && all_hex(text.substr(9));
    return false;
}

}  // namespace tk_core::devices
