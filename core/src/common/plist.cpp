#include "common/plist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <pugixml.hpp>

#include "common/hashing.hpp"
#include "common/utf8.hpp"

namespace tk_core::plist {

// ---- model ----

Value::Value(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        v_ = static_cast<std::int64_t>(u);
    } else {
        v_ = u;
    }
}

Value::Value(Array a) : v_(std::move(a)) {}
Value::Value(Dict d) : v_(std::move(d)) {}

Kind Value::kind() const {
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
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_uint64() const {
    if (auto* i = std::get_if<std::int64_t>(&v_); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    return std::nullopt;
}

std::optional<double> Value::as_real() const {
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
        entries_.push_back(Entry{std::move(key), std::move(value)});
    }
}

bool Dict::erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

bool Dict::operator==(const Dict& other) const { return entries_ == other.entries_; }

std::optional<time::UtcTime> to_utc(Date date) {
    if (!std::isfinite(date.seconds)) return std::nullopt;
    double whole = std::floor(date.seconds);
    // Beyond this the value is outside every representable time anyway.
    if (std::fabs(whole) > 9.0e15) return std::nullopt;
    auto nanos = static_cast<std::uint32_t>(std::min((date.seconds - whole) * 1e9, 999'999'999.0));
    return time::UtcTime::from_unix(static_cast<std::int64_t>(whole) + time::apple_epoch_unix, nanos);
}

Date from_utc(time::UtcTime t) {
    return Date{static_cast<double>(t.unix_seconds() - time::apple_epoch_unix) + t.nanos() / 1e9};
}

// Appends dictionary entries while the dictionary is being read, keeping an index so that a
// dictionary with many keys is still read in linear time.
class Builder {
public:
    explicit Builder(bool refuse_duplicates) : refuse_(refuse_duplicates) {}

    std::expected<void, Error> add(std::string key, Value value) {
        auto found = index_.find(key);
        if (found != index_.end()) {
            if (refuse_) return std::unexpected(Error{fmt::format("duplicate key \"{}\"", key)});
            dict_.entries_[found->second].value = std::move(value);
            return {};
        }
        index_.emplace(key, dict_.entries_.size());
        dict_.entries_.push_back(DictEntry{std::move(key), std::move(value)});
        return {};
    }

    Dict take() { return std::move(dict_); }

private:
    bool refuse_;
    Dict dict_;
    std::unordered_map<std::string, size_t> index_;
};


namespace {

// ---- UTF-8 and UTF-16 ----

// Big-endian UTF-16 to UTF-8; false on an unpaired surrogate.
bool utf16be_to_utf8(std::string_view bytes, std::string& out) {
    auto unit = [&](size_t k) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[2 * k]) << 8 |
                                     static_cast<unsigned char>(bytes[2 * k + 1]));
    };
    size_t units = bytes.size() / 2;
    for (size_t k = 0; k < units; ++k) {
        unsigned u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 >= units) return false;
            unsigned low = unit(k + 1);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++k;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        } else {
            utf8::append(out, u);
        }
    }
    return true;
}

// Valid UTF-8 to big-endian UTF-16; returns the number of units.
size_t utf8_to_utf16be(std::string_view s, std::string& out) {
    size_t units = 0;
    auto put = [&](unsigned u) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
        ++units;
    };
    for (size_t i = 0; i < s.size();) {
        auto decoded = utf8::next(s, i);
        if (!decoded) ++i;  // callers check first; a stray byte must not stop the loop
        char32_t cp = decoded.value_or(0xFFFD);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<unsigned>(0xD800 + (cp >> 10)));
            put(static_cast<unsigned>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<unsigned>(cp));
        }
    }
    return units;
}

Error fail(std::string text) { return Error{std::move(text)}; }

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
    return s;
}

bool all_space(std::string_view s) { return trim(s).empty(); }

// ---- XML reading ----

