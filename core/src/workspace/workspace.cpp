// The container: adding, replacing and removing sources, owners, the per-device summary and the
// reply after a change. The message store over the sources is in combined.cpp.
#include "workspace/workspace.hpp"

#include <algorithm>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "common/display.hpp"
#include "macpull/record.hpp"
#include "library/labels.hpp"

namespace tk_core::workspace {

namespace fs = std::filesystem;

namespace {

// The sorted distinct device keys of the open sources.
std::set<std::string_view> device_keys(const std::vector<library::Library>& libraries) {
    // The set holds views of the keys, so it must not outlive the libraries or a change to their
    // list.
    std::set<std::string_view> keys;
    for (const auto& lib : libraries) keys.insert(lib.device().key);
    return keys;
}

// A conversation numbered outside [0, id_stride) would read as another source's.
// A source joins only when its conversations list: one that cannot would fail every listing of
// the workspace after it, and the sources already open with it.
std::expected<void, library::Error> check_chat_ids(const library::Library& lib) {
    auto chats = lib.chats();
    if (!chats) return std::unexpected(library::not_opened(lib.source(), chats.error()));
    for (const auto& chat : *chats) {
        // The range is half open: id_stride - 1 passes and id_stride itself is refused. One such
        // conversation refuses the whole source.
        if (chat.id < 0 || chat.id >= id_stride)
            return std::unexpected(library::Error::other(fmt::format(
                "{} numbers a conversation {}, beyond what can be kept apart from other sources, so it was not opened.",
                source_label(lib.source()), chat.id)));
    }
    return {};
}

// The folder a source's data was read from, shared by its other copies; none for a file that
// lies outside a Mac pull.
std::optional<fs::path> data_folder(const library::Source& source) {
    using namespace library;
    if (const auto* mac = std::get_if<MacLibrary>(&source)) return mac->messages_dir;
    if (const auto* dir = backup_dir_of(source)) return *dir;
    const fs::path* file = nullptr;
    if (const auto* s = std::get_if<ChatDbFile>(&source)) file = &s->path;
    if (const auto* s = std::get_if<WhatsappFile>(&source)) file = &s->path;
    if (const auto* s = std::get_if<CallHistory>(&source)) file = &s->path;
    if (file == nullptr) return std::nullopt;
    // A lone file shares a folder only through the pull record found for it. Without one the
    // result is empty, and devices() falls back to adding up the source's own files.
    if (auto pull = macpull::record_for_file(*file)) return pull->dir;
    return std::nullopt;
}

std::uint64_t file_bytes(const library::Library& lib) {
    std::uint64_t sum = 0;
    for (const auto& f : lib.file_hashes()) sum += f.bytes;
    return sum;
}

json::Value path_or_null(const std::optional<fs::path>& p) {
    if (!p) return nullptr;
    return display::path(*p);
}

// The index is the source's position at the time of the call, so a later remove or place can make
// it stale.
SourceInfo info_of(const library::Library& lib, std::size_t index) {
    const auto* backup = library::backup_dir_of(lib.source());
    return SourceInfo{
        .index = index,
        .label = source_label(lib.source()),
        .kind = std::string(library::kind_tag(lib.source())),
        .backup_dir = backup ? std::optional<fs::path>(*backup) : std::nullopt,
        .device_key = lib.device().key,
        .data_bytes = file_bytes(lib),
        .pull_dir = lib.mac_pull_dir(),
        .load = lib.load_options(),
    };
}

}  // namespace

devices::Owner default_owner() { return devices::Owner{.mine = true, .name = "Me", .handles = {}}; }

// A library without a copy time counts as copied when it was opened. The change log's two dates
// come from here too, so they can also be opening times.
time::UtcTime copy_time(const library::Library& lib) { return lib.copy_time().value_or(lib.opened_at()); }

json::Value to_json(const SourceInfo& info) {
    json::Value v = json::Value::object();
    v["index"] = info.index;
    v["label"] = info.label;
    v["kind"] = info.kind;
    v["backup_dir"] = path_or_null(info.backup_dir);
    v["device_key"] = info.device_key;
    v["data_bytes"] = info.data_bytes;
    v["pull_dir"] = path_or_null(info.pull_dir);
    v["load"] = library::to_json(info.load);
    return v;
}

json::Value to_json(const DeviceSummary& summary) {
    json::Value v = json::Value::object();
    v["device"] = devices::to_json(summary.device);
    // The owner can be present while owner_set is false: that is a default owner nobody stored. A
    // missing owner is written as null, so the key is present either way.
    v["owner"] = summary.owner ? devices::to_json(*summary.owner) : json::Value(nullptr);
    v["owner_set"] = summary.owner_set;
    // Each copy is written as a three-element array of index, label and date, so readers depend on
    // the order.
    v["copies"] = json::list_value(summary.copies, [](const DeviceCopy& c) {
        return json::Value::array({json::Value(c.index), json::Value(c.label), json::time_value(c.date)});
    });
    v["folder_bytes"] = summary.folder_bytes;
    return v;
}

json::Value to_json(const Opened& opened) {
    json::Value v = json::Value::object();
    v["chats"] = json::list_value(opened.chats, [](const model::ChatSummary& c) { return model::to_json(c); });
    v["total_messages"] = opened.total_messages;
    v["contacts"] = opened.contacts;
    v["source_label"] = opened.source_label;
    v["sources"] = json::list_value(opened.sources, [](const SourceInfo& s) { return to_json(s); });
    v["source_hashes"] =
        json::list_value(opened.source_hashes, [](const library::SourceFileHash& h) { return library::to_json(h); });
    v["devices"] = json::list_value(opened.devices, [](const DeviceSummary& d) { return to_json(d); });
    v["owners_missing"] = json::list_value(opened.owners_missing, [](const devices::Device& d) { return devices::to_json(d); });
    return v;
}

// Appends without looking for an equal source, which is what place() does. A refused library
// leaves the workspace unchanged.
std::expected<std::size_t, library::Error> Workspace::add(library::Library lib) {
    if (auto ok = check_chat_ids(lib); !ok) return std::unexpected(std::move(ok.error()));
    libraries_.push_back(std::move(lib));
    return libraries_.size() - 1;
}

// The check runs before the erase, so a refused replacement leaves the old copy open. The new one
// goes to the end rather than into the old slot: placing B into A, B, C gives A, C, B, returns 2
// and moves C from index 2 to 1.
std::expected<std::size_t, library::Error> Workspace::place(library::Library lib) {
    if (auto ok = check_chat_ids(lib); !ok) return std::unexpected(std::move(ok.error()));
    const auto same = std::ranges::find_if(libraries_, [&](const library::Library& open) { return open.source() == lib.source(); });
    if (same != libraries_.end()) libraries_.erase(same);
    libraries_.push_back(std::move(lib));
    return libraries_.size() - 1;
}

// Sources after the removed one move down by one, so indexes held by callers must be refreshed. An
// index past the end changes nothing and returns empty.
std::optional<library::Library> Workspace::remove(std::size_t index) {
    if (index >= libraries_.size()) return std::nullopt;
    auto at = libraries_.begin() + static_cast<std::ptrdiff_t>(index);
    // The library has to be moved out before the erase, which destroys or overwrites that element.
    library::Library removed = std::move(*at);
    libraries_.erase(at);
    return removed;
}

void Workspace::set_owners(OwnerMap owners) { owners_ = std::move(owners); }

// Passing no owner deletes the stored entry, after which owner_of() applies its defaults again; it
// does not record that the device has no owner.
void Workspace::set_owner(const std::string& device_key, std::optional<devices::Owner> owner) {
    if (owner)
        owners_.insert_or_assign(device_key, std::move(*owner));
    else
        owners_.erase(device_key);
}

// A stored owner wins, then the "mac:this" key, then the rule for a single open device. That rule
// counts distinct devices, not sources: two copies of one phone still give the default owner, but
// opening a second phone leaves both without one until owners are stored.
std::optional<devices::Owner> Workspace::owner_of(std::string_view device_key) const {
    if (const auto stored = owners_.find(std::string(device_key)); stored != owners_.end()) return stored->second;
    if (device_key == "mac:this") return default_owner();
    if (device_keys(libraries_).size() == 1) return default_owner();
    return std::nullopt;
}

std::vector<devices::Device> Workspace::owners_missing() const {
    std::vector<devices::Device> out;
    if (device_keys(libraries_).size() <= 1) return out;
    // The first source of each key stands for its device, as in devices().
    std::set<std::string_view> seen;
    for (const auto& lib : libraries_) {
        // Later copies of a device are skipped, so a device is reported at most once.
        if (!seen.insert(lib.device().key).second) continue;
        if (!owner_of(lib.device().key)) out.push_back(lib.device());
    }
    return out;
}

// Groups the sources by device key, in the order each key first appears. The first source of a key
// supplies the device record, and folder sizes wait for a second pass that needs the complete list
// of copies.
std::vector<DeviceSummary> Workspace::devices() const {
    std::vector<DeviceSummary> out;
    for (std::size_t i = 0; i < libraries_.size(); ++i) {
        const auto& lib = libraries_[i];
        auto summary = std::ranges::find_if(out, [&](const DeviceSummary& s) { return s.device.key == lib.device().key; });
        if (summary == out.end()) {
            out.push_back(DeviceSummary{
                .device = lib.device(),
                .owner = owner_of(lib.device().key),
                .owner_set = owners_.contains(lib.device().key),
                .copies = {},
                .folder_bytes = 0,
            });
            // push_back may have moved the vector's storage, so the iterator is taken again before
            // use.
            summary = out.end() - 1;
        }
        summary->copies.push_back(DeviceCopy{i, source_label(lib.source()), copy_time(lib)});
    }
    for (auto& summary : out) {
        // The set is fresh for each device, so a folder shared by several of its copies counts
        // once. Two sources reading one folder of 500 bytes add 500, not 1000, and a file outside
        // a pull with 30 bytes adds its own 30. When a folder repeats, the size reported by its
        // first copy is used.
        std::set<fs::path> counted;
        for (const auto& copy : summary.copies) {
            const auto& lib = libraries_[copy.index];
            const auto folder = data_folder(lib.source());
            if (folder && lib.data_bytes()) {
                if (counted.insert(*folder).second) summary.folder_bytes += *lib.data_bytes();
            } else {
                summary.folder_bytes += file_bytes(lib);
            }
        }
    }
    return out;
}

std::expected<Opened, library::Error> Workspace::opened() const {
    Opened out;
    for (std::size_t i = 0; i < libraries_.size(); ++i) out.sources.push_back(info_of(libraries_[i], i));
    // The explicit this-> is needed because the local variable hides the method of the same name.
    // This listing is the only step here that can fail.
    auto chats = this->chats();
    if (!chats) return std::unexpected(std::move(chats.error()));
    out.chats = std::move(*chats);
    std::vector<std::string_view> labels;
    for (const auto& lib : libraries_) {
        out.total_messages += lib.total_messages();
        // Message totals are summed, but contacts take the largest single source: 120 and 80 give
        // 120, not 200.
        out.contacts = std::max<std::uint64_t>(out.contacts, lib.contacts().size());
        for (const auto& h : lib.file_hashes()) out.source_hashes.push_back(h);
    }
    // The labels are views into out.sources, so that list must be complete before this loop and
    // stay untouched until the join. Two sources give "A + B", and none gives an empty label.
    for (const auto& s : out.sources) labels.push_back(s.label);
    out.source_label = fmt::format("{}", fmt::join(labels, " + "));
    out.devices = devices();
    out.owners_missing = owners_missing();
    return out;
}

}  // namespace tk_core::workspace
