#pragma once
// The ledger of a saved export: every run it made, with the numbers and page stamps each gave and
// the messages each holds, and the one rule every export of it follows, whatever its mode or the
// run it is compared with: no message under two numbers among supplements, no number past which a
// supplement would give one again, no page stamp twice. A run's facts come from its folder when
// that reads, else from what the saved export recorded of it; a stamp's prefix and number are
// kept apart in the folder's own record, never parsed back out of a stamp's text when that record
// is there. Prefixes count as one when they differ only in letter case or surrounding spaces.
//
//   auto ledger = ledger::Ledger::gather(&earlier, options.series, {.numbers = true, .messages = true});
//   if (!ledger) return ledger.error().message();   // "A run of this saved export is not at ... any more. ..."
//   ledger->highest_number();                       // a supplement numbers on past it
//   ledger->stamp_clash("CASE01", 1, 12);           // "Page stamps from CASE01000001 would repeat those of ..."
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

namespace tk_core::exporting::compare {
struct Earlier;
}

namespace tk_core::exporting::ledger {

struct Error {
    std::string text;
    std::error_code code{};  // the system's error of a failed write; none for the ledger's refusals
    const std::string& message() const { return text; }
    friend bool operator==(const Error&, const Error&) = default;
};

// What one export gave: the record written into its folder, answered to the page, and kept by the
// saved export. Numbers absent without numbered messages; stamps absent without page stamps.
struct Facts {
    std::string export_id;
    std::optional<std::uint64_t> first_number;
    std::optional<std::uint64_t> last_number;
    std::optional<std::string> stamp_prefix;
    std::optional<std::uint64_t> first_stamp;
    std::optional<std::uint64_t> last_stamp;
    friend bool operator==(const Facts&, const Facts&) = default;

    bool stamped() const { return stamp_prefix && first_stamp && last_stamp; }
};

// A run as the saved export sends it: its folder, and what it recorded of the run (each absent
// when not recorded). A forgotten run's messages are no longer guarded; its numbers and stamps stay
// reserved.
struct Run {
    std::string folder;
    std::optional<std::string> export_id;
    std::optional<std::uint64_t> first_number;
    std::optional<std::uint64_t> last_number;
    std::optional<std::string> stamp_prefix;
    std::optional<std::uint64_t> first_stamp;
    std::optional<std::uint64_t> last_stamp;
    bool forgotten = false;
    friend bool operator==(const Run&, const Run&) = default;

    // Whether the saved export recorded anything of the run besides its folder.
    bool recorded() const;
};

// A folder string (the older form) or a run object {folder, export_id, first_number, last_number,
// stamp_prefix, first_stamp, last_stamp, forgotten}; the folder an absolute path.
[[nodiscard]] json::Result<Run> read_run(const json::Value& v);

// {"export_id","first_number","last_number","stamp_prefix","first_stamp","last_stamp"}, absent as null.
json::Value to_json(const Facts& f);

// The record of an export's own facts, written into its folder beside the manifest.
inline constexpr std::string_view record_name = "EXPORT-RUN.json";
[[nodiscard]] std::expected<void, Error> write_record(const Facts& facts, const std::filesystem::path& path);
// The record's text; fails with the reader's sentence.
[[nodiscard]] std::expected<Facts, Error> read_record(std::string_view text);

// The prefix and numbers of a "Page stamps: A to B" value of a folder without a record: every stamp
// is written with at least six digits, so the number is the last six (the prefix keeps any digits
// before them); a value that does not read so splits at its trailing digits. None without digits.
struct Stamps {
    std::string prefix;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    friend bool operator==(const Stamps&, const Stamps&) = default;
};
std::optional<Stamps> parse_stamps(std::string_view value);

// Prefixes that print as the same stamps: trimmed of white space, letter case folded.
bool same_prefix(std::string_view a, std::string_view b);

// What an export needs of the other runs: numbers (a supplement numbers past them), messages (a
// supplement leaves out what they hold), stamps (a PDF with page stamps).
struct Needs {
    bool numbers = false;
    bool messages = false;
    bool stamps = false;
    bool any() const { return numbers || messages || stamps; }
};

// One run as the ledger knows it.
struct Entry {
    Facts facts;
    std::string folder;
    bool forgotten = false;
};

class Ledger {
public:
    // The earlier export compared with and the exports it continues (as compare::read_series read
    // them; null when none is compared), then every run of `runs` not among them. A run is read
    // from its folder; when that does not read it counts by what was recorded of it. Fails with a
    // sentence naming the run's folder when a run the export needs is neither readable nor
    // recorded, when a supplement needs the messages of a run not forgotten whose folder does not
    // read, or when the folder holds another export than the one recorded. Needing nothing, it
    // reads nothing.
    [[nodiscard]] static std::expected<Ledger, Error> gather(const compare::Earlier* earlier, std::span<const Run> runs,
                                                             Needs needs);
    // As far as the runs are known, never failing: a run whose folder does not read (or holds
    // another export) counts by what was recorded of it, and not at all without a record. For
    // answers that describe, not for an export.
    static Ledger known_runs(const compare::Earlier* earlier, std::span<const Run> runs);

    const std::vector<Entry>& entries() const { return entries_; }
    // The highest message number any run gave, forgotten ones included; 0 without any.
    std::uint64_t highest_number() const;
    // Whether a run not forgotten holds the message.
    bool holds(std::string_view guid) const;
    // The first stamp number from which on this prefix prints no stamp a run printed: one past the
    // highest of the runs of that prefix, or of another prefix whose stamps it prints as the same
    // text (1 without any).
    std::uint64_t next_stamp(std::string_view prefix) const;
    // The sentence refusing stamps prefix+first .. prefix+last that a run gave already (on paper:
    // the same text, whatever prefix printed it); none when none repeats.
    std::optional<std::string> stamp_clash(std::string_view prefix, std::uint64_t first, std::uint64_t last) const;

private:
    void add(Entry entry);
    void add_chain(const compare::Earlier& earlier, std::span<const Run> runs);
    bool known(const Run& run) const;

    std::vector<Entry> entries_;
    std::unordered_map<std::string, bool> held_;  // GUID -> guarded (held by a run not forgotten)
    std::unordered_set<std::string> folders_;     // normalised folders of the entries
};

}  // namespace tk_core::exporting::ledger
