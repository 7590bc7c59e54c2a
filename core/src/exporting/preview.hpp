#pragma once
// What an export will contain, before it is written: the counters of the selection, the loaded
// messages by service, the first 600 kept messages as the export will show them, and rough page
// and duration estimates. Writes nothing; a pure function of its inputs and the local time zone.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "exporting/options.hpp"
#include "foundation/model.hpp"
#include "platform/zone.hpp"
#include "queries/filter.hpp"

namespace tk_core::exporting {

inline constexpr std::size_t preview_limit = 600;

struct PreviewMsg {
    bool call = false;
    std::uint64_t number = 0;
    std::string time;  // clock time
    std::string full;  // date, clock time and offset
    std::string day;   // "Fri Mar 1, 2024"
    std::string sender;
    std::optional<std::string> handle;  // none for the owner's messages
    bool from_me = false;
    bool event = false;
    std::string service;
    std::string text;  // at most 1200 characters
    std::vector<std::pair<std::string, bool>> attachments;  // name, present
    std::vector<std::string> reactions;
    bool edited = false;
    bool unsent = false;
    std::optional<std::uint64_t> reply_to;
    bool deleted = false;
    std::vector<std::string> notes;  // history lines
};

struct Preview {
    filter::FilterStats stats;
    std::map<std::string, std::uint64_t> by_service;  // all loaded messages, before the filter
    std::vector<PreviewMsg> messages;                 // the first 600 kept
    bool truncated = false;
    std::uint64_t est_pages = 0;
    std::uint64_t est_seconds = 0;
    std::optional<time::UtcTime> first;
    std::optional<time::UtcTime> last;
};

// Reads the loaded messages in place. `zone` is the computer's zone for local time.
Preview preview(const std::vector<model::Message>& messages, const filter::Filter& filter, const ExportOptions& options,
                const platform::Zone& zone = platform::Zone::local());

// Keys in the order of the reply; first and last end in "+00:00".
json::Value to_json(const Preview& p);
json::Value to_json(const PreviewMsg& m);

}  // namespace tk_core::exporting
