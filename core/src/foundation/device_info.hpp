#pragma once
// What a backup folder says about its phone: the "Info.plist" that every iPhone backup carries,
// and the one spelling of a UDID under which the copies of one phone meet.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/source.hpp"

namespace tk_core::devices {

// What the folder's "Info.plist" (XML or binary) says about the phone; nothing
// when it cannot be read or its top level is not a dictionary.
std::optional<library::DeviceInfo> info_plist(const std::filesystem::path& folder);

// The UDID fully upper-cased (root locale); ill-formed bytes become U+FFFD.
std::string canonical_udid(std::string_view udid);

}  // namespace tk_core::devices
