#pragma once
// What an export will contain, before it is written: read from the export's own job, so that it
// counts what the export will hold (a supplement only what is new) and shows the first 600
// messages with the numbers and notes the files give them; the loaded messages by service; the
// sentence the export would be refused with; the pages and duration, the pages around the
// messages laid out as the PDF lays them out; the sources the cover names. Writes nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "exporting/job.hpp"
#include "foundation/model.hpp"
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
    std::optional<std::string> in;      // the conversation the files name beside the entry
    bool from_me = false;
    std::string direction;  // as the CSV writes it: "sent", "received" or ""
    bool event = false;
    std::string service;
    std::string text;  // at most 1200 characters
    std::vector<std::pair<std::string, bool>> attachments;  // name, present
    std::vector<std::string> reactions;
    bool edited = false;
    bool unsent = false;
    std::optional<std::uint64_t> reply_to;
    bool deleted = false;
    std::vector<std::string> notes;  // the files' notes: the comparison's, then the history lines
};

struct Preview {
    filter::FilterStats stats;
    std::map<std::string, std::uint64_t> by_service;  // all loaded messages, before the filter
    std::vector<PreviewMsg> messages;                 // the first 600 kept
    bool truncated = false;
    std::uint64_t est_pages = 0;
    std::uint64_t cover_pages = 0;                   // the PDF's cover, 0 without one
    std::optional<std::uint64_t> integrity_page;     // the page the integrity record starts on
    std::uint64_t est_seconds = 0;
    std::optional<time::UtcTime> first;
    std::optional<time::UtcTime> last;
    std::optional<std::string> refusal;  // ExportJob::refusal
    // The sentence naming a run whose page stamps the estimated pages would repeat; none without.
    std::optional<std::string> stamp_clash;
    // The first stamp free of every run with the options' prefix; none without page stamps.
    std::optional<std::uint64_t> next_stamp;
    // The job's own sources, those of the chosen conversations, by the devices they were read
    // from, each once in the job's order; a source without a device label by its own label.
    std::vector<std::string> sources;
    // The cover's line under the title, of the conversations that give a message; the "Selected"
    // row when the choices name more of them.
    std::string conversation;
    std::optional<std::string> selected;
};

// `loaded`: the messages the job was made from, before the filter. Times in the job's zone.
Preview preview(const ExportJob& job, std::span<const model::Message> loaded);

// Keys in the order of the reply; first and last end in "+00:00".
json::Value to_json(const Preview& p);
json::Value to_json(const PreviewMsg& m);

}  // namespace tk_core::exporting
