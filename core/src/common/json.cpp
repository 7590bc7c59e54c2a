/*
 * Parses JSON text into a Value tree and reads typed data out of it, with failures returned as
 * text that says what was found and what was expected. parse() feeds parser events to a Builder,
 * which grows the tree. Records go to read_object or read_array, which hand each value to its
 * field's reader and pass that reader's error on unchanged. Tagged records take two steps:
 * read_tag picks the variant, then read_tagged_fields reads the rest.
 */
#include "common/json.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/echo.hpp"

namespace tk_core::json {
namespace {

// Counts containers open at once: the 129th nested one is refused.
constexpr size_t max_depth = 128;

// Builds a Value from parser events without recursion; objects keep repeated
// keys (Duplicates::keep) or their last value (Duplicates::last_wins).
class Builder final : public nlohmann::json_sax<Value> {
public:
    explicit Builder(Duplicates d) : duplicates_(d) {}

    Value root;
    std::string error;

    bool null() override { return put(Value(nullptr)); }
    bool boolean(bool b) override { return put(Value(b)); }
    bool number_integer(number_integer_t n) override { return put(Value(n)); }
    bool number_unsigned(number_unsigned_t n) override { return put(Value(n)); }
    bool number_float(number_float_t x, const string_t&) override { return put(Value(x)); }
    bool string(string_t& s) override { return put(Value(std::move(s))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) override { return open(Value::object()); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Held until the value's event; place() uses it before a nested object can overwrite it.
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string_view what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            auto end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        // It quotes the whole token it last read; a long one only by its start.
        constexpr std::string_view last_read = "last read: '";
        const auto token = what.find(last_read);
        if (token != std::string_view::npos && what.ends_with('\'')) {
            const auto from = token + last_read.size();
            return fail(std::string(what.substr(0, from)) + echo::value(what.substr(from, what.size() - from - 1)) + "'");
        }
        return fail(std::string(what));
    }

private:
    // The first error is the one kept, and the false return tells the parser to stop.
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }

    // Places v where it belongs and returns its address in the tree.
    Value* place(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        // Only the innermost open container gains elements, so the vectors holding its ancestors
        // do not reallocate and the addresses in stack_ stay valid. Adding to an outer container
        // while an inner one is open would break this.
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        auto& members = parent.get_ref<Value::object_t&>();
        // A repeat overwrites in place, so the key keeps its first position: {"a":1,"b":2,"a":3}
        // becomes a=3, b=2. The scan makes an object's cost grow with the square of its member
        // count.
        if (duplicates_ == Duplicates::last_wins) {
            for (auto& m : members) {
                if (m.first == key_) {
                    m.second = std::move(v);
                    return &m.second;
                }
            }
        }
        // Appended directly so that a repeated key stays a member of its own.
        auto& as_vector = static_cast<std::vector<std::pair<const std::string, Value>>&>(members);
        as_vector.emplace_back(key_, std::move(v));
        return &as_vector.back().second;
    }

    bool put(Value v) {
        place(std::move(v));
        return true;
    }

    // The container goes into the tree empty and is filled through its address; the limit is
    // tested first, so a refused one is never placed.
    bool open(Value v) {
        if (stack_.size() >= max_depth) return fail("recursion limit exceeded");
        stack_.push_back(place(std::move(v)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Duplicates duplicates_;
    std::string key_;
    std::vector<Value*> stack_;
};

// Makes a whole number look like a float: "1" becomes "1.0". Text with a point or an exponent is
// left alone, as are "inf" and "nan", which the letters n and a catch.
std::string float_text(double x) {
    std::string s = fmt::format("{}", x);
    if (s.find_first_of(".eEna") == std::string::npos) s += ".0";
    return s;
}

// The parser stores non-negative integers as unsigned and negative ones as signed, and
// is_number_integer() is true for both, so each form is range-checked in its own type. For
// int32_t, 2147483648 arrives unsigned, exceeds 2147483647 and is an invalid value, while 1.0 is
// an invalid type.
template <class T>
Result<T> read_signed(const Value& v, std::string_view expected) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const auto n = v.get<int64_t>();
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
            return std::unexpected(invalid_value(v, expected));
        return static_cast<T>(n);
    }
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(invalid_value(v, expected));
        return static_cast<T>(n);
    }
    return std::unexpected(invalid_type(v, expected));
}

// Unsigned values are tested first because is_number_integer() holds for them too. In the signed
// branch, -1 fails n < 0 before the cast could turn it into a huge number.
template <class T>
Result<T> read_unsigned(const Value& v, std::string_view expected) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        if (n > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, expected));
        return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.get<int64_t>();
        if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max())
            return std::unexpected(invalid_value(v, expected));
        return static_cast<T>(n);
    }
    return std::unexpected(invalid_type(v, expected));
}