std::expected<std::uint64_t, Error> parse_magnitude(std::string_view digits, int base) {
    if (digits.empty()) return std::unexpected(fail("an integer has no digits"));
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec == std::errc::result_out_of_range) return std::unexpected(fail("an integer is beyond 64 bits"));
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::unexpected(fail(fmt::format("\"{}\" is not an integer", digits)));
    }
    return v;
}

std::expected<Value, Error> parse_integer(std::string_view text) {
    std::string_view s = trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    auto m = parse_magnitude(s, base);
    if (!m) return std::unexpected(m.error());
    if (!negative) return Value(*m);
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (*m > limit) return std::unexpected(fail("an integer is beyond 64 bits"));
    if (*m == limit) return Value(std::numeric_limits<std::int64_t>::min());
    return Value(-static_cast<std::int64_t>(*m));
}

std::expected<double, Error> parse_real(std::string_view text) {
    std::string_view s = trim(text);
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // from_chars takes no "+" and gives the sign itself for "-".
    std::string_view parsed = negative ? s : body;
    double v = 0;
    auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), v);
    if (end != parsed.data() + parsed.size() || parsed.empty() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return std::unexpected(fail(fmt::format("\"{}\" is not a real number", s)));
    }
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero, as other readers give.
        size_t e = body.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        if (negative) v = -v;
    }
    return v;
}

std::expected<Date, Error> parse_date(std::string_view text) {
    std::string_view s = trim(text);
    // YYYY-MM-DDTHH:MM:SSZ
    auto bad = [&] { return std::unexpected(fail(fmt::format("\"{}\" is not a date", s))); };
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
        s[19] != 'Z') {
        return bad();
    }
    auto num = [&](size_t at, size_t n) -> int {
        int v = 0;
        for (size_t k = at; k < at + n; ++k) {
            if (s[k] < '0' || s[k] > '9') return -1;
            v = v * 10 + (s[k] - '0');
        }
        return v;
    };
    int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return bad();
    }
    if (static_cast<unsigned>(day) > time::days_in_month(year, static_cast<unsigned>(month))) return bad();
    std::int64_t days = time::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    std::int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second;
    return Date{static_cast<double>(unix - time::apple_epoch_unix)};
}

std::expected<Data, Error> parse_data(std::string_view text) {
    std::string packed;
    packed.reserve(text.size());
    for (char c : text) {
        if (!is_xml_space(c)) packed += c;
    }
    while (packed.size() % 4 != 0 && packed.size() % 4 != 1) packed += '=';
    auto bytes = hashing::base64_decode(packed);
    if (!bytes) return std::unexpected(fail("a data element is not base64"));
    return Data{std::move(*bytes)};
}

class XmlReader {
public:
    explicit XmlReader(ReadOptions options) : options_(options) {}

    std::expected<Value, Error> value(pugi::xml_node node, int depth) {
        if (depth > max_depth) return std::unexpected(fail("the property list is nested too deeply"));
        std::string_view name = node.name();
        if (name == "dict") return dict(node, depth);
        if (name == "array") return array(node, depth);
        if (name == "true" || name == "false") {
            auto t = text(node);
            if (!t) return std::unexpected(t.error());
            if (!all_space(*t)) return std::unexpected(fail(fmt::format("<{}> holds text", name)));
            return Value(name == "true");
        }
        auto t = text(node);
        if (!t) return std::unexpected(t.error());
        if (name == "string") return Value(std::move(*t));
        if (name == "integer") return parse_integer(*t);
        if (name == "real") {
            auto r = parse_real(*t);
            if (!r) return std::unexpected(r.error());
            return Value(*r);
        }
        if (name == "date") {
            auto d = parse_date(*t);
            if (!d) return std::unexpected(d.error());
            return Value(*d);
        }
        if (name == "data") {
            auto d = parse_data(*t);
            if (!d) return std::unexpected(d.error());
            return Value(std::move(*d));
        }
        return std::unexpected(fail(fmt::format("unknown element <{}>", name)));
    }

