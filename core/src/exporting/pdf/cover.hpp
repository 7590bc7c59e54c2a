#pragma once
// The first page of the export's PDF: the title and the conversation over a column of label/value rows
// that say who takes part, what was selected and how, what the export holds, where the messages came
// from and when it was made, closed by a note on how the text was reproduced. The values below are
// worded here from the parts of the export they describe; the cover may run onto further pages.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "exporting/pdf/layout.hpp"
#include "foundation/model.hpp"
#include "queries/filter.hpp"

namespace tk_core::exporting::pdf {

using CoverRows = std::vector<std::pair<std::string, std::string>>;  // label, value
using TimeText = std::function<std::string(const time::UtcTime&)>;

// "Me (the account holder)" first, unless every chat is one the user takes no part in (`without_user`);
// then one line per participant of each chat in order: the label of its handle, else its name, else the
// handle; with `show_handles` the handle after two spaces (unless it is the name shown); the service in
// parentheses. A line already listed is left out.
std::string participants_value(std::string_view my_name, const std::vector<model::ChatSummary>& chats,
                               const std::unordered_map<std::string, std::string>& labels, bool show_handles);

// One line per chat: its title, with its service in parentheses when `with_service`. Lines that would
// read alike name their copy after " · " (`copy_of`); lines still alike are listed once.
using CopyText = std::function<std::string(const model::ChatSummary&)>;
std::string conversations_value(const std::vector<model::ChatSummary>& chats, bool with_service,
                                const CopyText& copy_of = {});

// One line per condition of the filter, or the sentence that nothing was left out; a supplement's
// sentence keeps out what earlier exports hold, which it leaves out though no filter does.
std::string filters_value(const filter::Filter& filter, const TimeText& fmt_time, bool supplement = false);

// The counts of the selection: included and excluded, attachments, reactions and changes, then a line
// per other count that is not 0.
std::string counts_value(const filter::FilterStats& stats, std::uint64_t duplicates_dropped);

// A new page with the title, the conversation label, a rule, the rows and the closing note.
void cover(Layout& layout, std::string_view title, std::string_view conversation, const CoverRows& rows);

}  // namespace tk_core::exporting::pdf
