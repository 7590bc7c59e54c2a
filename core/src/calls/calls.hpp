#pragma once
// The Phone and FaceTime call history (CallHistory.storedata) as conversations and call messages:
// calls are grouped by the set of people on the other end, each group one chat.
//
//   auto chats = calls::chats(db, contacts);            // never holds an error
//   auto msgs = calls::messages(db, contacts, {1, 2});  // the calls of groups 1 and 2, by date
//
// Nothing is cached: every operation reads the snapshot again, and since it does not change the
// group numbers (the chat ids) are the same on every read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "contacts/contacts.hpp"
#include "foundation/error.hpp"
#include "foundation/model.hpp"

namespace tk_core::calls {

// One call record.
struct Row {
    std::int64_t id = 0;
    std::optional<std::string> unique_id;
    double date = 0;      // seconds since 2001-01-01 UTC; 0 when not stored
    double duration = 0;  // seconds
    std::int64_t call_type = 0;
    std::optional<bool> originated;  // true: the owner placed the call
    std::optional<bool> answered;
    std::optional<std::int64_t> disconnected_cause;
    std::string service_provider;
    std::vector<std::string> participants;  // handles as stored
    std::optional<bool> has_message;        // none without the column
    friend bool operator==(const Row&, const Row&) = default;
};

struct Group {
    std::int64_t number = 0;                // from 1, in order of creation
    std::vector<std::string> participants;  // the handles of the call that created it
    friend bool operator==(const Group&, const Group&) = default;
};

struct Groups {
    std::vector<Group> list;
    std::unordered_map<std::int64_t, std::int64_t> of_call;  // call id -> group number
};

// This Mac's call history under the home folder; none without a home folder.
std::optional<std::filesystem::path> default_path();

// Every readable call record, ordered by date (missing dates first), then Z_PK; none without the
// table. A table that breaks while being read fails.
[[nodiscard]] std::expected<std::vector<Row>, library::Error> load(sqlite::Connection& db);

// Groups by the sorted contact keys of the participants.
Groups groups(std::span<const Row> rows);

// The handle with its contact name, service "Calls".
model::Participant person(std::string_view handle, const contacts::Contacts& contacts);

// One chat per call group, latest first.
[[nodiscard]] std::expected<std::vector<model::ChatSummary>, library::Error> chats(sqlite::Connection& db,
                                                                     const contacts::Contacts& contacts);

// The calls of the given groups, in load order.
[[nodiscard]] std::expected<std::vector<model::Message>, library::Error> messages(sqlite::Connection& db,
                                                                    const contacts::Contacts& contacts,
                                                                    std::span<const std::int64_t> chat_ids);

// The number of call records; 0 when they cannot be counted.
std::int64_t total(sqlite::Connection& db);

// The time of the earliest call; none when there is none or it is not usable.
std::optional<time::UtcTime> earliest(sqlite::Connection& db);

}  // namespace tk_core::calls