    // The one value element among a node's children, text around it being white space.
    static std::expected<std::vector<pugi::xml_node>, Error> elements(pugi::xml_node node) {
        std::vector<pugi::xml_node> out;
        for (pugi::xml_node c : node.children()) {
            switch (c.type()) {
                case pugi::node_element: out.push_back(c); break;
                case pugi::node_pcdata:
                case pugi::node_cdata:
                    if (!all_space(c.value())) {
                        return std::unexpected(fail(fmt::format("<{}> holds stray text", node.name())));
                    }
                    break;
                default: break;
            }
        }
        return out;
    }

private:
    // The text of a leaf element: its text and CDATA pieces joined, comments left out.
    static std::expected<std::string, Error> text(pugi::xml_node node) {
        std::string out;
        for (pugi::xml_node c : node.children()) {
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
                out += c.value();
            } else if (c.type() == pugi::node_element) {
                return std::unexpected(fail(fmt::format("<{}> holds an element", node.name())));
            }
        }
        if (!utf8::is_valid(out)) return std::unexpected(fail("a text is not UTF-8"));
        return out;
    }

    std::expected<Value, Error> array(pugi::xml_node node, int depth) {
        auto items = elements(node);
        if (!items) return std::unexpected(items.error());
        Array out;
        out.reserve(items->size());
        for (pugi::xml_node c : *items) {
            auto v = value(c, depth + 1);
            if (!v) return v;
            out.push_back(std::move(*v));
        }
        return Value(std::move(out));
    }

    std::expected<Value, Error> dict(pugi::xml_node node, int depth) {
        auto items = elements(node);
        if (!items) return std::unexpected(items.error());
        if (items->size() % 2 != 0) return std::unexpected(fail("a dictionary key has no value"));
        Builder b(options_.refuse_duplicate_keys);
        for (size_t k = 0; k < items->size(); k += 2) {
            pugi::xml_node key = (*items)[k];
            if (std::string_view(key.name()) != "key") {
                return std::unexpected(fail(fmt::format("<{}> where a dictionary key belongs", key.name())));
            }
            auto name = text(key);
            if (!name) return std::unexpected(name.error());
            auto v = value((*items)[k + 1], depth + 1);
            if (!v) return v;
            if (auto added = b.add(std::move(*name), std::move(*v)); !added) return std::unexpected(added.error());
        }
        Dict d = b.take();
        // A dictionary holding only CF$UID with an integer is how XML writes a UID.
        if (d.size() == 1 && d.entries()[0].key == "CF$UID") {
            if (auto u = d.entries()[0].value.as_uint64()) return Value(Uid{*u});
        }
        return Value(std::move(d));
    }

    ReadOptions options_;
};

// ---- binary reading ----

std::uint64_t read_be(std::string_view in, size_t pos, size_t n) {
    std::uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(in[pos + k]);
    return v;
}

class BinaryReader {
public:
    BinaryReader(std::string_view in, ReadOptions options) : in_(in), options_(options) {}

    std::expected<Value, Error> read() {
        if (in_.size() < 8 + 1 + 32 || in_.substr(0, 8) != "bplist00") {
            return std::unexpected(fail("not a binary property list"));
        }
        size_t t = in_.size() - 32;
        offset_size_ = static_cast<unsigned char>(in_[t + 6]);
        ref_size_ = static_cast<unsigned char>(in_[t + 7]);
        std::uint64_t count = read_be(in_, t + 8, 8);
        std::uint64_t top = read_be(in_, t + 16, 8);
        std::uint64_t table = read_be(in_, t + 24, 8);
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
            return std::unexpected(fail("the trailer gives impossible sizes"));
        }
        if (table < 9 || table > t || count == 0 || count > (t - table) / offset_size_ || top >= count) {
            return std::unexpected(fail("the trailer gives impossible offsets"));
        }
        objects_end_ = static_cast<size_t>(table);
        table_ = static_cast<size_t>(table);
        count_ = count;
        on_path_.assign(static_cast<size_t>(count), 0);
        // Shared objects are copied into the tree; refuse lists that would grow far beyond their size.
        budget_ = 64 * static_cast<std::uint64_t>(in_.size()) + (std::uint64_t{4} << 20);
        return object(top, 0);
    }

