#pragma once
// The combined count over every open copy of the user's data: for each owner group ("mine", or
// another device's key) and data kind, how many distinct messages exist, what each copy and each
// device adds, what only the change logs still keep and how many messages two devices share
// (a device's `only` is what no other open device holds, whoever owns it), with each kind's total
// over all owners;
// and, for every person, the messages of their one-to-one chats by app label, in total and per
// local calendar day. Computed on demand from the libraries' own messages (no owners applied, no
// copies merged), one copy's messages held at a time; nothing is kept.
//
//   auto view = master_view::master_view(ws);   // fails with the first read error
//   json::dump(master_view::to_json(*view));
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/error.hpp"
#include "workspace/workspace.hpp"

namespace tk_core::master_view {

struct MasterCopy {
    std::uint64_t index = 0;  // source index
    std::string device;       // device label
    time::UtcTime copied;
    std::uint64_t entries = 0;
    std::uint64_t adds = 0;
    std::uint64_t files = 0;
    std::uint64_t adds_files = 0;
    std::uint64_t pull_adds = 0;
    std::uint64_t pull_adds_files = 0;
    std::uint64_t device_adds = 0;
    bool partial = false;  // a WhatsApp database copied from a Mac
    friend bool operator==(const MasterCopy&, const MasterCopy&) = default;
};

struct DeviceShare {
    std::string device;
    std::uint64_t latest = 0;
    std::uint64_t total = 0;
    std::uint64_t only = 0;
    std::uint64_t kept_from_logs = 0;
    friend bool operator==(const DeviceShare&, const DeviceShare&) = default;
};

struct MasterRecord {
    std::string device;  // the group's device labels in copy order, joined with " and "
    std::string kind;    // "messages", "whatsapp", "calls" or "voicemail"
    std::uint64_t total = 0;
    std::uint64_t pulls_total = 0;
    std::vector<MasterCopy> copies;  // in copy order
    std::uint64_t kept_from_logs = 0;
    std::uint64_t shared = 0;
    std::vector<DeviceShare> devices;  // by label
    friend bool operator==(const MasterRecord&, const MasterRecord&) = default;
};

struct PersonTotal {
    std::uint64_t person = 0;
    std::string label;  // app label, "WhatsApp calls", "Phone and FaceTime calls" ...
    std::uint64_t total = 0;
    std::uint64_t older = 0;  // first counted from an older copy or from a change log
    friend bool operator==(const PersonTotal&, const PersonTotal&) = default;
};

struct PersonDay {
    std::uint64_t person = 0;
    std::string label;
    std::string day;  // local calendar date, "2024-03-09"
    std::uint64_t count = 0;
    friend bool operator==(const PersonDay&, const PersonDay&) = default;
};

// One data kind over every owner group: what the records of the kind hold, each message once.
struct KindTotal {
    std::string kind;
    std::uint64_t total = 0;   // the records' totals with a message in several of them counted once
    std::uint64_t shared = 0;  // ids (not synthetic) held by two or more devices of any group
    friend bool operator==(const KindTotal&, const KindTotal&) = default;
};

struct MasterView {
    std::vector<MasterRecord> records;  // by the lowest source index of each group
    std::vector<KindTotal> kinds;       // in the order of their first record
    std::vector<PersonTotal> people;    // no defined order
    std::vector<PersonDay> days;        // no defined order
};

// Reads every copy once. Fails with the first error of the chats or of a copy's read.
[[nodiscard]] std::expected<MasterView, library::Error> master_view(const workspace::Workspace& ws);

json::Value to_json(const MasterCopy& copy);
json::Value to_json(const DeviceShare& share);
json::Value to_json(const MasterRecord& record);
json::Value to_json(const KindTotal& total);
json::Value to_json(const PersonTotal& total);
json::Value to_json(const PersonDay& day);
json::Value to_json(const MasterView& view);

}  // namespace tk_core::master_view
