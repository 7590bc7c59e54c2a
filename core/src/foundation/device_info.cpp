/*
 * Reads a backup folder's property list into a DeviceInfo and normalises the UDID. Each value is
 * looked up on its own, so a dictionary without the expected keys still gives a DeviceInfo, with
 * those fields unset.
 */
#include "foundation/device_info.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/files.hpp"
#include "common/plist.hpp"

namespace tk_core::devices {

namespace {

std::optional<std::string> plist_text(const plist::Dict& dict, std::string_view key) {
    const plist::Value* v = dict.find(key);
    if (v == nullptr) return std::nullopt;
    const std::string* s = v->as_string();
    // An empty string counts as missing, so the fallback keys in info_plist get their turn.
    if (s == nullptr || s->empty()) return std::nullopt;
    return *s;
}

}  // namespace

std::string canonical_udid(std::string_view udid) {
    std::string out;
    // The root locale keeps the result independent of the system language; Turkish rules, for one,
    // would turn "i" into a dotted capital.
    icu::UnicodeString::fromUTF8(icu::StringPiece(udid.data(), static_cast<int32_t>(udid.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::optional<library::DeviceInfo> info_plist(const std::filesystem::path& folder) {
    auto bytes = files::read_file(folder / "Info.plist");
    if (!bytes) return std::nullopt;
    auto root = plist::read(*bytes);
    if (!root) return std::nullopt;
    const plist::Dict* dict = root->as_dict();
    if (dict == nullptr) return std::nullopt;

    library::DeviceInfo info;
    info.model = plist_text(*dict, "Product Type");
    info.ios_version = plist_text(*dict, "Product Version");
    info.name = plist_text(*dict, "Device Name");
    if (!info.name) info.name = plist_text(*dict, "Display Name");
    info.udid = plist_text(*dict, "Unique Identifier");
    if (!info.udid) info.udid = plist_text(*dict, "Target Identifier");
    // Runs after the fallback, so a UDID from either key ends in the same spelling.
    if (info.udid) info.udid = canonical_udid(*info.udid);
    info.serial = plist_text(*dict, "Serial Number");
    return info;
}

}  // namespace tk_core::devices