private:
    bool have(size_t pos, std::uint64_t n) const { return pos <= objects_end_ && n <= objects_end_ - pos; }

    std::expected<size_t, Error> offset_of(std::uint64_t ref) const {
        if (ref >= count_) return std::unexpected(fail("a reference points past the object table"));
        std::uint64_t off = read_be(in_, table_ + static_cast<size_t>(ref) * offset_size_, offset_size_);
        if (off < 8 || off >= objects_end_) return std::unexpected(fail("an object offset points outside the objects"));
        return static_cast<size_t>(off);
    }

    std::expected<void, Error> spend(std::uint64_t cost) {
        if (cost > budget_) return std::unexpected(fail("the property list expands beyond its size"));
        budget_ -= cost;
        return {};
    }

    // The element count of an object whose marker's low nibble is `low`; advances pos.
    std::expected<std::uint64_t, Error> length(size_t& pos, unsigned low) const {
        if (low != 0x0F) return low;
        if (!have(pos, 1)) return std::unexpected(fail("an object is cut short"));
        auto m = static_cast<unsigned char>(in_[pos]);
        unsigned size_log = m & 0x0F;
        if ((m & 0xF0) != 0x10 || size_log > 3) return std::unexpected(fail("an object length is malformed"));
        size_t n = size_t{1} << size_log;
        if (!have(pos + 1, n)) return std::unexpected(fail("an object is cut short"));
        std::uint64_t v = read_be(in_, pos + 1, n);
        if (n == 8 && (v >> 63) != 0) return std::unexpected(fail("an object length is negative"));
        pos += 1 + n;
        return v;
    }

    std::expected<Value, Error> object(std::uint64_t ref, int depth) {
        if (depth > max_depth) return std::unexpected(fail("the property list is nested too deeply"));
        auto off = offset_of(ref);
        if (!off) return std::unexpected(off.error());
        size_t pos = *off;
        auto marker = static_cast<unsigned char>(in_[pos++]);
        unsigned high = marker >> 4, low = marker & 0x0F;
        if (auto s = spend(16); !s) return std::unexpected(s.error());
        switch (high) {
            case 0x0:
                if (marker == 0x08 || marker == 0x09) return Value(marker == 0x09);
                break;
            case 0x1: return integer(pos, low);
            case 0x2:
            case 0x3: return real_or_date(pos, marker);
            case 0x4:
            case 0x5:
            case 0x6: return bytes(pos, high, low);
            case 0x8: {
                size_t n = low + 1;
                if (!have(pos, n)) return std::unexpected(fail("an object is cut short"));
                for (size_t k = 0; k + 8 < n; ++k) {
                    if (in_[pos + k] != 0) return std::unexpected(fail("a UID is beyond 64 bits"));
                }
                size_t skip = n > 8 ? n - 8 : 0;
                return Value(Uid{read_be(in_, pos + skip, n - skip)});
            }
            case 0xA:
            case 0xD: return container(ref, pos, high == 0xD, low, depth);
            default: break;
        }
        return std::unexpected(fail(fmt::format("unsupported object type 0x{:02x}", marker)));
    }

    std::expected<Value, Error> integer(size_t pos, unsigned low) const {
        if (low > 4) return std::unexpected(fail("an integer has an impossible size"));
        size_t n = size_t{1} << low;
        if (!have(pos, n)) return std::unexpected(fail("an object is cut short"));
        if (low < 3) return Value(read_be(in_, pos, n));
        if (low == 3) return Value(static_cast<std::int64_t>(read_be(in_, pos, 8)));
        // 128-bit two's complement: accept what fits one of the 64-bit ranges.
        std::uint64_t hi = read_be(in_, pos, 8), lo = read_be(in_, pos + 8, 8);
        if (hi == 0) return Value(lo);
        if (hi == ~std::uint64_t{0} && (lo >> 63) != 0) return Value(static_cast<std::int64_t>(lo));
        return std::unexpected(fail("an integer is beyond 64 bits"));
    }

    std::expected<Value, Error> real_or_date(size_t pos, unsigned marker) const {
        if (marker == 0x22) {
            if (!have(pos, 4)) return std::unexpected(fail("an object is cut short"));
            return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(read_be(in_, pos, 4)))));
        }
        if (marker == 0x23 || marker == 0x33) {
            if (!have(pos, 8)) return std::unexpected(fail("an object is cut short"));
            double d = std::bit_cast<double>(read_be(in_, pos, 8));
            return marker == 0x23 ? Value(d) : Value(Date{d});
        }
        return std::unexpected(fail(fmt::format("unsupported object type 0x{:02x}", marker)));
    }

    std::expected<Value, Error> bytes(size_t pos, unsigned high, unsigned low) {
        auto n = length(pos, low);
        if (!n) return std::unexpected(n.error());
        std::uint64_t size = high == 0x6 ? *n * 2 : *n;
        if (high == 0x6 && *n > (std::uint64_t{1} << 62)) return std::unexpected(fail("an object is cut short"));
        if (!have(pos, size)) return std::unexpected(fail("an object is cut short"));
        if (auto s = spend(size * (high == 0x6 ? 2 : 1)); !s) return std::unexpected(s.error());
        std::string_view raw = in_.substr(pos, static_cast<size_t>(size));
        if (high == 0x4) return Value(Data{std::string(raw)});
        if (high == 0x5) {
            for (char c : raw) {
                if (static_cast<unsigned char>(c) > 0x7F) return std::unexpected(fail("an ASCII string holds other bytes"));
            }
            return Value(std::string(raw));
        }
        std::string out;
        if (!utf16be_to_utf8(raw, out)) return std::unexpected(fail("a string is not valid UTF-16"));
        return Value(std::move(out));
    }

    std::expected<Value, Error> container(std::uint64_t ref, size_t pos, bool is_dict, unsigned low, int depth) {
        auto n = length(pos, low);
        if (!n) return std::unexpected(n.error());
        std::uint64_t refs = is_dict ? 2 : 1;
        if (*n > (objects_end_ - pos) / ref_size_ / refs) return std::unexpected(fail("an object is cut short"));
        auto slot = static_cast<size_t>(ref);
        if (on_path_[slot] != 0) return std::unexpected(fail("the property list refers to itself"));
        on_path_[slot] = 1;
        auto result = is_dict ? dict(pos, static_cast<size_t>(*n), depth) : array(pos, static_cast<size_t>(*n), depth);
        on_path_[slot] = 0;
        return result;
    }

    std::uint64_t ref_at(size_t pos, size_t k) const { return read_be(in_, pos + k * ref_size_, ref_size_); }

    std::expected<Value, Error> array(size_t pos, size_t n, int depth) {
        Array out;
        out.reserve(n);
        for (size_t k = 0; k < n; ++k) {
            auto v = object(ref_at(pos, k), depth + 1);
            if (!v) return v;
            out.push_back(std::move(*v));
        }
        return Value(std::move(out));
    }

    std::expected<Value, Error> dict(size_t pos, size_t n, int depth) {
        Builder b(options_.refuse_duplicate_keys);
        for (size_t k = 0; k < n; ++k) {
            auto key = object(ref_at(pos, k), depth + 1);
            if (!key) return key;
            std::string* name = key->as_string();
            if (name == nullptr) return std::unexpected(fail("a dictionary key is not a string"));
            auto v = object(ref_at(pos, n + k), depth + 1);
            if (!v) return v;
            if (auto added = b.add(std::move(*name), std::move(*v)); !added) {
                return std::unexpected(added.error());
            }
        }
        return Value(b.take());
    }

    std::string_view in_;
    ReadOptions options_;
    unsigned offset_size_ = 0;
    unsigned ref_size_ = 0;
    std::uint64_t count_ = 0;
    size_t table_ = 0;
    size_t objects_end_ = 0;
    std::uint64_t budget_ = 0;
    std::vector<unsigned char> on_path_;
};


