#pragma once
// Strict JSON reading and ordered JSON writing on nlohmann-json, shared by
// every record reader and writer of the core.
//
// Values are nlohmann::ordered_json (`json::Value`): objects keep their member
// order. `parse` keeps every member as written, repeated keys included, so that
// `read_record` can refuse a known field given twice; command arguments parse
// with Duplicates::last_wins instead. A parsed Value may hold repeated keys:
// read it through the readers below, not with operator[].
//
// Reading a record (object form, and array form in member order):
//   Result<DeviceInfo> read_device_info(const json::Value& v) {
//       DeviceInfo d;
//       const json::Field fields[] = {
//           json::optional_field("model", d.model, json::read_string),
//           json::required_field("count", d.count, json::read_u64),
//           json::default_field("flag", d.flag, json::read_bool),  // absent: keeps d.flag
//       };
//       if (auto r = json::read_record(v, "struct DeviceInfo", fields); !r) return std::unexpected(r.error());
//       return d;
//   }
// Errors read as the user sees them: "missing field `count`", "duplicate
// field `model`", "invalid type: integer `5`, expected a string", "invalid
// value: integer `-1`, expected u64", "invalid length 2, expected struct
// DeviceInfo with 3 elements", "unknown variant `x`, expected one of `a`, `b`".
//
// Writing: build a Value with keys in their order (ordered_json keeps
// insertion order), json::or_null / json::time_or_null for optionals, then
// json::dump(v) for compact text or json::dump(v, 2) for two-space indent.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/time.hpp"

