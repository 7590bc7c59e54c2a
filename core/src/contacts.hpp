#pragma once
// Contact keys for handles, and the names an address book gives them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tk_core::contacts {

// The normalised form of a handle that joins it with contacts and persons: an
// e-mail address trimmed and in lower case, or a number's ASCII digits without
// leading zeros. Empty when the handle holds neither.
std::string key(std::string_view handle);

// How sure a lookup is of its name.
enum class ContactMatch { Exact, Suffix, Ambiguous, NotFound };

class Contacts {
public:
    Contacts() = default;

    // Records the name under the handle's key; the first name of a key wins.
    // Empty keys and blank names are ignored. The name is kept as given.
    void add(std::string_view handle, std::string_view name);

    // The name of a handle: by its exact key, or else by the last 7 digits of a
    // long number when every candidate that agrees with it carries one name.
    std::pair<std::optional<std::string>, ContactMatch> lookup_detail(std::string_view handle) const;

    // The number of keys held (numbers and addresses, not persons).
    std::size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
    using SuffixMap = std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>>;

    Map names_;
    // Last 7 digits -> the digit keys of 7 or more digits ending with them, in order added.
    SuffixMap by_suffix_;
};

}  // namespace tk_core::contacts
