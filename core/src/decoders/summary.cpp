/*
 * Turns a property list into sets of part numbers and a list of dated versions, dropping inner
 * entries it can't read rather than failing the whole parse. The parse entry point reads the root
 * dictionary, fills three sets through one shared helper, then walks the "ec" dictionary part by
 * part. Each version's time is read from whatever type was stored and checked against the caller's
 * reference time. A time that can't be used survives as text, cut to a fixed length for values
 * that are neither numbers nor convertible dates.
 */
#include "decoders/summary.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "common/decimal.hpp"
#include "common/plist.hpp"
#include "foundation/snapshot_files.hpp"
#include "decoders/typedstream.hpp"

namespace tk_core::summary {

namespace {

// Both windows are in seconds: 86,400 is one day and 2,678,400 is 31 days.
constexpr std::int64_t window_before = 86'400;
constexpr std::int64_t window_after = 2'678'400;
constexpr std::size_t diagnostic_chars = 40;

// One or more ASCII digits after an optional single "+", below 2^64.
std::optional<std::uint64_t> decimal_index(std::string_view s) {
    // from_chars accepts no plus sign, so one is removed here. "+7" gives 7, while "+" alone and
    // "++7" give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing characters such as "12a"; the error check catches values of
    // 2^64 and above.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> element_index(const plist::Value& v) {
    if (auto u = v.as_uint64()) return u;
    if (const auto* s = v.as_string()) return decimal_index(*s);
    return std::nullopt;
}

// Accepts an array of part numbers or a dictionary whose keys are the part numbers and whose
// values are ignored. Unreadable entries are skipped, duplicates merge, and a missing key or
// another type gives an empty set.
std::set<std::uint64_t> part_set(const plist::Dict& root, std::string_view key) {
    std::set<std::uint64_t> out;
    const plist::Value* v = root.find(key);
    if (!v) return out;
    if (const auto* array = v->as_array()) {
        for (const auto& e : *array) {
            if (auto i = element_index(e)) out.insert(*i);
        }
    } else if (const auto* dict = v->as_dict()) {
        for (const auto& e : *dict) {
            if (auto i = decimal_index(e.key)) out.insert(*i);
        }
    }
    return out;
}

// Collects at most `diagnostic_chars` characters and says when it is full,
// so that a huge or deeply nested value is never written out whole.
class Diagnostic {
public:
    bool full() const { return chars_ >= diagnostic_chars; }

    // Stops before the first character past the limit; a character is never cut.
    void put(std::string_view s) {
        for (char c : s) {
            // Only bytes that begin a UTF-8 character are counted and tested against the limit.
            // Continuation bytes pass even when full, so a two-byte 40th character still gets its
            // second byte.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                if (full()) return;
                ++chars_;
            }
            out_ += c;
        }
    }