// ---- XML writing ----

Error too_deep() { return fail("the value is nested too deeply to write"); }

class XmlWriter {
public:
    std::expected<std::string, Error> document(const Value& v) {
        out_ =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n";
        if (auto w = value(v, 0); !w) return std::unexpected(w.error());
        out_ += "</plist>\n";
        return std::move(out_);
    }

private:
    void indent(int depth) { out_.append(static_cast<size_t>(depth), '\t'); }

    std::expected<void, Error> escaped(std::string_view s) {
        for (size_t i = 0; i < s.size();) {
            size_t start = i;
            const auto decoded = utf8::next(s, i);
            if (!decoded) return std::unexpected(fail("a text is not UTF-8"));
            const char32_t cp = *decoded;
            switch (cp) {
                case '&': out_ += "&amp;"; break;
                case '<': out_ += "&lt;"; break;
                case '>': out_ += "&gt;"; break;
                case '\r': out_ += "&#13;"; break;  // a raw CR would read back as LF
                default:
                    if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0xFFFE || cp == 0xFFFF) {
                        return std::unexpected(fail("a text holds a character that XML cannot hold"));
                    }
                    out_.append(s.substr(start, i - start));
            }
        }
        return {};
    }

    std::expected<void, Error> leaf(int depth, std::string_view tag, std::string_view text, bool escape) {
        indent(depth);
        fmt::format_to(std::back_inserter(out_), "<{}>", tag);
        if (escape) {
            if (auto e = escaped(text); !e) return e;
        } else {
            out_ += text;
        }
        fmt::format_to(std::back_inserter(out_), "</{}>\n", tag);
        return {};
    }

    std::expected<std::string, Error> date_text(Date d) {
        auto t = to_utc(d);
        if (!t || t->civil().year < 1 || t->civil().year > 9999) {
            return std::unexpected(fail("a date lies outside the years XML property lists hold"));
        }
        time::Civil c = t->civil();
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
    }

    std::expected<void, Error> value(const Value& v, int depth) {
        if (depth > max_depth) return std::unexpected(too_deep());
        switch (v.kind()) {
            case Kind::boolean:
                indent(depth);
                out_ += *v.as_bool() ? "<true/>\n" : "<false/>\n";
                return {};
            case Kind::integer: {
                auto i = v.as_int64();
                return leaf(depth, "integer", i ? fmt::format("{}", *i) : fmt::format("{}", *v.as_uint64()), false);
            }
            case Kind::real: return leaf(depth, "real", fmt::format("{}", *v.as_real()), false);
            case Kind::date: {
                auto text = date_text(*v.as_date());
                if (!text) return std::unexpected(text.error());
                return leaf(depth, "date", *text, false);
            }
            case Kind::data: return leaf(depth, "data", hashing::base64_encode(v.as_data()->bytes), false);
            case Kind::string: return leaf(depth, "string", *v.as_string(), true);
            case Kind::uid:
                indent(depth);
                out_ += "<dict>\n";
                indent(depth + 1);
                out_ += "<key>CF$UID</key>\n";
                if (auto w = leaf(depth + 1, "integer", fmt::format("{}", v.as_uid()->value), false); !w) return w;
                indent(depth);
                out_ += "</dict>\n";
                return {};
            case Kind::array: return array(*v.as_array(), depth);
            case Kind::dict: return dict(*v.as_dict(), depth);
        }
        return {};
    }

    std::expected<void, Error> array(const Array& a, int depth) {
        indent(depth);
        if (a.empty()) {
            out_ += "<array/>\n";
            return {};
        }
        out_ += "<array>\n";
        for (const Value& item : a) {
            if (auto w = value(item, depth + 1); !w) return w;
        }
        indent(depth);
        out_ += "</array>\n";
        return {};
    }

    std::expected<void, Error> dict(const Dict& d, int depth) {
        indent(depth);
        if (d.empty()) {
            out_ += "<dict/>\n";
            return {};
        }
        out_ += "<dict>\n";
        for (const auto& [key, item] : d) {
            if (auto w = leaf(depth + 1, "key", key, true); !w) return w;
            if (auto w = value(item, depth + 1); !w) return w;
        }
        indent(depth);
        out_ += "</dict>\n";
        return {};
    }

    std::string out_;
};

