#pragma once
// All the sources open at one time, in the order they were opened (a source's position is its
// source index), with the owners of the devices behind them, served as one message store.
//
// Chat ids are made unique across sources: index × 1,000,000,000 + the source's own id, valid
// until the next change of the open sources. Owners are applied so that a phone belonging to
// someone else reads from the user's side; copies of one message held by several sources become
// one message with notes on how the others differ; a message that a newer copy of the same
// device no longer holds is marked. The workspace owns its libraries: a library that is
// replaced, or the workspace itself, takes its snapshot folder when it goes. It locks nothing:
// callers hold the application's lock for the whole of every call.
//
//   workspace::Workspace ws;
//   ws.set_owners(devices::Owners::load(root / "owners.json").by_device);
//   if (auto at = ws.place(std::move(lib)); !at) return at.error().message();
//   auto reply = ws.opened();                    // chats, sources, devices, owners missing ...
//   auto history = ws.load(chat_ids);            // "Several devices are open. Say whose ..."
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "devices/device.hpp"
#include "devices/owners.hpp"
#include "foundation/error.hpp"
#include "library/library.hpp"
#include "foundation/source.hpp"
#include "foundation/model.hpp"
#include "library/store.hpp"

namespace tk_core::workspace {

// Combined id = source index × id_stride + own id; own ids lie in [0, id_stride).
inline constexpr std::int64_t id_stride = 1'000'000'000;

// Owners by device key, in sorted key order.
using OwnerMap = std::map<std::string, devices::Owner>;

// One open source as the front end lists it.
struct SourceInfo {
    std::size_t index = 0;
    std::string label;                                  // source_label
    std::string kind;                                   // the source's kind tag
    std::optional<std::filesystem::path> backup_dir;    // the four backup kinds only
    std::string device_key;
    std::uint64_t data_bytes = 0;                       // the copied database files
    std::optional<std::filesystem::path> pull_dir;      // the Mac pull holding the file
    library::LoadOptions load;
    friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

// One copy of a device: its source index, source_label and copy time.
struct DeviceCopy {
    std::size_t index = 0;
    std::string label;
    time::UtcTime date;
    friend bool operator==(const DeviceCopy&, const DeviceCopy&) = default;
};

// One device of the open sources with its copies.
struct DeviceSummary {
    devices::Device device;              // of the first source with this key
    std::optional<devices::Owner> owner;  // owner_of the key
    bool owner_set = false;              // an explicit owner is stored for the key
    std::vector<DeviceCopy> copies;      // in source order
    std::uint64_t folder_bytes = 0;      // a folder read by several copies counts once
    friend bool operator==(const DeviceSummary&, const DeviceSummary&) = default;
};

// The reply after sources were opened or removed.
struct Opened {
    std::vector<model::ChatSummary> chats;
    std::uint64_t total_messages = 0;
    std::uint64_t contacts = 0;           // the most names one source holds
    std::string source_label;             // every source's label joined with " + "
    std::vector<SourceInfo> sources;
    std::vector<library::SourceFileHash> source_hashes;
    std::vector<DeviceSummary> devices;
    std::vector<devices::Device> owners_missing;
};

// Keys in the order of the records; paths as text with bad UTF-8 replaced, times RFC 3339 UTC.
json::Value to_json(const SourceInfo& info);
json::Value to_json(const DeviceSummary& summary);  // copies as [index, label, date] arrays
json::Value to_json(const Opened& opened);

// The owner every device falls back to: {mine: true, name: "Me", handles: []}.
devices::Owner default_owner();

// When a library's data was taken: its copy time, or the time it was opened when that is unknown.
time::UtcTime copy_time(const library::Library& lib);

// Whether a message id is one the readers make up from a row number ("wa-row:", "call-row:" ...),
// so that equal ids in two copies are different messages.
inline bool is_synthetic(std::string_view guid) {
    return guid.starts_with("wa-row:") || guid.starts_with("wa-call-row:") || guid.starts_with("call-row:") ||
           guid.starts_with("vm:");
}

// How another copy of a message differs from the reference copy, one sentence each, in a fixed
// order ("held no text", "had 2 reactions" ...); empty when they agree. Never fails.
std::vector<std::string> differences(const model::Message& reference, const model::Message& other);

class Workspace final : public library::Store {
public:
    Workspace() = default;
    Workspace(Workspace&&) noexcept = default;
    Workspace& operator=(Workspace&&) noexcept = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() override = default;

    // Appends the library and returns its index. A library whose conversations cannot be listed
    // (its sentence names the file or backup folder), or that numbers a conversation outside
    // [0, 1,000,000,000) and so could not be told apart from another source's, is refused with a
    // sentence (and dropped); nothing changes then.
    [[nodiscard]] std::expected<std::size_t, library::Error> add(library::Library lib);
    // As add, after removing (and dropping) the first open source equal to the new one's source.
    [[nodiscard]] std::expected<std::size_t, library::Error> place(library::Library lib);
    // Takes the source out; later sources move down one place. None for an index not open.
    std::optional<library::Library> remove(std::size_t index);

    // Replaces the whole owners map.
    void set_owners(OwnerMap owners);
    // Stores the owner under the key, or removes the key's entry for none.
    void set_owner(const std::string& device_key, std::optional<devices::Owner> owner);
    const OwnerMap& owners() const { return owners_; }

    // The stored owner; else the default owner for this Mac or when only one device is open;
    // else none.
    std::optional<devices::Owner> owner_of(std::string_view device_key) const;
    // The devices still without an owner; empty while at most one device is open.
    std::vector<devices::Device> owners_missing() const;
    // One summary per device key, in the order of first appearance.
    std::vector<DeviceSummary> devices() const;
    // The summary for the front end; fails only with the error of chats().
    [[nodiscard]] std::expected<Opened, library::Error> opened() const;

    const std::vector<library::Library>& libraries() const { return libraries_; }
    std::size_t size() const { return libraries_.size(); }
    bool empty() const { return libraries_.empty(); }

    // Every chat of every source with combined ids and owners applied, newest first. Fails with
    // the first source's error; nothing partial.
    [[nodiscard]] std::expected<std::vector<model::ChatSummary>, library::Error> chats() const override;
    // The messages of the combined chat ids, owners applied, copies merged, in date order and
    // numbered from 1 in it, as an export of them all numbers them. Ids of sources not open are
    // ignored. Refuses while several devices are open and one has no owner.
    [[nodiscard]] std::expected<library::LoadedHistory, library::Error> load(std::span<const std::int64_t> chat_ids) const override;
    // One per source; owners filled in when several devices are open.
    std::vector<library::SourceSnapshot> snapshots() const override;

private:
    std::vector<library::Library> libraries_;
    OwnerMap owners_;
};

}  // namespace tk_core::workspace