namespace tk_core::json {

using Value = nlohmann::ordered_json;

struct Error {
    std::string text;
    const std::string& message() const { return text; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// ---- parsing ----

enum class Duplicates {
    keep,       // every member as written; records refuse a known field given twice
    last_wins,  // a repeated member keeps its last value (command arguments)
};

// Whole text as one JSON value. Nesting deeper than 128 levels is refused.
[[nodiscard]] Result<Value> parse(std::string_view text, Duplicates duplicates = Duplicates::keep);

// Parses a stored text (repeated members kept) and reads it with `read`,
// e.g. json::read_text(text, library::read_device_info).
template <class F>
auto read_text(std::string_view text, F&& read) -> std::invoke_result_t<F&, const Value&> {
    auto v = parse(text);
    if (!v) return std::unexpected(v.error());
    return read(*v);
}

// A stored record file read with `read`; none when the file is missing, cannot be
// read (not a regular file, larger than `cap`) or does not parse as that record
// (stores that "never fail" use this).
template <class F>
auto read_file_opt(const std::filesystem::path& path, F&& read, std::uint64_t cap = files::small_file_cap)
    -> std::optional<typename std::invoke_result_t<F&, const Value&>::value_type> {
    auto text = files::read_file(path, cap);
    if (!text) return std::nullopt;
    auto record = read_text(*text, read);
    if (!record) return std::nullopt;
    return std::move(*record);
}

// ---- writing ----

// Compact with indent < 0, else pretty with that many spaces. Never fails:
// bytes that are not UTF-8 are written as U+FFFD (writers that must refuse
// them check with utf8::is_valid first).
std::string dump(const Value& v, int indent = -1);

Value or_null(const std::optional<std::string>& s);
// RFC 3339 in UTC with "Z", fraction only when not zero (3, 6 or 9 digits).
Value time_value(const time::UtcTime& t);
Value time_or_null(const std::optional<time::UtcTime>& t);

template <class T, class F>
Value list_value(const std::vector<T>& items, F write) {
    Value a = Value::array();
    for (const auto& x : items) a.push_back(write(x));
    return a;
}

// ---- error texts ----

// How an unexpected value is named: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Value& v);
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error invalid_length(size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// expected: "one of `a`, `b`, `c`" ("`a` or `b`" for two, "`a`" for one).
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants);
Error unknown_field(std::string_view name, std::span<const std::string_view> fields);

// ---- primitive readers ----

[[nodiscard]] Result<std::string> read_string(const Value& v);  // "a string"
[[nodiscard]] Result<std::string> read_string_expecting(const Value& v, std::string_view expected);
[[nodiscard]] Result<bool> read_bool(const Value& v);  // "a boolean"
[[nodiscard]] Result<int64_t> read_i64(const Value& v);
[[nodiscard]] Result<int32_t> read_i32(const Value& v);
[[nodiscard]] Result<uint64_t> read_u64(const Value& v);
[[nodiscard]] Result<uint32_t> read_u32(const Value& v);
[[nodiscard]] Result<uint64_t> read_usize(const Value& v);  // named "usize" in errors
[[nodiscard]] Result<double> read_f64(const Value& v);      // any JSON number
// An RFC 3339 text with any offset, as UTC; a bad text gives the parser's message.
[[nodiscard]] Result<time::UtcTime> read_time(const Value& v);

// null gives nullopt; anything else is read with `read`.
template <class F>
auto read_optional(const Value& v, F&& read) -> Result<std::optional<typename std::invoke_result_t<F&, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Value&>::value_type;
    if (v.is_null()) return std::optional<T>{};
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
}

// A JSON array, each element read with `read`; the first failure ends it.
template <class F>
auto read_list(const Value& v, F&& read) -> Result<std::vector<typename std::invoke_result_t<F&, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Value&>::value_type;
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto r = read(e);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// A JSON array of i64, as command arguments name rows by their ids.
[[nodiscard]] Result<std::vector<int64_t>> read_i64_list(const Value& v);

// ---- records ----

enum class Missing {
    required,   // absent: "missing field"; in array form the element must be there
    absent,     // absent member: the field stays absent; in array form required
    defaulted,  // absent member or missing trailing element: the field keeps its value
};

struct Field {
    std::string_view name;
    Missing missing;
    std::function<Status(const Value&)> read;
};

template <class T, class F>
Field required_field(std::string_view name, T& target, F read) {
    return {name, Missing::required, [&target, read](const Value& v) -> Status {
                auto r = read(v);
                if (!r) return std::unexpected(r.error());
                target = std::move(*r);
                return {};
            }};
}

// Absent or null gives nullopt.
template <class T, class F>
Field optional_field(std::string_view name, std::optional<T>& target, F read) {
    return {name, Missing::absent, [&target, read](const Value& v) -> Status {
                auto r = read_optional(v, read);
                if (!r) return std::unexpected(r.error());
                target = std::move(*r);
                return {};
            }};
}

template <class T, class F>
Field default_field(std::string_view name, T& target, F read) {
    Field f = required_field(name, target, std::move(read));
    f.missing = Missing::defaulted;
    return f;
}

enum class Forms { object, object_or_array };

// Reads the fields of one record. Object form: members in any order, unknown
// members ignored, a known member given twice refused. Array form: the values
// in field order. `expecting` names the record in errors ("struct DeviceInfo").
[[nodiscard]] Status read_record(const Value& v, std::string_view expecting, std::span<const Field> fields,
                   Forms forms = Forms::object_or_array);

// A record that replaces a whole stored one: only its object form, with every field given, so that
// a value of another shape, or one lacking a field, never reads as an empty record and erases
// what is stored. Absent fields: "missing field `name`"; otherwise as read_record.
[[nodiscard]] Status read_whole_record(const Value& v, std::string_view expecting, std::span<const Field> fields);

// Internally tagged records: the tag member names the variant.
// read_tag finds the tag (object: member `tag_key` anywhere; array: the first
// element) and returns the index of its variant name.
[[nodiscard]] Result<size_t> read_tag(const Value& v, std::string_view tag_key, std::span<const std::string_view> variants,
                        std::string_view expecting);
// Then the variant's own fields from the same value: the tag member (or first
// element) is passed over. `expecting` names the variant ("struct variant Source::ChatDbFile").
[[nodiscard]] Status read_tagged_fields(const Value& v, std::string_view tag_key, std::string_view expecting,
                          std::span<const Field> fields);

}  // namespace tk_core::json