// ---- binary writing ----

unsigned size_for(std::uint64_t v) {
    if (v < (std::uint64_t{1} << 8)) return 1;
    if (v < (std::uint64_t{1} << 16)) return 2;
    if (v < (std::uint64_t{1} << 32)) return 4;
    return 8;
}

void put_be(std::string& out, std::uint64_t v, unsigned n) {
    for (unsigned k = n; k-- > 0;) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

void put_uint(std::string& out, std::uint64_t v) {
    unsigned n = size_for(v);
    out += static_cast<char>(0x10 | std::countr_zero(n));
    put_be(out, v, n);
}

void put_header(std::string& out, unsigned type, std::uint64_t count) {
    if (count < 15) {
        out += static_cast<char>(type << 4 | count);
    } else {
        out += static_cast<char>(type << 4 | 0x0F);
        put_uint(out, count);
    }
}

class BinaryWriter {
public:
    std::expected<std::string, Error> document(const Value& v) {
        if (auto top = add(v, 0); !top) return std::unexpected(top.error());
        unsigned ref_size = size_for(objects_.size());
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (const Object& o : objects_) {
            offsets.push_back(out.size());
            out += o.bytes;
            for (std::uint64_t r : o.refs) put_be(out, r, ref_size);
        }
        std::uint64_t table = out.size();
        unsigned offset_size = size_for(offsets.empty() ? 0 : offsets.back());
        for (std::uint64_t o : offsets) put_be(out, o, offset_size);
        out.append(6, '\0');
        out += static_cast<char>(offset_size);
        out += static_cast<char>(ref_size);
        put_be(out, objects_.size(), 8);
        put_be(out, 0, 8);
        put_be(out, table, 8);
        return out;
    }

private:
    struct Object {
        std::string bytes;  // a scalar whole, or a container's marker and count
        std::vector<std::uint64_t> refs;
    };

    std::expected<std::string, Error> scalar(const Value& v) {
        std::string b;
        switch (v.kind()) {
            case Kind::boolean: b += static_cast<char>(*v.as_bool() ? 0x09 : 0x08); break;
            case Kind::integer:
                if (auto i = v.as_int64()) {
                    if (*i < 0) {
                        b += '\x13';
                        put_be(b, static_cast<std::uint64_t>(*i), 8);
                    } else {
                        put_uint(b, static_cast<std::uint64_t>(*i));
                    }
                } else {
                    // Above the signed range: the 16-byte form, high half zero.
                    b += '\x14';
                    put_be(b, 0, 8);
                    put_be(b, *v.as_uint64(), 8);
                }
                break;
            case Kind::real:
                b += '\x23';
                put_be(b, std::bit_cast<std::uint64_t>(*v.as_real()), 8);
                break;
            case Kind::date:
                b += '\x33';
                put_be(b, std::bit_cast<std::uint64_t>(v.as_date()->seconds), 8);
                break;
            case Kind::data:
                put_header(b, 0x4, v.as_data()->bytes.size());
                b += v.as_data()->bytes;
                break;
            case Kind::string: {
                const std::string& s = *v.as_string();
                if (!utf8::is_valid(s)) return std::unexpected(fail("a text is not UTF-8"));
                bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
                if (ascii) {
                    put_header(b, 0x5, s.size());
                    b += s;
                } else {
                    std::string units;
                    size_t n = utf8_to_utf16be(s, units);
                    put_header(b, 0x6, n);
                    b += units;
                }
                break;
            }
            case Kind::uid: {
                std::uint64_t u = v.as_uid()->value;
                unsigned n = size_for(u);
                b += static_cast<char>(0x80 | (n - 1));
                put_be(b, u, n);
                break;
            }
            default: break;
        }
        return b;
    }

    // Equal scalars are written once and shared; containers are written once each.
    std::expected<std::uint64_t, Error> add(const Value& v, int depth) {
        if (depth > max_depth) return std::unexpected(too_deep());
        if (v.kind() != Kind::array && v.kind() != Kind::dict) {
            auto bytes = scalar(v);
            if (!bytes) return std::unexpected(bytes.error());
            auto [it, fresh] = scalars_.try_emplace(*bytes, objects_.size());
            if (fresh) objects_.push_back(Object{std::move(*bytes), {}});
            return it->second;
        }
        std::uint64_t index = objects_.size();
        objects_.emplace_back();
        std::vector<std::uint64_t> refs;
        std::string header;
        if (const Array* a = v.as_array()) {
            put_header(header, 0xA, a->size());
            for (const Value& item : *a) {
                auto r = add(item, depth + 1);
                if (!r) return r;
                refs.push_back(*r);
            }
        } else {
            const Dict& d = *v.as_dict();
            put_header(header, 0xD, d.size());
            refs.resize(2 * d.size());
            size_t k = 0;
            for (const auto& [key, item] : d) {
                auto kr = add(Value(key), depth + 1);
                if (!kr) return kr;
                refs[k++] = *kr;
            }
            for (const auto& [key, item] : d) {
                auto vr = add(item, depth + 1);
                if (!vr) return vr;
                refs[k++] = *vr;
            }
        }
        objects_[index] = Object{std::move(header), std::move(refs)};
        return index;
    }

    std::vector<Object> objects_;
    std::unordered_map<std::string, std::uint64_t> scalars_;
};

}  // namespace

