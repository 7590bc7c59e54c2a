#pragma once
// The user's decisions about persons, kept in "merges.json" in the store folder: merged pairs of
// handles, dismissed suggestions and nicknames. Keyed by handles, not person ids, so that a
// decision about persons not loaded now waits until they are. Stored and returned, never
// interpreted here: the front end applies them.
//
//   auto m = merges::Merges::load(store_root);            // empty when missing or damaged
//   if (auto r = m.save(store_root); !r) return r.error().message();
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "foundation/error.hpp"

namespace tk_core::merges {

inline constexpr std::string_view file_name = "merges.json";

struct Merges {
    std::vector<std::pair<std::string, std::string>> pairs;  // handles whose persons were merged
    std::vector<std::string> dismissed;                       // "handle~handle", sorted
    std::map<std::string, std::string> nicknames;             // first handle -> nickname

    // Pairs, dismissed and nicknames together.
    std::uint64_t decisions() const { return pairs.size() + dismissed.size() + nicknames.size(); }
    bool empty() const { return decisions() == 0; }

    // "merges.json" in the folder; empty when it is missing, unreadable or does not parse.
    static Merges load(const std::filesystem::path& folder);

    // Writes "merges.json" whole through a synced temporary sibling; an empty record removes the
    // file instead. A file already there that cannot be read as decisions is first kept aside.
    // Fails with "File error: ..." (a denied write is a file error too).
    [[nodiscard]] std::expected<void, library::Error> save(const std::filesystem::path& folder) const;

    friend bool operator==(const Merges&, const Merges&) = default;
};

// {"pairs", "dismissed", "nicknames"}.
json::Value to_json(const Merges& merges);
// The text of "merges.json": two-space indent, no newline at the end.
std::string merges_text(const Merges& merges);
// Object form (absent members empty, other names skipped, a name given twice refused) or array
// form of up to three elements; a wrong type anywhere is refused with the reader's sentence.
[[nodiscard]] json::Result<Merges> read_merges(const json::Value& v);
// The record the page sends to replace the stored one: the object form with all three members
// (json::read_whole_record), so that no value of another shape saves as "no decisions".
[[nodiscard]] json::Result<Merges> read_sent_merges(const json::Value& v);

}  // namespace tk_core::merges
