#pragma once
// One conversation (or several chats read as one) cut into pages for the "Read" flow: the
// reading order, the page a request asks for (a start, the newest page, or a jump to a local
// day), the search hits over the whole conversation, and display-ready entries with the chat's
// title, the medium, a call's text and reaction lines. All messages take part, events and calls
// included; the message filter does not apply. Pure functions; the messages are not moved.
//
//   auto ask = api::read_ask(args["ask"]);   // "invalid value: integer `-1`, expected u64"
//   auto page = api::read_page(chats, messages, *ask);
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/model.hpp"
#include "platform/zone.hpp"

namespace tk_core::api {

struct ReadAsk {
    std::optional<std::uint64_t> start;
    std::uint64_t count = 200;        // used as 1 when 0, at most 2000
    std::optional<std::string> at;    // "%Y-%m-%d": jump to the first message of that local day
    std::optional<std::string> query;
    friend bool operator==(const ReadAsk&, const ReadAsk&) = default;
};

struct ReadEntry {
    time::UtcTime date;
    bool from_me = false;
    std::string sender;
    std::string chat;      // the chat's title; empty when the chat is not given
    bool group = false;
    std::string medium;    // "Messages", "WhatsApp" or "Calls"
    std::string kind;      // "message", "event" or "call"
    std::string text;      // a call's text for a call
    std::vector<std::string> attachments;
    std::vector<std::string> missing;  // attachments not present in this copy
    std::vector<std::string> reactions;
    std::uint64_t edits = 0;
    bool unsent = false;
    bool in_recently_deleted = false;
    std::uint64_t deleted_parts = 0;
    bool not_in_newer_copy = false;
    friend bool operator==(const ReadEntry&, const ReadEntry&) = default;
};

struct ReadPage {
    std::uint64_t total = 0;
    std::uint64_t start = 0;  // indexes count over all messages in reading order
    std::vector<ReadEntry> entries;
    std::optional<time::UtcTime> first;  // dated messages only
    std::optional<time::UtcTime> last;
    std::optional<std::uint64_t> focus;  // where a jump landed
    std::optional<std::vector<std::uint64_t>> hits;  // the first 5000; none without a query
    friend bool operator==(const ReadPage&, const ReadPage&) = default;
};

// The page the request asks for; local days in the computer's time zone. Never fails.
ReadPage read_page(std::span<const model::ChatSummary> chats, std::span<const model::Message> messages,
                   const ReadAsk& ask);
// The same with local days taken in the given zone.
ReadPage read_page(std::span<const model::ChatSummary> chats, std::span<const model::Message> messages,
                   const ReadAsk& ask, const platform::Zone& zone);

ReadEntry read_entry(const model::Message& m, const model::ChatSummary* chat);
// "{emoji or kind} by {you or sender}".
std::string reaction_line(const model::Reaction& r);
// "Call", "Call, 2 min" or "Call, 45 sec".
std::string call_text(const model::Message& m);
// "Calls" for a call, else by the app of the service: "Messages", "WhatsApp", or "Calls" for
// calls and voicemail.
std::string_view medium(const model::Message& m);

json::Value to_json(const ReadEntry& entry);
json::Value to_json(const ReadPage& page);
// Object form (unknown keys skipped, a key given twice refused) or array form of up to four.
[[nodiscard]] json::Result<ReadAsk> read_ask(const json::Value& v);

}  // namespace tk_core::api
