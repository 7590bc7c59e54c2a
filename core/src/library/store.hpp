#pragma once
// The message-store interface through which people, statistics, reading and export see
// messages: one open source (a library) or all of them together (the workspace).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backup/pull_info.hpp"
#include "devices/device.hpp"
#include "devices/owners.hpp"
#include "encrypted/encrypted.hpp"
#include "foundation/error.hpp"
#include "foundation/source.hpp"
#include "foundation/taken_at.hpp"
#include "foundation/model.hpp"

namespace tk_core::library {

// One open source as described to the export.
struct SourceSnapshot {
    Source source;
    std::string label;                          // source_label of the source
    std::vector<SourceFileHash> files;  // the database files copied into the snapshot
    devices::Device device;
    std::optional<devices::Owner> owner;        // set by the workspace when several devices are open
    std::optional<backup::PullInfo> pull;
    TakenAt copy_time;                 // when the data was taken, and how that is known
    std::optional<encrypted::Marker> decrypted;
    std::optional<time::UtcTime> first_call_at;  // earliest call of a call history
    time::UtcTime opened_at;
    LoadOptions load;
};

// The messages of chosen chats, merged over copies and in date order.
struct LoadedHistory {
    std::vector<model::Message> messages;
    std::uint64_t combined = 0;  // copies dropped because a copy from another source was kept
};

class Store {
public:
    virtual ~Store() = default;

    // Every chat, with ids unique across the store.
    [[nodiscard]] virtual std::expected<std::vector<model::ChatSummary>, Error> chats() const = 0;
    // The messages of the given chat ids.
    [[nodiscard]] virtual std::expected<LoadedHistory, Error> load(std::span<const std::int64_t> chat_ids) const = 0;
    // One description per source, in source order.
    virtual std::vector<SourceSnapshot> snapshots() const = 0;

protected:
    Store() = default;
    Store(const Store&) = default;
    Store& operator=(const Store&) = default;
};

}  // namespace tk_core::library