std::string with_elements(std::string_view expecting, size_t n) {
    return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

// The object form; `skip_key` (may be empty) is a member that is not a field.
Status read_object(const Value& v, std::span<const Field> fields, std::string_view skip_key) {
    // One flag per field. Members that match no field are ignored, and reading stops at the first
    // failure, after earlier readers have already run. Absent fields are looked for only once all
    // members have been read.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.items()) {
        if (!skip_key.empty() && key == skip_key) continue;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != key) continue;
            // Reached only if the tree still holds repeats, as it can after Duplicates::keep.
            if (seen[i]) return std::unexpected(duplicate_field(key));
            seen[i] = true;
            if (auto r = fields[i].read(value); !r) return r;
            break;
        }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].missing == Missing::required) return std::unexpected(missing_field(fields[i].name));
    }
    return {};
}

// The array form: values in field order, starting at element `first`.
Status read_array(const Value& v, std::string_view expecting, std::span<const Field> fields, size_t first) {
    // Stops the subtraction from wrapping when the array is shorter than `first`.
    const size_t given = v.size() > first ? v.size() - first : 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i >= given) {
            if (fields[i].missing == Missing::defaulted) continue;
            // With three required fields and two values given, i is 2, so the error reports length
            // 2 and names three elements as expected.
            return std::unexpected(invalid_length(i, with_elements(expecting, fields.size())));
        }
        if (auto r = fields[i].read(v[first + i]); !r) return r;
    }
    // Extra elements are an error, unlike extra members of an object.
    if (given > fields.size()) return std::unexpected(invalid_length(given, "fewer elements in array"));
    return {};
}

std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
        std::string s = "one of ";
        for (size_t i = 0; i < names.size(); ++i) s += fmt::format("{}`{}`", i ? ", " : "", names[i]);
        return s;
    }
    }
}

// The result is a position in `variants`, so callers depend on the order of that list.
Result<size_t> tag_index(const Value& tag, std::span<const std::string_view> variants) {
    if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
    const auto& name = tag.get_ref<const std::string&>();
    for (size_t i = 0; i < variants.size(); ++i) {
        if (variants[i] == name) return i;
    }
    return std::unexpected(unknown_variant(name, variants));
}

}  // namespace

// Parsing is strict: further text after the first value is an error. A failed parse drops the
// partial tree with the Builder, and a standard exception thrown on the way becomes an Error.
Result<Value> parse(std::string_view text, Duplicates duplicates) {
    Builder b(duplicates);
    bool ok = false;
    try {
        ok = Value::sax_parse(text.begin(), text.end(), &b);
    } catch (const std::exception& e) {
        return std::unexpected(Error{e.what()});
    }
    if (!ok) return std::unexpected(Error{b.error.empty() ? "invalid JSON" : b.error});
    return std::move(b.root);
}