std::expected<Value, Error> read_xml(std::string_view bytes, ReadOptions options) {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed =
        doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
    if (!parsed) return std::unexpected(fail(fmt::format("not a property list: {}", parsed.description())));
    auto top = XmlReader::elements(doc);
    if (!top) return std::unexpected(top.error());
    if (top->size() != 1) return std::unexpected(fail("not a property list: no single root element"));
    pugi::xml_node root = top->front();
    XmlReader reader(options);
    if (std::string_view(root.name()) != "plist") return reader.value(root, 0);
    auto inner = XmlReader::elements(root);
    if (!inner) return std::unexpected(inner.error());
    if (inner->size() != 1) return std::unexpected(fail("<plist> must hold exactly one value"));
    return reader.value(inner->front(), 0);
}

std::expected<Value, Error> read_binary(std::string_view bytes, ReadOptions options) {
    return BinaryReader(bytes, options).read();
}

std::expected<Value, Error> read(std::string_view bytes, ReadOptions options) {
    if (bytes.starts_with("bplist00")) return read_binary(bytes, options);
    return read_xml(bytes, options);
}


std::expected<std::string, Error> write_xml(const Value& value) { return XmlWriter().document(value); }

std::expected<std::string, Error> write_binary(const Value& value) { return BinaryWriter().document(value); }

}  // namespace tk_core::plist
