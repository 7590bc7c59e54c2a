// The value model of property lists; reading is in plist_read.cpp, writing in plist_write.cpp.
#include "common/plist.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tk_core::plist {

// ---- model ----

Value::Value(std::uint64_t u) {
    // std::variant compares the index before the contents, so an unsigned 5 must land in the
    // signed alternative to equal a signed 5. 2^63 is the first value kept as unsigned.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        v_ = static_cast<std::int64_t>(u);
    } else {
        v_ = u;
    }
}

Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Dict d) : v_(std::move(d)) {}

Kind Value::kind() const {
    // The case numbers are the positions of the alternatives in the variant declared in the
    // header, so a change of their order there must be matched here.
    switch (v_.index()) {
        case 0: return Kind::boolean;
        case 1:
        case 2: return Kind::integer;
        case 3: return Kind::real;
        case 4: return Kind::date;
        case 5: return Kind::data;
        case 6: return Kind::string;
        case 7: return Kind::uid;
        case 8: return Kind::array;
        default: return Kind::dict;
    }
}

std::string_view Value::kind_name() const {
    switch (kind()) {
        case Kind::boolean: return "bool";
        case Kind::integer: return "integer";
        case Kind::real: return "real";
        case Kind::date: return "date";
        case Kind::data: return "data";
        case Kind::string: return "string";
        case Kind::uid: return "uid";
        case Kind::array: return "array";
        case Kind::dict: return "dict";
    }
    return "dict";
}

std::optional<bool> Value::as_bool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_int64() const {
    // A value held as unsigned is above the signed range by construction, so it correctly gives
    // none.
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_uint64() const {
    // A non-negative integer may sit in either alternative: 7 is held as signed, 2^63 as unsigned.
    // -1 fails both tests and gives none.
    if (auto* i = std::get_if<std::int64_t>(&v_); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    return std::nullopt;
}

std::optional<double> Value::as_real() const {
    // Integers are not converted; a caller that accepts both must also ask as_int64.
    if (auto* d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}

std::optional<Date> Value::as_date() const {
    if (auto* d = std::get_if<Date>(&v_)) return *d;
    return std::nullopt;
}

std::optional<Uid> Value::as_uid() const {
    if (auto* u = std::get_if<Uid>(&v_)) return *u;
    return std::nullopt;
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&v_); }
std::string* Value::as_string() { return std::get_if<std::string>(&v_); }
const Data* Value::as_data() const { return std::get_if<Data>(&v_); }
const Array* Value::as_array() const { return std::get_if<Array>(&v_); }
Array* Value::as_array() { return std::get_if<Array>(&v_); }
const Dict* Value::as_dict() const { return std::get_if<Dict>(&v_); }
Dict* Value::as_dict() { return std::get_if<Dict>(&v_); }

// The header declares Dict while DictEntry is still incomplete, so the members that copy, move or
// destroy the vector are defined here.
Dict::Dict() = default;
Dict::Dict(const Dict&) = default;
Dict::Dict(Dict&&) noexcept = default;
Dict& Dict::operator=(const Dict&) = default;
Dict& Dict::operator=(Dict&&) noexcept = default;
Dict::~Dict() = default;

size_t Dict::size() const { return entries_.size(); }
bool Dict::empty() const { return entries_.empty(); }
std::vector<Dict::Entry>::const_iterator Dict::begin() const { return entries_.begin(); }
std::vector<Dict::Entry>::const_iterator Dict::end() const { return entries_.end(); }

const Value* Dict::find(std::string_view key) const {
    // A linear scan; the readers fill large dictionaries through Builder's index instead of
    // through set.
    for (const auto& [k, v] : entries_) {
        if (k == key) return &v;
    }
    return nullptr;
}

Value* Dict::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Dict*>(this)->find(key));
}

void Dict::set(std::string key, Value value) {
    if (Value* v = find(key)) {
        *v = std::move(value);
    } else {
        // The append may reallocate the vector, which invalidates pointers find gave out earlier.
        entries_.push_back(Entry{std::move(key), std::move(value)});
    }
}

bool Dict::erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

// Order counts: the same pairs in another order compare unequal.
bool Dict::operator==(const Dict& other) const { return entries_ == other.entries_; }

std::optional<time::UtcTime> to_utc(Date date) {
    // Casting infinity, NaN or a huge double to int64 is undefined, so both checks come before the
    // cast.
    if (!std::isfinite(date.seconds)) return std::nullopt;
    // Floor, not truncation, keeps the fraction non-negative before the epoch: -0.25 gives whole
    // -1 and 750,000,000 nanoseconds.
    double whole = std::floor(date.seconds);
    // Beyond this the value is outside every representable time anyway.
    if (std::fabs(whole) > 9.0e15) return std::nullopt;
    // For -1e-20 the floor is -1 and the difference rounds to exactly 1.0; the cap keeps the
    // nanoseconds below a full second.
    auto nanos = static_cast<std::uint32_t>(std::min((date.seconds - whole) * 1e9, 999'999'999.0));
    return time::UtcTime::from_unix(static_cast<std::int64_t>(whole) + time::apple_epoch_unix, nanos);
}

Date from_utc(time::UtcTime t) {
    // Near 7e8 seconds a double resolves about 120 nanoseconds, so a round trip may change the
    // last digits.
    return Date{static_cast<double>(t.unix_seconds() - time::apple_epoch_unix) + t.nanos() / 1e9};
}

}  // namespace tk_core::plist
