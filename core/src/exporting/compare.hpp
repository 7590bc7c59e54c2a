#pragma once
// An earlier export read back from its folder (its CSV and its manifest), with the series behind
// it (the exports it continues, as its record of earlier exports names them), what became of its
// messages in a new export, how much of it a set of messages still holds, the comparison file and
// the record a new export keeps of the series it continues. Earlier folders are only read.
//
//   auto earlier = compare::read_series(folder, other_runs);   // "That folder has no CSV from an earlier export. ..."
//   auto c = compare::compare(*earlier, texts_by_guid, job.messages);
//   compare::write_csv(c, stem + " - comparison.csv");
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "exporting/ledger.hpp"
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
    std::string export_id;  // the export whose CSV holds it
    friend bool operator==(const Row&, const Row&) = default;
};

// An export of the series, as a record of earlier exports names it.
struct Link {
    std::string export_id;
    std::string folder;
    friend bool operator==(const Link&, const Link&) = default;
};

// The record of earlier exports in an export folder that continues others.
inline constexpr std::string_view record_name = "EARLIER-EXPORTS.json";

struct Earlier {
    std::string folder;
    std::string export_id = "unknown";  // "unknown" when the manifest's first line has no id
    std::string generated;              // the manifest's "Generated:" value; empty when none
    std::optional<std::pair<std::string, std::uint64_t>> stamps;  // prefix and last stamped page
    ledger::Facts facts;  // its own record, or what its manifest and CSV tell
    std::unordered_map<std::string, Row> rows;                    // by message GUID
    std::uint64_t count = 0;                                      // rows.size()
    std::uint64_t last_number = 0;                                // highest number of any record
    std::vector<Link> continues;  // the exports behind this one, from its record; none without one
    // Filled by read_series: the messages the exports it continues hold (besides `rows`; the newest
    // export's row where several hold one), and the facts of each export it continues that was
    // read (the ledger numbers on past every run).
    std::unordered_map<std::string, Row> held;
    std::vector<ledger::Facts> continued;

    // Whether this export or one it continues holds the message.
    bool holds(const std::string& guid) const { return rows.contains(guid) || held.contains(guid); }
};

struct Gone {
    std::uint64_t number = 0;
    std::string timestamp_utc;
    std::string text;
    std::string export_id;  // the export of the series that held it; empty: the earlier export
    friend bool operator==(const Gone&, const Gone&) = default;
};

struct Changed {
    std::uint64_t number = 0;
    std::optional<std::uint64_t> number_now;  // none when held but not part of the new export
    std::string timestamp_utc;
    std::string text;
    std::string text_now;
    std::string export_id;  // the export of the series that held it; empty: the earlier export
    friend bool operator==(const Changed&, const Changed&) = default;
};

struct Comparison {
    Earlier earlier;
    std::vector<Gone> gone;        // by earlier number, over the whole series
    std::vector<Changed> changed;  // by earlier number, over the whole series
    std::uint64_t in_both = 0;     // messages of the new export the series holds
    std::uint64_t new_count = 0;   // messages of the new export the series lacks

    // The id of the export of the series a gone or changed row names.
    const std::string& export_of(const std::string& export_id) const {
        return export_id.empty() ? earlier.export_id : export_id;
    }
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
// A record of earlier exports must be listed in the manifest with the hash it has.
[[nodiscard]] std::expected<Earlier, Error> read_earlier(const std::filesystem::path& folder);

// read_earlier, then the whole series: every export its record names (their messages become
// `held`). An export not at its recorded folder is looked for beside this one, then at the folder
// of the run of `runs` (the saved export's runs) with its id, since each may have been moved on
// its own and found again. Fails naming the folder when one of them is gone, does not read as an
// export or holds another export than the record says: what is new is never told without the
// whole series. An export that a forgotten run of `runs` names may be gone.
[[nodiscard]] std::expected<Earlier, Error> read_series(const std::filesystem::path& folder,
                                                        std::span<const ledger::Run> runs = {});

// The series a new export compared with `earlier` continues: that export, then the ones behind it.
std::vector<Link> series_of(const Earlier& earlier);
// {"continues":[{"export_id","folder"}...]}, indented, as the new export's record.
[[nodiscard]] std::expected<void, Error> write_record(std::span<const Link> series, const std::filesystem::path& path);

// `texts` maps every GUID loaded for the chosen conversations (before filtering) to its text now;
// `messages` are the new export's final messages. Texts are compared word by word.
Comparison compare(const Earlier& earlier, const std::unordered_map<std::string, std::string>& texts,
                   const NumberedMessages& messages);

Overlap overlap(const Earlier& earlier, std::span<const model::Message> messages);

// The seven-column comparison CSV (no byte order mark): gone records, then changed ones.
[[nodiscard]] std::expected<void, Error> write_csv(const Comparison& comparison, const std::filesystem::path& path);

// {"folder","export_id","generated","count","last_number","stamps","next_stamp","run"}; stamps null or
// [prefix, n]; next_stamp null or [prefix, n]: the first stamp free of every run of `ledger` with
// `prefix`, or else with the prefix this export (or the newest stamped export of its series) used;
// run: its facts (ledger::to_json).
json::Value summary_json(const Earlier& earlier, const ledger::Ledger& ledger,
                         const std::optional<std::string>& prefix);
// The same over the earlier export's own series.
json::Value summary_json(const Earlier& earlier);
// {"earlier_count","found"}.
json::Value to_json(const Overlap& o);

}  // namespace tk_core::exporting::compare
