#pragma once
// The device behind a source: this Mac, one iPhone, or a file whose device is
// not known. Sources with the same key are the same device, so a Finder backup,
// its decrypted copy and a fresh pull of that phone meet under one key.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/device_info.hpp"
#include "foundation/source.hpp"

namespace tk_core::devices {

struct Device {
    std::string key;    // "mac:this", "iphone:" + upper-case UDID, or "file:" + path
    std::string label;  // shown to the user
    library::DeviceInfo info;

    friend bool operator==(const Device&, const Device&) = default;
};

// {"key", "label", "info"}; "info" always an object with its five members.
nlohmann::ordered_json to_json(const Device& device);

Device this_mac();

// The device of a source. `pull_device` is the device of the pull record found
// in a backup folder; it counts only when it has a UDID. Never fails.
Device device_of(const library::Source& source, const std::optional<library::DeviceInfo>& pull_device);

// 40 hexadecimal digits, or 8 hexadecimal digits, a hyphen and 16 more.
bool looks_like_udid(std::string_view text);

}  // namespace tk_core::devices