// Ill-formed UTF-8 is written as the replacement character, where the library's default would
// throw. A negative indent gives a single line.
std::string dump(const Value& v, int indent) {
    return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Value or_null(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }
Value time_value(const time::UtcTime& t) { return Value(t.to_rfc3339()); }
Value time_or_null(const std::optional<time::UtcTime>& t) { return t ? time_value(*t) : Value(nullptr); }

// Describes the value for an error message: numbers, booleans and strings with their content,
// arrays and objects by kind alone, so a large one does not flood the message.
std::string unexpected(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string: return "string " + echo::quoted(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
    }
}

// For the wrong kind of value, where invalid_value is for the right kind out of range: read_i32
// reports true as an invalid type and 3000000000 as an invalid value.
Error invalid_type(const Value& v, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", unexpected(v), expected)};
}
Error invalid_value(const Value& v, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", unexpected(v), expected)};
}
Error invalid_length(size_t length, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", length, expected)};
}
Error missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name)}; }
Error duplicate_field(std::string_view name) { return {fmt::format("duplicate field `{}`", name)}; }
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    return {fmt::format("unknown variant `{}`, expected {}", echo::value(name), one_of(variants))};
}
Error unknown_field(std::string_view name, std::span<const std::string_view> fields) {
    if (fields.empty()) return {fmt::format("unknown field `{}`, there are no fields", echo::value(name))};
    return {fmt::format("unknown field `{}`, expected {}", echo::value(name), one_of(fields))};
}

Result<std::string> read_string_expecting(const Value& v, std::string_view expected) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, expected));
    return v.get<std::string>();
}
Result<std::string> read_string(const Value& v) { return read_string_expecting(v, "a string"); }

Result<bool> read_bool(const Value& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Result<int64_t> read_i64(const Value& v) { return read_signed<int64_t>(v, "i64"); }
Result<std::vector<int64_t>> read_i64_list(const Value& v) { return read_list(v, read_i64); }
Result<int32_t> read_i32(const Value& v) { return read_signed<int32_t>(v, "i32"); }
Result<uint64_t> read_u64(const Value& v) { return read_unsigned<uint64_t>(v, "u64"); }
Result<uint32_t> read_u32(const Value& v) { return read_unsigned<uint32_t>(v, "u32"); }
Result<uint64_t> read_usize(const Value& v) { return read_unsigned<uint64_t>(v, "usize"); }

// Integers are accepted as well; beyond 2^53 they may be rounded to fit a double.
Result<double> read_f64(const Value& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}

Result<time::UtcTime> read_time(const Value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "an RFC 3339 formatted date and time string"));
    auto t = time::UtcTime::parse_rfc3339(v.get_ref<const std::string&>());
    if (!t) return std::unexpected(Error{t.error().message()});
    return *t;
}

// An array passes only when `forms` allows it; otherwise it is reported as an invalid type, like a
// scalar.
Status read_record(const Value& v, std::string_view expecting, std::span<const Field> fields, Forms forms) {
    if (v.is_object()) return read_object(v, fields, {});
    if (v.is_array() && forms == Forms::object_or_array) return read_array(v, expecting, fields, 0);
    return std::unexpected(invalid_type(v, expecting));
}

// Even fields marked Missing::defaulted must be present here. Presence is checked before any
// reader runs, so an incomplete object is refused with no field read.
Status read_whole_record(const Value& v, std::string_view expecting, std::span<const Field> fields) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    for (const Field& f : fields) {
        if (!v.contains(f.name)) return std::unexpected(missing_field(f.name));
    }
    return read_object(v, fields, {});
}

// In an array the tag is element 0. In an object the search goes on after a match, so that a
// second tag is refused rather than ignored.
Result<size_t> read_tag(const Value& v, std::string_view tag_key, std::span<const std::string_view> variants,
                        std::string_view expecting) {
    if (v.is_array()) {
        if (v.empty()) return std::unexpected(invalid_length(0, expecting));
        return tag_index(v[0], variants);
    }
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    std::optional<size_t> found;
    for (const auto& [key, value] : v.items()) {
        if (key != tag_key) continue;
        if (found) return std::unexpected(duplicate_field(tag_key));
        auto i = tag_index(value, variants);
        if (!i) return i;
        found = *i;
    }
    if (!found) return std::unexpected(missing_field(tag_key));
    return *found;
}

// The step after read_tag: the array form starts at element 1, past the tag, and the object form
// skips the tag member. The tag itself is not checked again.
Status read_tagged_fields(const Value& v, std::string_view tag_key, std::string_view expecting,
                          std::span<const Field> fields) {
    if (v.is_array()) return read_array(v, expecting, fields, 1);
    if (v.is_object()) return read_object(v, fields, tag_key);
    return std::unexpected(invalid_type(v, expecting));
}

}  // namespace tk_core::json
