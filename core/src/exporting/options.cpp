/*
 * Turns the front end's JSON settings into ExportOptions and a finished export's result back into
 * JSON. Reading is table-driven: each record lists its fields with a reader for each,
 * json::read_record applies the list, and the first error is passed up in place of the record.
 * Enum settings go through word tables that serve both directions, so a word read and a word
 * printed cannot differ.
 */
#include "exporting/options.hpp"

#include <array>

#include "common/path_arg.hpp"

namespace tk_core::exporting {

namespace {

// Each table follows the declaration order of its enum: read_variant casts the index found to the
// enum, and word() indexes with the enum's value. Reordering one without the other would silently
// swap meanings, and a new enumerator needs its word here too.
constexpr std::array<std::string_view, 2> page_words = {"letter", "a4"};
constexpr std::array<std::string_view, 2> time_words = {"local", "utc"};
constexpr std::array<std::string_view, 2> order_words = {"timeline", "by_source"};

// The name as a string, or an object holding only that name with null as its value.
template <class E, std::size_t N>
json::Result<E> read_variant(const json::Value& v, const std::array<std::string_view, N>& words) {
    // Points at the string inside v, either the text itself or the object's single key, so the
    // name is not copied; v outlives the use.
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = &v.get_ref<const std::string&>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        name = &v.begin().key();
    } else {
        return std::unexpected(json::invalid_type(v, "string or map"));
    }
    // The match is exact, including letter case: "a4" is found at index 1 and gives PageSize::a4,
    // while "A4" matches nothing and ends in the unknown-variant error that names the allowed
    // words.
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == *name) return static_cast<E>(i);
    return std::unexpected(json::unknown_variant(*name, words));
}

json::Result<PageSize> read_page_size(const json::Value& v) { return read_variant<PageSize>(v, page_words); }
json::Result<TimeMode> read_time_mode(const json::Value& v) { return read_variant<TimeMode>(v, time_words); }
json::Result<ExportOrder> read_order(const json::Value& v) { return read_variant<ExportOrder>(v, order_words); }

json::Result<std::vector<std::string>> read_strings(const json::Value& v) {
    return json::read_list(v, json::read_string);
}

// One value that is not a string fails the whole map, so labels are never partly read.
json::Result<std::unordered_map<std::string, std::string>> read_labels(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
    std::unordered_map<std::string, std::string> out;
    for (const auto& [key, value] : v.items()) {
        auto s = json::read_string(value);
        if (!s) return std::unexpected(s.error());
        out.insert_or_assign(key, std::move(*s));
    }
    return out;
}

// An optional field that the array form may leave out at its end.
json::Field defaulted(json::Field f) {
    f.missing = json::Missing::defaulted;
    return f;
}

}  // namespace

// Here and in the two overloads below the value is used as an index unchecked, so it must be one
// of the declared enumerators.
std::string_view word(PageSize p) { return page_words[static_cast<std::size_t>(p)]; }
std::string_view word(TimeMode t) { return time_words[static_cast<std::size_t>(t)]; }
std::string_view word(ExportOrder o) { return order_words[static_cast<std::size_t>(o)]; }

json::Result<PersonPick> read_person_pick(const json::Value& v) {
    PersonPick p;
    // The order of this list is the order of the array form, so name, handles and merged_by_user
    // must keep their places.
    const json::Field fields[] = {
        json::default_field("name", p.name, json::read_string),
        json::default_field("handles", p.handles, read_strings),
        json::default_field("merged_by_user", p.merged_by_user, json::read_bool),
    };
    if (auto r = json::read_record(v, "struct PersonPick", fields); !r) return std::unexpected(r.error());
    return p;
}

json::Result<ExportOptions> read_options(const json::Value& v) {
    ExportOptions o;
    // These 26 entries define both the accepted keys and the positions of the array form. A new
    // setting belongs at the end, wrapped in defaulted() so that shorter arrays still read, and
    // the length stated in the header changes with it. The entries fill o in place, over the
    // defaults it was constructed with.
    const json::Field fields[] = {
        json::default_field("formats", o.formats, read_strings),
        json::default_field("title", o.title, json::read_string),
        json::default_field("my_name", o.my_name, json::read_string),
        json::default_field("labels", o.labels, read_labels),
        json::default_field("time_mode", o.time_mode, read_time_mode),
        json::default_field("timestamp_every_message", o.timestamp_every_message, json::read_bool),
        json::default_field("show_seconds", o.show_seconds, json::read_bool),
        json::default_field("message_numbers", o.message_numbers, json::read_bool),
        json::default_field("show_service", o.show_service, json::read_bool),
        json::default_field("show_handles", o.show_handles, json::read_bool),
        json::default_field("include_reactions", o.include_reactions, json::read_bool),
        json::default_field("include_images", o.include_images, json::read_bool),
        json::default_field("copy_attachments", o.copy_attachments, json::read_bool),
        json::default_field("include_device_ids", o.include_device_ids, json::read_bool),
        json::default_field("cover_page", o.cover_page, json::read_bool),
        json::default_field("integrity_page", o.integrity_page, json::read_bool),
        json::default_field("declaration_page", o.declaration_page, json::read_bool),
        defaulted(json::optional_field("bates_prefix", o.bates_prefix, json::read_string)),
        json::default_field("bates_start", o.bates_start, json::read_u32),
        json::default_field("page_size", o.page_size, read_page_size),
        defaulted(json::optional_field("order", o.order, read_order)),
        json::default_field("people", o.people, [](const json::Value& x) { return json::read_list(x, read_person_pick); }),
        json::default_field("include_group_chats", o.include_group_chats, json::read_bool),
        defaulted(json::optional_field("compare_with", o.compare_with, json::read_absolute_path)),
        json::default_field("supplemental", o.supplemental, json::read_bool),
        defaulted(json::default_field("series", o.series,
                                      [](const json::Value& x) { return json::read_list(x, ledger::read_run); })),
    };
    // On failure o may already be partly filled; returning only the error keeps that state from
    // the caller.
    if (auto r = json::read_record(v, "struct ExportOptions", fields); !r) return std::unexpected(r.error());
    return o;
}

json::Value to_json(const OutputFile& f) {
    json::Value v = json::Value::object();
    v["path"] = f.path;
    v["bytes"] = f.bytes;
    v["sha256"] = f.sha256;
    return v;
}

json::Value to_json(const ExportResult& r) {
    json::Value v = json::Value::object();
    v["files"] = json::list_value(r.files, [](const OutputFile& f) { return to_json(f); });
    v["folder"] = r.folder;
    v["stats"] = filter::to_json(r.stats);
    v["content_sha256"] = r.content_sha256;
    // A missing page count is written as null rather than dropped, so the key is present in every
    // reply.
    v["pages"] = r.pages ? json::Value(*r.pages) : json::Value(nullptr);
    // Set to null first and replaced below only when a comparison was made, which likewise keeps
    // the key present.
    v["comparison"] = json::Value(nullptr);
    if (const auto& c = r.comparison) {
        json::Value found = json::Value::object();
        found["earlier_export"] = c->earlier_export;
        found["in_both"] = c->in_both;
        // The member is called added because new is a reserved word in C++; the JSON key has no
        // such limit.
        found["new"] = c->added;
        found["gone"] = c->gone;
        found["changed"] = c->changed;
        v["comparison"] = std::move(found);
    }
    v["run"] = ledger::to_json(r.run);
    return v;
}

}  // namespace tk_core::exporting
