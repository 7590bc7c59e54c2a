#pragma once
// Who owns each device, kept in "owners.json" in the store root.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/io_error.hpp"
#include "common/json.hpp"

namespace tk_core::devices {

struct Owner {
    bool mine = false;                 // the device is the user's own
    std::string name;                  // the owner's name as shown
    std::vector<std::string> handles;  // phone numbers and e-mail addresses used on that device
    friend bool operator==(const Owner&, const Owner&) = default;
};

// {"mine", "name", "handles"}.
json::Value to_json(const Owner& owner);
// Object form ("handles" may be missing) or [mine, name, handles?].
[[nodiscard]] json::Result<Owner> read_owner(const json::Value& v);

struct Owners {
    std::map<std::string, Owner> by_device;  // keys in sorted byte order

    // The owners kept in the file; none when it is missing, unreadable or damaged.
    static Owners load(const std::filesystem::path& path);

    // Writes the file whole through a temporary sibling. A file already there
    // that cannot be read as owners is first kept aside, never replaced.
    [[nodiscard]] std::expected<void, IoError> save(const std::filesystem::path& path) const;

    friend bool operator==(const Owners&, const Owners&) = default;
};

json::Value to_json(const Owners& owners);
[[nodiscard]] json::Result<Owners> read_owners(const json::Value& v);
// The text of "owners.json": two-space indent, no newline at the end.
std::string owners_text(const Owners& owners);

}  // namespace tk_core::devices
