#pragma once
// The exports the user chose to remember, kept in "exports.json" in the store
// root so that they move into the encrypted image with the rest. Items are the
// page's own JSON: a save checks only that each is one the page can list again
// (`read_saved_exports`); object keys come back sorted.
#include <expected>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "foundation/error.hpp"

namespace tk_core::saved_exports {

inline constexpr std::string_view file_name = "exports.json";

struct SavedExports {
    std::vector<nlohmann::json> items;

    // Never fails: a missing or unreadable file gives an empty list.
    static SavedExports load(const std::filesystem::path& store_root);
    // An empty list removes the file. Otherwise writes a synced temporary file
    // and renames it over; a file there that does not read, or holds an item that does not
    // (damaged, or from a newer version), is kept aside first.
    [[nodiscard]] std::expected<void, library::Error> save(const std::filesystem::path& store_root) const;

    friend bool operator==(const SavedExports&, const SavedExports&) = default;
};

// The record as a command argument, which replaces the stored list: {"items": [...]} only
// (json::read_whole_record), so that no value of another shape saves as an empty list. Each item
// must be a saved export the page can list again, an object with a string `id`, a string `name`
// and `runs`, a list of objects each with a string `folder`; other keys are kept unread. Otherwise
// the reader's error, e.g. "invalid type: null, expected struct SavedExport".
[[nodiscard]] json::Result<SavedExports> read_saved_exports(const json::Value& v);
// The reply form: {"items": [...]}.
json::Value to_json(const SavedExports& saved);

// The record as {"items": [...]} (compact with indent < 0).
std::string to_text(const SavedExports& saved, int indent = -1);
// Both accepted forms: {"items": [...]} (other keys ignored) or [[...]]; none
// for anything else, an `items` that is not an array or `items` given twice.
std::optional<SavedExports> from_text(std::string_view text);

}  // namespace tk_core::saved_exports
