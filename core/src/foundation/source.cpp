/*
 * Turns a Source and its companion records into JSON and back. Reading maps the "kind" tag to an
 * index, and the index picks the reader instantiated for that variant alternative, which fills a
 * fresh struct field by field. Writing visits the held alternative and emits its tag, its path
 * and, for backups, the device. Both directions use the same tag table, so a written source reads
 * back as the same alternative. Failures travel up unchanged as error results.
 */
#include "foundation/source.hpp"

#include <array>
#include <type_traits>

#include "common/path_arg.hpp"
#include "common/utf8.hpp"

namespace tk_core::library {
namespace {

// Indexed by Source::index() when writing and by the tag's position when reading, so the order
// must equal that of Source's alternatives. A new alternative needs an entry at the same position
// here and in variant_names, or a tag would select the wrong reader.
constexpr std::array<std::string_view, 8> tags = {"mac_library",  "chat_db_file",  "iphone_backup",
                                                  "whatsapp_backup", "whatsapp_file", "call_history",
                                                  "iphone_calls", "iphone_voicemail"};
constexpr std::array<std::string_view, 8> variant_names = {
    "struct variant Source::MacLibrary",     "struct variant Source::ChatDbFile",
    "struct variant Source::IphoneBackup",   "struct variant Source::WhatsappBackup",
    "struct variant Source::WhatsappFile",   "struct variant Source::CallHistory",
    "struct variant Source::IphoneCalls",    "struct variant Source::IphoneVoicemail"};

const json::Error invalid_utf8_path{"path contains invalid UTF-8 characters"};

template <class T>
constexpr bool is_backup_v = false;
// Matches BackupSource for whatever N, so a further backup variant needs no change in the branches
// that test this.
template <int N>
constexpr bool is_backup_v<BackupSource<N>> = true;
template <class T>
constexpr bool is_file_v = false;
template <int N>
constexpr bool is_file_v<FileSource<N>> = true;

json::Result<std::filesystem::path> read_path(const json::Value& v) {
    auto s = json::read_absolute_path_expecting(v, "path string");
    if (!s) return std::unexpected(s.error());
    // No normalising here: doubled or trailing separators are part of a source's identity, as
    // same_path compares them.
    return std::filesystem::path(std::move(*s));
}

json::Result<json::Value> path_value(const std::filesystem::path& p) {
    // Checked before the bytes enter a JSON value, since a file name on disk can hold bytes that
    // are not UTF-8.
    if (!utf8::is_valid(p.native())) return std::unexpected(invalid_utf8_path);
    return json::Value(p.native());
}

// Builds one JSON object for a source; Obj is ordered_json or json.
template <class Obj>
json::Result<Obj> source_object(const Source& s) {
    Obj o = Obj::object();
    // Set first because the ordered form keeps insertion order. The plain json form sorts its
    // keys, so backup_dir comes before kind there.
    o["kind"] = std::string(kind_tag(s));
    const json::Status written = std::visit(
        [&o](const auto& v) -> json::Status {
            using T = std::decay_t<decltype(v)>;
            // Exactly one branch below sets both. The last takes whatever is neither MacLibrary
            // nor a FileSource, so an alternative without a backup_dir needs its own branch to
            // compile.
            const std::filesystem::path* p = nullptr;
            const char* key = nullptr;
            if constexpr (std::is_same_v<T, MacLibrary>) {
                p = &v.messages_dir;
                key = "messages_dir";
            } else if constexpr (is_file_v<T>) {
                p = &v.path;
                key = "path";
            } else {
                p = &v.backup_dir;
                key = "backup_dir";
            }
            auto pv = path_value(*p);
            if (!pv) return std::unexpected(pv.error());
            o[key] = std::move(*pv);
            // A backup without a device still gets the key:
            // {"kind":"iphone_backup","backup_dir":"/b","device":null}.
            if constexpr (is_backup_v<T>) o["device"] = v.device ? Obj(to_json(*v.device)) : Obj(nullptr);
            return {};
        },
        s);
    if (!written) return std::unexpected(written.error());
    return o;
}

template <class T>
json::Result<Source> read_variant(const json::Value& v, size_t index) {
    T out;
    json::Status r;
    if constexpr (std::is_same_v<T, MacLibrary>) {
        // The fields write straight into out, so it is moved into the result only after the whole
        // read has succeeded.
        const json::Field fields[] = {json::required_field("messages_dir", out.messages_dir, read_path)};
        r = json::read_tagged_fields(v, "kind", variant_names[index], fields);
    } else if constexpr (is_file_v<T>) {
        const json::Field fields[] = {json::required_field("path", out.path, read_path)};
        r = json::read_tagged_fields(v, "kind", variant_names[index], fields);
    } else {
        const json::Field fields[] = {json::required_field("backup_dir", out.backup_dir, read_path),
                                      json::optional_field("device", out.device, read_device_info)};
        r = json::read_tagged_fields(v, "kind", variant_names[index], fields);
    }
    if (!r) return std::unexpected(r.error());
    // The type alone chooses the alternative: the differing N of FileSource<4> and FileSource<5>
    // keeps a whatsapp_file from becoming a call_history.
    return Source(std::move(out));
}

using VariantReader = json::Result<Source> (*)(const json::Value&, size_t);

template <size_t... I>
constexpr std::array<VariantReader, sizeof...(I)> variant_readers(std::index_sequence<I...>) {
    // The pack expands in variant order, so position 2 holds the reader for BackupSource<2>.
    return {&read_variant<std::variant_alternative_t<I, Source>>...};
}

}  // namespace

// Compares the raw text because path's own == goes element by element and would take "a//b" and
// "a/b" as equal.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() == b.native(); }

std::string_view kind_tag(const Source& s) { return tags[s.index()]; }

// The pointer leads into s, so it is valid only while s lives and keeps its current alternative.
const std::filesystem::path* backup_dir_of(const Source& s) {
    return std::visit(
        [](const auto& v) -> const std::filesystem::path* {
            if constexpr (is_backup_v<std::decay_t<decltype(v)>>)
                return &v.backup_dir;
            else
                return nullptr;
        },
        s);
}

// Two levels of absence: nullptr means the source is no backup, while a pointer to an empty
// optional means a backup whose device is unknown.
const std::optional<DeviceInfo>* device_of(const Source& s) {
    return std::visit(
        [](const auto& v) -> const std::optional<DeviceInfo>* {
            if constexpr (is_backup_v<std::decay_t<decltype(v)>>)
                return &v.device;
            else
                return nullptr;
        },
        s);
}

json::Result<json::Value> to_json(const Source& s) { return source_object<json::Value>(s); }

json::Result<std::string> to_json_text(const Source& s) {
    auto v = to_json(s);
    if (!v) return std::unexpected(v.error());
    return json::dump(*v);
}

json::Result<nlohmann::json> to_value(const Source& s) { return source_object<nlohmann::json>(s); }

json::Value to_json(const DeviceInfo& d) {
    json::Value v = json::Value::object();
    v["model"] = json::or_null(d.model);
    v["ios_version"] = json::or_null(d.ios_version);
    v["name"] = json::or_null(d.name);
    v["udid"] = json::or_null(d.udid);
    v["serial"] = json::or_null(d.serial);
    return v;
}

json::Value to_json(const LoadOptions& o) {
    json::Value v = json::Value::object();
    v["attachments"] = o.attachments;
    v["contacts"] = o.contacts;
    return v;
}

json::Value to_json(const SourceFileHash& h) {
    json::Value v = json::Value::object();
    v["file"] = h.file;
    v["bytes"] = h.bytes;
    v["sha256"] = h.sha256;
    return v;
}

json::Result<Source> read_source(const json::Value& v) {
    auto index = json::read_tag(v, "kind", tags, "internally tagged enum Source");
    if (!index) return std::unexpected(index.error());
    static constexpr auto readers = variant_readers(std::make_index_sequence<std::variant_size_v<Source>>{});
    // For "whatsapp_file" the index is 4, which calls the reader for FileSource<4> and expects
    // "path". The index is passed on so that the reader can find its variant name.
    return readers[*index](v, *index);
}

json::Result<DeviceInfo> read_device_info(const json::Value& v) {
    DeviceInfo d;
    const json::Field fields[] = {
        json::optional_field("model", d.model, json::read_string),
        json::optional_field("ios_version", d.ios_version, json::read_string),
        json::optional_field("name", d.name, json::read_string),
        json::optional_field("udid", d.udid, json::read_string),
        json::optional_field("serial", d.serial, json::read_string),
    };
    if (auto r = json::read_record(v, "struct DeviceInfo", fields); !r) return std::unexpected(r.error());
    return d;
}

json::Result<DeviceInfo> parse_device_info(std::string_view text) { return json::read_text(text, read_device_info); }

json::Result<LoadOptions> read_load_options(const json::Value& v) {
    LoadOptions o;
    // A `load` argument given as null asks for the defaults, as an absent one does.
    if (v.is_null()) return o;
    // An absent member leaves the struct's initial value in place, so {"contacts":false} gives
    // attachments true and contacts false.
    const json::Field fields[] = {
        json::default_field("attachments", o.attachments, json::read_bool),
        json::default_field("contacts", o.contacts, json::read_bool),
    };
    if (auto r = json::read_record(v, "struct LoadOptions", fields); !r) return std::unexpected(r.error());
    return o;
}

}  // namespace tk_core::library
