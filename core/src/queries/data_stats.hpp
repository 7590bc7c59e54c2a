#pragma once
// The figures of the statistics page of the "Data" flow: entries loaded and copies combined,
// entries per app, first and last date, conversations and groups counted once across copies, sent
// and received, the filter's counters over everything, the busiest year and conversation, and the
// activity charts. Computed from loaded messages; reads no file, keeps nothing, never fails.
//
//   auto chats = ws.chats();                        // combined ids
//   auto history = ws.load(ids_of(*chats));         // fails while an owner is missing
//   auto stats = api::data_stats(*chats, history->messages, history->combined);
//   json::dump(api::to_json(stats));
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/model.hpp"
#include "platform/zone.hpp"
#include "queries/activity.hpp"
#include "queries/filter.hpp"

namespace tk_core::api {

struct AppCount {
    std::string app;  // "Messages", "WhatsApp", "Calls" or "Voicemail"
    std::uint64_t count = 0;
    friend bool operator==(const AppCount&, const AppCount&) = default;
};

struct DataStats {
    std::uint64_t entries = 0;             // messages, events and calls
    std::uint64_t combined = 0;            // copies the store dropped for a kept copy elsewhere
    std::vector<AppCount> by_app;          // Messages, WhatsApp, Calls, Voicemail; apps with entries
    std::optional<time::UtcTime> first;    // dated entries only
    std::optional<time::UtcTime> last;
    std::uint64_t conversations = 0;       // from the chats, once across copies
    std::uint64_t groups = 0;
    std::uint64_t sent = 0;                // messages only (no events, no calls)
    std::uint64_t received = 0;
    filter::FilterStats counts;            // the keep-all filter over every entry
    std::optional<Busiest> busiest_year;   // the later of equal years
    std::optional<Busiest> busiest_conversation;  // labelled with the chat's title
    Activity activity;
    friend bool operator==(const DataStats&, const DataStats&) = default;
};

// The statistics of the workspace's chats and their loaded messages, read in place; years and
// days in the computer's own zone.
DataStats data_stats(std::span<const model::ChatSummary> chats, const std::vector<model::Message>& messages,
                     std::uint64_t combined);
// The same with years and days taken in the given zone.
DataStats data_stats(std::span<const model::ChatSummary> chats, const std::vector<model::Message>& messages,
                     std::uint64_t combined, const platform::Zone& zone);

json::Value to_json(const AppCount& c);
json::Value to_json(const DataStats& s);

}  // namespace tk_core::api
