/*
 * add fills two maps that must stay in step: names_ holds the name of each key, and by_suffix_
 * lists number keys under their last digits. lookup_detail asks names_ first and turns to
 * by_suffix_ only for long numbers, then goes back to names_ for the name of each candidate.
 */
#include "contacts/contacts.hpp"

#include "common/text.hpp"

namespace tk_core::contacts {

namespace {

constexpr std::size_t suffix_len = 7;
// A number shorter than this is too short to be told apart by its ending.
constexpr std::size_t min_fallback_len = 8;

bool is_email_key(std::string_view k) { return k.find('@') != std::string_view::npos; }

// One key is the end of the other, and the shorter is long enough to mean one number.
bool agrees(std::string_view a, std::string_view b) {
    // 4155550123 and 14155550123 agree, as the shorter has 10 digits and ends the longer. 5550123
    // has only 7, so it agrees with neither.
    const auto& shorter = a.size() <= b.size() ? a : b;
    const auto& longer = a.size() <= b.size() ? b : a;
    return shorter.size() >= min_fallback_len && longer.ends_with(shorter);
}

}  // namespace

void Contacts::add(std::string_view handle, std::string_view name) {
    std::string k = key(handle);
    // Turning away a known key here also keeps it from being listed twice in by_suffix_.
    if (k.empty() || text::is_blank(name) || names_.contains(k)) return;
    if (!is_email_key(k) && k.size() >= suffix_len) {
        by_suffix_[k.substr(k.size() - suffix_len)].push_back(k);
    }
    names_.emplace(std::move(k), std::string(name));
}

std::pair<std::optional<std::string>, ContactMatch> Contacts::lookup_detail(std::string_view handle) const {
    const std::string k = key(handle);
    if (auto it = names_.find(k); it != names_.end()) return {it->second, ContactMatch::Exact};
    if (is_email_key(k) || k.size() < min_fallback_len) return {std::nullopt, ContactMatch::NotFound};
    auto list = by_suffix_.find(std::string_view(k).substr(k.size() - suffix_len));
    if (list == by_suffix_.end()) return {std::nullopt, ContactMatch::NotFound};

    const std::string* found = nullptr;
    for (const auto& candidate : list->second) {
        if (!agrees(k, candidate)) continue;
        // The find needs no end check because add enters every key it lists in names_ as well.
        const std::string& name = names_.find(candidate)->second;
        if (!found) {
            found = &name;
        } else if (*found != name) {
            // Two candidates with the same name do not conflict; the first differing name settles
            // the result, whatever follows.
            return {std::nullopt, ContactMatch::Ambiguous};
        }
    }
    if (!found) return {std::nullopt, ContactMatch::NotFound};
    return {*found, ContactMatch::Suffix};
}

}  // namespace tk_core::contacts