    // Plain bytes are copied in runs, with escapes written between them: a"b goes out as a, then
    // \", then b. An escape counts by its written characters, so the limit can fall inside one.
    void quoted(std::string_view s) {
        put("\"");
        std::size_t run = 0;
        for (std::size_t i = 0; i < s.size() && !full(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            std::string escaped;
            switch (c) {
                case '"': escaped = "\\\""; break;
                case '\\': escaped = "\\\\"; break;
                case '\n': escaped = "\\n"; break;
                case '\r': escaped = "\\r"; break;
                case '\t': escaped = "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) escaped = fmt::format("\\u{{{:x}}}", c);
            }
            if (escaped.empty()) continue;
            put(s.substr(run, i - run));
            put(escaped);
            run = i + 1;
        }
        put(s.substr(std::min(run, s.size())));
        put("\"");
    }

    // Moves the text out without resetting the count, so call it once, as the last step.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::size_t chars_ = 0;
};

// The limit also bounds the recursion. Each nested array writes the 7 characters of "Array([", so
// five levels use 35 and the sixth fills the 40, which stops its loop before going deeper.
void diagnose(const plist::Value& v, Diagnostic& out) {
    if (out.full()) return;
    switch (v.kind()) {
        case plist::Kind::string:
            out.put("String(");
            out.quoted(*v.as_string());
            break;
        case plist::Kind::boolean:
            out.put("Boolean(");
            out.put(*v.as_bool() ? "true" : "false");
            break;
        case plist::Kind::data: {
            out.put("Data([");
            const std::string& bytes = v.as_data()->bytes;
            for (std::size_t i = 0; i < bytes.size() && !out.full(); ++i) {
                if (i) out.put(", ");
                out.put(fmt::format("{}", static_cast<unsigned char>(bytes[i])));
            }
            out.put("]");
            break;
        }
        case plist::Kind::array: {
            out.put("Array([");
            const auto& array = *v.as_array();
            for (std::size_t i = 0; i < array.size() && !out.full(); ++i) {
                if (i) out.put(", ");
                diagnose(array[i], out);
            }
            out.put("]");
            break;
        }
        case plist::Kind::dict: {
            out.put("Dictionary({");
            bool first = true;
            for (const auto& e : *v.as_dict()) {
                if (out.full()) break;
                if (!first) out.put(", ");
                first = false;
                out.quoted(e.key);
                out.put(": ");
                diagnose(e.value, out);
            }
            out.put("}");
            break;
        }
        case plist::Kind::uid:
            out.put(fmt::format("Uid({}", v.as_uid()->value));
            break;
        case plist::Kind::integer:
            out.put("Integer(");
            // The unsigned form is needed only for integers too large for a signed 64-bit value.
            out.put(v.as_int64() ? fmt::format("{}", *v.as_int64()) : fmt::format("{}", *v.as_uint64()));
            break;
        case plist::Kind::real:
            out.put("Real(" + decimal::plain(*v.as_real()));
            break;
        case plist::Kind::date:
            out.put("Date(" + decimal::plain(v.as_date()->seconds));
            break;
    }
    // Closes the parenthesis that each case above leaves open; once the limit is reached it is
    // dropped.
    out.put(")");
}

// The Apple time rule, except that 0 is the epoch itself rather than no time.
std::optional<time::UtcTime> apple_integer_time(std::int64_t v) {
    return v == 0 ? time::UtcTime::apple_epoch() : library::apple_time(v);
}

// Both fields can be set at once; read_version then keeps only one of them. Both are empty when
// nothing was stored.
struct StoredTime {
    std::optional<time::UtcTime> candidate;
    std::optional<std::string> text;
};

StoredTime read_stored_time(const plist::Value* d) {
    if (!d) return {};
    if (auto date = d->as_date()) {
        auto t = plist::to_utc(*date);
        if (t) return {t, t->to_rfc3339_seconds()};
        // A date no calendar holds: no time, and its raw seconds as the stored text.
        Diagnostic out;
        diagnose(*d, out);
        return {std::nullopt, out.take()};
    }
    if (auto r = d->as_real()) {
        // The exact instant r seconds after 2001: a negative fraction lies
        // before the whole second, not after it.
        const double seconds = std::isnan(*r) ? 0.0 : *r;
        // NaN is timed as 0 seconds, the 2001 epoch, while the text still shows the stored number.
        return {plist::to_utc(plist::Date{seconds}), decimal::plain(*r)};
    }
    if (auto i = d->as_int64()) return {apple_integer_time(*i), fmt::format("{}", *i)};
    // Reached only by integers above the signed range, which are kept as text without a time.
    if (auto u = d->as_uint64()) return {std::nullopt, fmt::format("{}", *u)};
    Diagnostic out;
    diagnose(*d, out);
    return {std::nullopt, out.take()};
}

// Both bounds are inclusive. For a reference of noon on 10 March, times from noon on 9 March to
// noon on 10 April pass.
bool plausible(time::UtcTime candidate, time::UtcTime reference) {
    // A bound past either end of the time range is cut at that end.
    const auto low = reference.plus(-window_before).value_or(time::UtcTime::min());
    const auto high = reference.plus(window_after).value_or(time::UtcTime::max());
    return candidate >= low && candidate <= high;
}

Version read_version(std::uint64_t part, const plist::Dict& stored, std::optional<time::UtcTime> reference) {
    Version v;
    v.part = part;
    StoredTime when = read_stored_time(stored.find("d"));
    // Without a reference, any time that could be read is accepted.
    if (when.candidate && (!reference || plausible(*when.candidate, *reference))) {
        v.time = when.candidate;
    } else {
        v.time_as_stored = std::move(when.text);
    }
    const plist::Value* t = stored.find("t");
    // Text is read only from a data value. A blob holding nothing but object replacement
    // characters gives an empty text, not a missing one.
    if (const plist::Data* data = t ? t->as_data() : nullptr) v.text = typedstream::decode_part_text(data->bytes);
    return v;
}

std::vector<Version> read_versions(const plist::Dict& root, std::optional<time::UtcTime> reference) {
    std::vector<Version> out;
    const plist::Value* ec = root.find("ec");
    const plist::Dict* parts = ec ? ec->as_dict() : nullptr;
    if (!parts) return out;

    // Stored order breaks ties ("1" and "+1" name one part): a plain sort on
    // (part, position) is the stable sort without a temporary buffer.
    std::vector<std::tuple<std::uint64_t, std::size_t, const plist::Value*>> entries;
    for (const auto& e : *parts) {
        if (auto i = decimal_index(e.key)) entries.emplace_back(*i, entries.size(), &e.value);
    }
    // Positions are unique, so the pointers never decide the order. Keys "2", "+1", "1" become
    // (2,0), (1,1), (1,2) and sort to "+1", "1", "2".
    std::ranges::sort(entries);

    for (const auto& [part, position, value] : entries) {
        const plist::Array* list = value->as_array();
        if (!list) continue;
        for (const auto& element : *list) {
            if (const auto* stored = element.as_dict()) out.push_back(read_version(part, *stored, reference));
        }
    }
    return out;
}

}  // namespace

bool Summary::fully_unsent() const {
    // std::ranges::includes needs sorted input, which std::set provides. The emptiness test
    // matters because an empty set includes another empty set. Unsent {0} against parts {0, 1} is
    // false; with no parts listed, one unsent part is enough.
    return !retracted_parts.empty() && std::ranges::includes(retracted_parts, message_parts);
}

std::optional<Summary> parse(std::string_view bytes, std::optional<time::UtcTime> reference) {
    auto root = plist::read(bytes);
    if (!root) return std::nullopt;
    // This points into root, which must outlive all the reads below.
    const plist::Dict* dict = root->as_dict();
    if (!dict) return std::nullopt;
    Summary s;
    s.edited_parts = part_set(*dict, "ep");
    s.retracted_parts = part_set(*dict, "rp");
    s.message_parts = part_set(*dict, "otr");
    s.versions = read_versions(*dict, reference);
    return s;
}

}  // namespace tk_core::summary
