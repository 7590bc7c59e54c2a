/*
 * Turns the user's decisions about persons into JSON and back, and keeps them on disk without
 * losing a file it cannot read. Both readers share one field table and differ only in the json
 * function that checks the object. Loading turns each failure into an empty record, while saving
 * reports failures. Since an empty record may stand for a file that would not parse, saving parses
 * the file on disk again before it replaces or removes it.
 */
#include "people/merges.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/store_file.hpp"
#include "common/private_files.hpp"

namespace tk_core::merges {

namespace fs = std::filesystem;

namespace {

// Takes an array of exactly two strings. The length is checked before the elements, so v[0] and
// v[1] exist when they are read.
json::Result<std::pair<std::string, std::string>> read_pair(const json::Value& v) {
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a tuple of size 2"));
    if (v.size() != 2) return std::unexpected(json::invalid_length(v.size(), "a tuple of size 2"));
    auto a = json::read_string(v[0]);
    if (!a) return std::unexpected(a.error());
    auto b = json::read_string(v[1]);
    if (!b) return std::unexpected(b.error());
    return std::pair{std::move(*a), std::move(*b)};
}

json::Result<std::vector<std::pair<std::string, std::string>>> read_pairs(const json::Value& v) {
    return json::read_list(v, read_pair);
}

json::Result<std::vector<std::string>> read_strings(const json::Value& v) { return json::read_list(v, json::read_string); }

// A map from text to text; a key given twice keeps its last value.
json::Result<std::map<std::string, std::string>> read_nicknames(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : v.items()) {
        auto nickname = json::read_string(value);
        if (!nickname) return std::unexpected(nickname.error());
        out.insert_or_assign(key, std::move(*nickname));
    }
    return out;
}

json::Result<Merges> parse(std::string_view text) { return json::read_text(text, read_merges); }

library::Error file_error(const IoError& e) { return library::Error::file_message(e.message()); }

}  // namespace

json::Value to_json(const Merges& m) {
    json::Value v = json::Value::object();
    v["pairs"] = json::list_value(m.pairs, [](const auto& p) { return json::Value::array({p.first, p.second}); });
    v["dismissed"] = json::list_value(m.dismissed, [](const std::string& s) { return json::Value(s); });
    json::Value nicknames = json::Value::object();
    for (const auto& [handle, nickname] : m.nicknames) nicknames[handle] = nickname;
    v["nicknames"] = std::move(nicknames);
    return v;
}

std::string merges_text(const Merges& m) { return json::dump(to_json(m), 2); }

namespace {

// The field table binds each JSON name to a member of m, so read fills m in place and m is
// returned only when read succeeds. How strict the object check is depends wholly on the read
// passed in.
template <class Read>
json::Result<Merges> read_with(const json::Value& v, Read read) {
    Merges m;
    const json::Field fields[] = {
        json::default_field("pairs", m.pairs, read_pairs),
        json::default_field("dismissed", m.dismissed, read_strings),
        json::default_field("nicknames", m.nicknames, read_nicknames),
    };
    if (auto r = read(v, "struct Merges", std::span<const json::Field>(fields)); !r) return std::unexpected(r.error());
    return m;
}

}  // namespace

json::Result<Merges> read_merges(const json::Value& v) {
    return read_with(v, [](const json::Value& value, std::string_view expecting, std::span<const json::Field> fields) {
        return json::read_record(value, expecting, fields);
    });
}

json::Result<Merges> read_sent_merges(const json::Value& v) { return read_with(v, json::read_whole_record); }

Merges Merges::load(const fs::path& folder) {
    // A missing file and one that does not parse give the same empty record, so a caller cannot
    // tell them apart.
    auto text = files::read_file(folder / file_name);
    if (!text) return {};
    auto m = parse(*text);
    return m ? std::move(*m) : Merges{};
}

std::expected<void, library::Error> Merges::save(const fs::path& folder) const {
    const fs::path path = folder / file_name;
    std::error_code ec;
    // Decisions in a file that does not read are kept, never removed or overwritten.
    if (const auto st = fs::symlink_status(path, ec); fs::exists(st) && !fs::is_directory(st)) {
        // The status above does not follow links, so a dangling link counts as present, fails to
        // read here and is kept aside too.
        auto text = files::read_file(path);
        // If keeping the old file aside fails, the save ends here, before anything is removed or
        // written.
        if (!text || !parse(*text)) {
            if (auto aside = store_file::keep_aside(path); !aside) return std::unexpected(file_error(aside.error()));
        }
    }
    if (empty()) {
        // Removing a file that is not there counts as success, for instance when it was just moved
        // aside or never existed.
        if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected(file_error(IoError{path, ec}));
        return {};
    }
    // Reached only with something to write, so saving an empty record does not create the folder.
    if (auto made = private_files::create_dirs(folder); !made) return std::unexpected(file_error(made.error()));
    if (auto w = store_file::write_replacing(path, merges_text(*this)); !w) return std::unexpected(file_error(w.error()));
    return {};
}

}  // namespace tk_core::merges
