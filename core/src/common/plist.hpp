#pragma once
// Property lists: one value model, readers and writers for the XML and the binary ("bplist00") forms.
//
//   auto root = plist::read(bytes);                        // XML or binary, told apart by the content
//   if (!root) return fail(root.error().message());
//   const plist::Dict* top = root->as_dict();
//   if (!top) return ...;                                  // not a dictionary at the top
//   if (const plist::Value* v = top->find("IsEncrypted"); v && v->as_bool() == true) ...
//   auto size = top->find("Size") ? top->find("Size")->as_int64() : std::nullopt;
//
//   plist::Dict d;
//   d.set("Request", "QueryType");
//   d.set("Count", std::int64_t{-1});                      // -1 and 2^64-1 stay different values
//   auto xml = plist::write_xml(plist::Value(std::move(d)));       // std::expected<std::string, Error>
//   auto bin = plist::write_binary(*root);
//
// Readers take untrusted bytes: every offset and count is checked against the input, reference
// cycles and nesting deeper than max_depth are refused, and a binary list whose shared objects
// would expand far beyond its own size is refused. read_* with refuse_duplicate_keys set fails
// on a dictionary that names a key twice; otherwise the last value wins, at the first key's place.
//
// Integers are kept as one value over the signed and the unsigned 64-bit ranges: a value in the
// signed range is held as signed, a larger one as unsigned, so equal numbers compare equal however
// they were written. Dates are seconds since 2001-01-01 00:00:00 UTC, as the binary form stores
// them; the XML form holds whole seconds. A UID is the reference of keyed archives (CF$UID in XML).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/time.hpp"

namespace tk_core::plist {

inline constexpr int max_depth = 512;

struct Error {
    std::string text;

    const std::string& message() const { return text; }
};

struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
};

struct Date {
    double seconds = 0;  // since 2001-01-01 00:00:00 UTC
    bool operator==(const Date&) const = default;
};

// The instant of a date (none when not finite or out of range), and back.
std::optional<time::UtcTime> to_utc(Date date);
Date from_utc(time::UtcTime t);

struct Uid {
    std::uint64_t value = 0;
    bool operator==(const Uid&) const = default;
};

class Value;
struct DictEntry;
using Array = std::vector<Value>;

// A dictionary that keeps its entries in their order.
class Dict {
public:
    using Entry = DictEntry;  // {key, value}

    Dict();
    Dict(const Dict&);
    Dict(Dict&&) noexcept;
    Dict& operator=(const Dict&);
    Dict& operator=(Dict&&) noexcept;
    ~Dict();

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Replaces the value of an existing key in place, or appends a new entry.
    void set(std::string key, Value value);
    bool erase(std::string_view key);

    size_t size() const;
    bool empty() const;
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;
    const std::vector<Entry>& entries() const { return entries_; }

    bool operator==(const Dict& other) const;

private:
    friend class Builder;
    std::vector<Entry> entries_;
};

enum class Kind { boolean, integer, real, date, data, string, uid, array, dict };

class Value {
public:
    Value() : v_(false) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(unsigned u) : v_(std::int64_t{u}) {}
    Value(std::int64_t i) : v_(i) {}
    Value(std::uint64_t u);
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(Uid u) : v_(u) {}
    Value(Array a);
    Value(Dict d);

    Kind kind() const;
    // "bool", "integer", "real", "date", "data", "string", "uid", "array" or "dict".
    std::string_view kind_name() const;

    std::optional<bool> as_bool() const;
    // The integer when it lies in the signed 64-bit range.
    std::optional<std::int64_t> as_int64() const;
    // The integer when it is not negative.
    std::optional<std::uint64_t> as_uint64() const;
    std::optional<double> as_real() const;
    std::optional<Date> as_date() const;
    std::optional<Uid> as_uid() const;
    const std::string* as_string() const;
    std::string* as_string();
    const Data* as_data() const;
    const Array* as_array() const;
    Array* as_array();
    const Dict* as_dict() const;
    Dict* as_dict();

    bool operator==(const Value& other) const { return v_ == other.v_; }

private:
    // std::uint64_t holds only values above the signed range.
    std::variant<bool, std::int64_t, std::uint64_t, double, Date, Data, std::string, Uid, Array, Dict> v_;
};

struct DictEntry {
    std::string key;
    Value value;
    bool operator==(const DictEntry&) const = default;
};

struct ReadOptions {
    bool refuse_duplicate_keys = false;
};

// Reads either form: binary when the bytes start with "bplist00", XML otherwise.
[[nodiscard]] std::expected<Value, Error> read(std::string_view bytes, ReadOptions options = {});
[[nodiscard]] std::expected<Value, Error> read_xml(std::string_view bytes, ReadOptions options = {});
[[nodiscard]] std::expected<Value, Error> read_binary(std::string_view bytes, ReadOptions options = {});

// Fails on a text that is not UTF-8, on a value nested deeper than max_depth, and (XML only) on
// a text with control characters XML cannot hold or a date that is not finite or beyond year 9999.
[[nodiscard]] std::expected<std::string, Error> write_xml(const Value& value);
[[nodiscard]] std::expected<std::string, Error> write_binary(const Value& value);

}  // namespace tk_core::plist
