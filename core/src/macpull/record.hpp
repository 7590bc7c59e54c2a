#pragma once
// "mac-pull.json": the record of one copy of this Mac's databases, kept inside
// the copy's folder. A folder is a Mac pull exactly while this record reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/changelog.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace tk_core::macpull {

struct MacPull {
    time::UtcTime pulled_at;     // when the pull started; the folder is named by it
    bool attachments = false;    // messages and attachments were both chosen
    bool has_messages = false;
    bool has_contacts = false;
    uint64_t bytes = 0;          // size of the folder just before the record was written
    bool has_calls = false;      // "CallHistory.storedata" was copied
    bool has_whatsapp = false;   // WhatsApp was chosen and its chat database found
    std::filesystem::path dir;   // the pull's folder; not stored in the file
    // The change log that ends at this pull; filled in only by the listing, never stored.
    std::optional<changelog::LogSummary> changes;
    // Set only by a new pull whose change log could not be recorded: the sentence saying so.
    // Never stored.
    std::optional<std::string> change_log_failure;
    friend bool operator==(const MacPull&, const MacPull&) = default;
};

inline constexpr std::string_view record_file_name = "mac-pull.json";

// The reply form: all nine keys, `dir` as the folder's text, `changes` the
// change-log summary or null.
json::Value to_json(const MacPull& pull);
// The contents of "mac-pull.json": `dir` empty, `changes` null, two-space indent.
std::string record_text(const MacPull& pull);

// The seven stored fields, all required; `dir`, `changes` and unknown keys ignored.
[[nodiscard]] json::Result<MacPull> read_record_value(const json::Value& v);

// "mac-pull.json" in the folder, with `dir` set to the folder exactly as
// given; nothing when it is missing, unreadable or does not parse.
std::optional<MacPull> record_of(const std::filesystem::path& folder);

// `record_of` the folder that holds the file; nothing when the path has no parent.
std::optional<MacPull> record_for_file(const std::filesystem::path& file);

}  // namespace tk_core::macpull
