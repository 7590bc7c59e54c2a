#pragma once
// An earlier export read back from its folder (its CSV and its manifest), what became of its
// messages in a new export, how much of it a set of messages still holds, and the comparison file.
// The earlier folder is only read.
//
//   auto earlier = compare::read_earlier(folder);   // "That folder has no CSV from an earlier export. ..."
//   auto c = compare::compare(*earlier, texts_by_guid, job.messages);
//   compare::write_csv(c, stem + " - comparison.csv");
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "exporting/numbered_messages.hpp"
#include "foundation/model.hpp"

namespace tk_core::exporting::compare {

struct Error {
    std::string text;
    std::error_code code{};  // the system's error of a failed write; none for the export's own refusals
    const std::string& message() const { return text; }
    friend bool operator==(const Error&, const Error&) = default;
};

// One message of the earlier export, as its CSV had it.
struct Row {
    std::uint64_t number = 0;  // 0 when the field is not an unsigned number
    std::string timestamp_utc;
    std::string text;
    friend bool operator==(const Row&, const Row&) = default;
};

struct Earlier {
    std::string folder;
    std::string export_id = "unknown";  // "unknown" when the manifest's first line has no id
    std::string generated;              // the manifest's "Generated:" value; empty when none
    std::optional<std::pair<std::string, std::uint64_t>> stamps;  // prefix and last stamped page
    std::unordered_map<std::string, Row> rows;                    // by message GUID
    std::uint64_t count = 0;                                      // rows.size()
    std::uint64_t last_number = 0;                                // highest number of any record
};

struct Gone {
    std::uint64_t number = 0;
    std::string timestamp_utc;
    std::string text;
    friend bool operator==(const Gone&, const Gone&) = default;
};

struct Changed {
    std::uint64_t number = 0;
    std::optional<std::uint64_t> number_now;  // none when held but not part of the new export
    std::string timestamp_utc;
    std::string text;
    std::string text_now;
    friend bool operator==(const Changed&, const Changed&) = default;
};

struct Comparison {
    Earlier earlier;
    std::vector<Gone> gone;        // by earlier number
    std::vector<Changed> changed;  // by earlier number
    std::uint64_t in_both = 0;
    std::uint64_t new_count = 0;   // messages of the new export the earlier one lacks
};

struct Overlap {
    std::uint64_t earlier_count = 0;
    std::uint64_t found = 0;
    friend bool operator==(const Overlap&, const Overlap&) = default;
};

// Reads the export CSV that the manifest lists (or the only export CSV of the folder) and three
// manifest lines. Fails with a sentence: the folder cannot be listed, holds no export CSV, holds
// several and the manifest names none of them, has no manifest, its manifest does not list the
// CSV with the hash it has or lists a file that is not there, lacks a needed column, or the CSV
// does not read.
[[nodiscard]] std::expected<Earlier, Error> read_earlier(const std::filesystem::path& folder);

// `texts` maps every GUID loaded for the chosen conversations (before filtering) to its text now;
// `messages` are the new export's final messages. Texts are compared word by word.
Comparison compare(const Earlier& earlier, const std::unordered_map<std::string, std::string>& texts,
                   const NumberedMessages& messages);

Overlap overlap(const Earlier& earlier, std::span<const model::Message> messages);

// The seven-column comparison CSV (no byte order mark): gone records, then changed ones.
[[nodiscard]] std::expected<void, Error> write_csv(const Comparison& comparison, const std::filesystem::path& path);

// {"folder","export_id","generated","count","last_number","stamps"}; stamps null or [prefix, n].
json::Value summary_json(const Earlier& earlier);
// {"earlier_count","found"}.
json::Value to_json(const Overlap& o);

}  // namespace tk_core::exporting::compare
