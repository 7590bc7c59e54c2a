#pragma once
// The export settings the front end sends with its selection, and the reply of a finished export.
// Every writer reads `ExportOptions`; the command layer is the only place they cross JSON.
//
//   auto opts = exporting::read_options(args["opts"]);   // "invalid type: integer `1`, expected a boolean"
//   if (!opts) return opts.error().message();
//   json::dump(exporting::to_json(result));              // {"files":[...],"folder":...,"pages":null}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "exporting/ledger.hpp"
#include "queries/filter.hpp"

namespace tk_core::exporting {

enum class PageSize { letter, a4 };             // 612 x 792 or 595.28 x 841.89 points
enum class TimeMode { local, utc };
enum class ExportOrder { timeline, by_source };  // how an export that mixes apps is ordered

std::string_view word(PageSize p);     // "letter", "a4"
std::string_view word(TimeMode t);     // "local", "utc"
std::string_view word(ExportOrder o);  // "timeline", "by_source"

// One person the export was chosen by (listed on the cover page).
struct PersonPick {
    std::string name;
    std::vector<std::string> handles;
    bool merged_by_user = false;
    friend bool operator==(const PersonPick&, const PersonPick&) = default;
};

// The defaults are the record the front end gets when it sends `{}`.
struct ExportOptions {
    std::vector<std::string> formats = {"pdf"};  // "pdf", "csv", "txt"; others fail the run
    std::string title = "Message export";
    std::string my_name = "Me";
    std::unordered_map<std::string, std::string> labels;  // handle or name -> display label
    TimeMode time_mode = TimeMode::local;
    bool timestamp_every_message = true;
    bool show_seconds = true;
    bool message_numbers = true;
    bool show_service = true;
    bool show_handles = true;
    bool include_reactions = true;
    bool include_images = true;
    bool copy_attachments = false;
    bool include_device_ids = false;
    bool cover_page = true;
    bool integrity_page = true;
    bool declaration_page = false;
    std::optional<std::string> bates_prefix;  // an empty prefix means no page stamps
    std::uint32_t bates_start = 1;
    PageSize page_size = PageSize::letter;
    std::optional<ExportOrder> order;  // none: not chosen; an export mixing apps then fails
    std::vector<PersonPick> people;
    bool include_group_chats = false;
    std::optional<std::string> compare_with;  // folder of an earlier export
    bool supplemental = false;
    // The other runs of the saved export, sent with every export of it whatever is compared: a
    // supplement leaves out what they hold and numbers on past all of them, and page stamps never
    // repeat theirs.
    std::vector<ledger::Run> series;
    friend bool operator==(const ExportOptions&, const ExportOptions&) = default;

    // A present, non-empty page-stamp prefix.
    bool stamps_pages() const { return bates_prefix && !bates_prefix->empty(); }
};

// Object form (unknown keys ignored, missing keys keep their defaults) or array form of at most
// 26 elements in field order. Never a partly read record: the first failure is the JSON
// reader's sentence ("invalid type: null, expected a string", "unknown variant `A4`, expected
// `letter` or `a4`", "invalid length 27, expected fewer elements in array").
[[nodiscard]] json::Result<ExportOptions> read_options(const json::Value& v);
[[nodiscard]] json::Result<PersonPick> read_person_pick(const json::Value& v);

// One written file.
struct OutputFile {
    std::string path;  // full path, display form
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hex digits
    friend bool operator==(const OutputFile&, const OutputFile&) = default;
};

// What the comparison with an earlier export found, for the result screen.
struct ComparisonFound {
    std::string earlier_export;  // its export id
    std::uint64_t in_both = 0;
    std::uint64_t added = 0;     // messages of this export the earlier one lacks
    std::uint64_t gone = 0;      // the earlier export's messages not found now
    std::uint64_t changed = 0;   // held now with different text
    friend bool operator==(const ComparisonFound&, const ComparisonFound&) = default;
};

// The reply of a finished export.
struct ExportResult {
    std::vector<OutputFile> files;  // in the order written and hashed
    std::string folder;
    filter::FilterStats stats;
    std::string content_sha256;
    std::optional<std::uint64_t> pages;  // none when no PDF was written
    std::optional<ComparisonFound> comparison;  // none without an earlier export
    ledger::Facts run;  // what this export gave, for the saved export's record of its runs
    friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

// {"path","bytes","sha256"}.
json::Value to_json(const OutputFile& f);
// {"files","folder","stats","content_sha256","pages","comparison","run"}; pages null without a PDF; comparison
// {"earlier_export","in_both","new","gone","changed"}, null without an earlier export; run as ledger::to_json.
json::Value to_json(const ExportResult& r);

}  // namespace tk_core::exporting
