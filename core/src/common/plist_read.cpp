// Reading property lists, XML and binary.
#include "common/plist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <pugixml.hpp>

#include "common/hashing.hpp"
#include "common/utf8.hpp"

namespace tk_core::plist {

// Appends dictionary entries while the dictionary is being read, keeping an index so that a
// dictionary with many keys is still read in linear time.
class Builder {
public:
    // Builder stays outside the anonymous namespace below because Dict names
    // tk_core::plist::Builder as its friend, which lets add write entries_ directly.
    explicit Builder(bool refuse_duplicates) : refuse_(refuse_duplicates) {}

    std::expected<void, Error> add(std::string key, Value value) {
        // The outcome for a repeated key matches Dict::set unless duplicates are refused, but the
        // key is found by hash instead of by a scan.
        auto found = index_.find(key);
        if (found != index_.end()) {
            if (refuse_) return std::unexpected(Error{fmt::format("duplicate key \"{}\"", key)});
            dict_.entries_[found->second].value = std::move(value);
            return {};
        }
        // The index holds positions, not pointers, since entries_ moves its elements as it grows.
        // The key is copied here before the next line moves it away.
        index_.emplace(key, dict_.entries_.size());
        dict_.entries_.push_back(DictEntry{std::move(key), std::move(value)});
        return {};
    }

    // Call this last: afterwards the index still names entries that have moved out.
    Dict take() { return std::move(dict_); }

private:
    bool refuse_;
    Dict dict_;
    std::unordered_map<std::string, size_t> index_;
};

namespace {

// Big-endian UTF-16 to UTF-8; false on an unpaired surrogate.
bool utf16be_to_utf8(std::string_view bytes, std::string& out) {
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended into the
    // upper bits.
    auto unit = [&](size_t k) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[2 * k]) << 8 |
                                     static_cast<unsigned char>(bytes[2 * k + 1]));
    };
    // The caller passes twice the unit count, so no odd byte is left over.
    size_t units = bytes.size() / 2;
    for (size_t k = 0; k < units; ++k) {
        unsigned u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high half needs a low half after it; testing this first keeps unit from reading
            // past the end.
            if (k + 1 >= units) return false;
            unsigned low = unit(k + 1);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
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

Error fail(std::string text) { return Error{std::move(text)}; }
// These four are XML's white space; std::isspace would also take form feed and vertical tab.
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
    // For an unsigned type from_chars accepts no sign, so once parse_integer has removed one, a
    // second sign as in "--5" fails here.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec == std::errc::result_out_of_range) return std::unexpected(fail("an integer is beyond 64 bits"));
    // from_chars stops quietly at the first foreign character, so "12a" is caught only by
    // comparing the end position.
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
    // The sign comes before the prefix, so "-0x10" gives -16. A bare "0x" stays in base ten and is
    // refused at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    auto m = parse_magnitude(s, base);
    if (!m) return std::unexpected(m.error());
    // Without a minus the full unsigned range is allowed; Value's constructor picks the signed or
    // unsigned alternative.
    if (!negative) return Value(*m);
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (*m > limit) return std::unexpected(fail("an integer is beyond 64 bits"));
    // The magnitude 2^63 has no positive int64 to negate, so the smallest value is returned
    // directly.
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
    // from_chars also reads "inf" and "nan", so a real can be non-finite without any overflow.
    auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), v);
    // On result_out_of_range from_chars still reports where the number ended, so the whole-text
    // test applies there too; v is left unset and is filled in below.
    if (end != parsed.data() + parsed.size() || parsed.empty() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return std::unexpected(fail(fmt::format("\"{}\" is not a real number", s)));
    }
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero, as other readers give.
        size_t e = body.find_first_of("eE");
        // The sign of the exponent decides: "1e400" becomes infinity, and "-1e-400" becomes zero
        // and then -0.0.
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
    // The length is tested first, so the fixed positions read here and in num all lie inside s.
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
        s[19] != 'Z') {
        return bad();
    }
    // Gives -1 when a character is not a digit, which fails the lower bound of whichever field it
    // was read for.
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
    // This follows the month check, so days_in_month is asked only about months 1 to 12.
    // 2023-02-29 is refused here.
    if (static_cast<unsigned>(day) > time::days_in_month(year, static_cast<unsigned>(month))) return bad();
    std::int64_t days = time::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    std::int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second;
    // Rebased from the Unix epoch to the one Date uses: 2001-01-02T00:00:00Z gives 86400.0.
    return Date{static_cast<double>(unix - time::apple_epoch_unix)};
}

std::expected<Data, Error> parse_data(std::string_view text) {
    std::string packed;
    packed.reserve(text.size());
    for (char c : text) {
        if (!is_xml_space(c)) packed += c;
    }
    while (packed.size() % 4 != 0 && packed.size() % 4 != 1) packed += '=';
    // Missing padding has been filled in by now: six characters gained two "=" signs. A length of
    // 4n + 1 is left alone because no padding can complete it.
    auto bytes = hashing::base64_decode(packed);
    if (!bytes) return std::unexpected(fail("a data element is not base64"));
    return Data{std::move(*bytes)};
}

// Walks a parsed pugixml tree: value dispatches on the element name, array and dict call it again
// for their children, and elements and text decide what a container or a leaf may hold.
class XmlReader {
public:
    explicit XmlReader(ReadOptions options) : options_(options) {}

    std::expected<Value, Error> value(pugi::xml_node node, int depth) {
        // The root is at depth 0 and each array or dict adds one, so this bounds the recursion on
        // the stack as well as the result.
        if (depth > max_depth) return std::unexpected(fail("the property list is nested too deeply"));
        // A view into the pugixml document, which read_xml keeps alive for the whole walk.
        std::string_view name = node.name();
        if (name == "dict") return dict(node, depth);
        if (name == "array") return array(node, depth);
        if (name == "true" || name == "false") {
            auto t = text(node);
            if (!t) return std::unexpected(t.error());
            if (!all_space(*t)) return std::unexpected(fail(fmt::format("<{}> holds text", name)));
            return Value(name == "true");
        }
        // The text is read before the name is known to be valid, so an unknown element with
        // children is reported as holding an element.
        auto t = text(node);
        if (!t) return std::unexpected(t.error());
        // Only a string keeps its white space as written; the parsers for the other leaf types
        // trim or drop it.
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
        // Returns however many element children there are, in document order; checking the count
        // is left to the callers.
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
            // pugixml gives text and CDATA as separate children, so a<![CDATA[b]]>c arrives as
            // three pieces and joins to "abc".
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
                out += c.value();
            } else if (c.type() == pugi::node_element) {
                return std::unexpected(fail(fmt::format("<{}> holds an element", node.name())));
            }
        }
        // pugixml does not validate UTF-8, so every key and leaf is checked here.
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
        // Keys and values alternate, and an even count is what lets the loop below read item k + 1
        // without a bounds test.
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
            // as_uint64 gives none for a negative number or another type, and the dictionary then
            // stays an ordinary one.
            if (auto u = d.entries()[0].value.as_uint64()) return Value(Uid{*u});
        }
        return Value(std::move(d));
    }

    ReadOptions options_;
};

// ---- binary reading ----

std::uint64_t read_be(std::string_view in, size_t pos, size_t n) {
    // The caller must have checked that the n bytes lie inside the input, and n must be at most 8
    // or the first bytes are shifted out. The bytes 01 02 give 258.
    std::uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(in[pos + k]);
    return v;
}

// Reads the object graph from the top reference down: object looks up an offset, reads the marker
// byte and hands over to the method for that type; containers call object again. read checks the
// trailer first and sets the sizes, bounds and budget the private methods rely on. The input is
// viewed, not owned, so it must outlive the reader.
class BinaryReader {
public:
    BinaryReader(std::string_view in, ReadOptions options) : in_(in), options_(options) {}

    std::expected<Value, Error> read() {
        // Eight bytes of header, at least one of objects and 32 of trailer; the subtraction below
        // would wrap on a shorter input.
        if (in_.size() < 8 + 1 + 32 || in_.substr(0, 8) != "bplist00") {
            return std::unexpected(fail("not a binary property list"));
        }
        size_t t = in_.size() - 32;
        offset_size_ = static_cast<unsigned char>(in_[t + 6]);
        ref_size_ = static_cast<unsigned char>(in_[t + 7]);
        std::uint64_t count = read_be(in_, t + 8, 8);
        std::uint64_t top = read_be(in_, t + 16, 8);
        std::uint64_t table = read_be(in_, t + 24, 8);
        // Zero would divide by zero in the next check, and more than 8 bytes would not fit the
        // result of read_be.
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
            return std::unexpected(fail("the trailer gives impossible sizes"));
        }
        // table is compared with t before the subtraction, and count with a quotient because a
        // product could overflow. With the table at 50, the trailer at 60 and 2-byte offsets, at
        // most five objects fit.
        if (table < 9 || table > t || count == 0 || count > (t - table) / offset_size_ || top >= count) {
            return std::unexpected(fail("the trailer gives impossible offsets"));
        }
        // The offset table starts where the objects end, so one position serves as both bounds.
        objects_end_ = static_cast<size_t>(table);
        table_ = static_cast<size_t>(table);
        count_ = count;
        // The check above ties count to the input size, so this allocation is bounded by it too.
        on_path_.assign(static_cast<size_t>(count), 0);
        // Shared objects are copied into the tree; refuse lists that would grow far beyond their size.
        budget_ = 64 * static_cast<std::uint64_t>(in_.size()) + (std::uint64_t{4} << 20);
        return object(top, 0);
    }

private:
    // Subtracting after the first test avoids pos + n, which could wrap for a huge n.
    bool have(size_t pos, std::uint64_t n) const { return pos <= objects_end_ && n <= objects_end_ - pos; }

    std::expected<size_t, Error> offset_of(std::uint64_t ref) const {
        if (ref >= count_) return std::unexpected(fail("a reference points past the object table"));
        // With ref below count_, this read stays inside the table, whose full length was checked
        // against the trailer.
        std::uint64_t off = read_be(in_, table_ + static_cast<size_t>(ref) * offset_size_, offset_size_);
        // The first 8 bytes are the header, so no object can start there.
        if (off < 8 || off >= objects_end_) return std::unexpected(fail("an object offset points outside the objects"));
        return static_cast<size_t>(off);
    }

    // Takes cost from what is left of the budget, comparing first so the subtraction cannot wrap.
    // An input of 1,000 bytes starts with 64,000 + 4,194,304 = 4,258,304 units.
    std::expected<void, Error> spend(std::uint64_t cost) {
        if (cost > budget_) return std::unexpected(fail("the property list expands beyond its size"));
        budget_ -= cost;
        return {};
    }

    // The element count of an object whose marker's low nibble is `low`; advances pos.
    std::expected<std::uint64_t, Error> length(size_t& pos, unsigned low) const {
        // Counts up to 14 sit in the marker itself; 15 means an integer object with the count
        // follows. The bytes 5F 10 20 start an ASCII string of 32 characters.
        if (low != 0x0F) return low;
        if (!have(pos, 1)) return std::unexpected(fail("an object is cut short"));
        auto m = static_cast<unsigned char>(in_[pos]);
        unsigned size_log = m & 0x0F;
        // The count must be an integer marker, with a size of 1, 2, 4 or 8 bytes.
        if ((m & 0xF0) != 0x10 || size_log > 3) return std::unexpected(fail("an object length is malformed"));
        size_t n = size_t{1} << size_log;
        if (!have(pos + 1, n)) return std::unexpected(fail("an object is cut short"));
        std::uint64_t v = read_be(in_, pos + 1, n);
        if (n == 8 && (v >> 63) != 0) return std::unexpected(fail("an object length is negative"));
        // Moves past the marker and the count, so pos stands at the first byte of the contents.
        pos += 1 + n;
        return v;
    }

    std::expected<Value, Error> object(std::uint64_t ref, int depth) {
        if (depth > max_depth) return std::unexpected(fail("the property list is nested too deeply"));
        auto off = offset_of(ref);
        if (!off) return std::unexpected(off.error());
        size_t pos = *off;
        // offset_of has placed the offset before objects_end_, so this byte needs no call to have.
        auto marker = static_cast<unsigned char>(in_[pos++]);
        unsigned high = marker >> 4, low = marker & 0x0F;
        // Charged on every visit rather than once per object, so a small object referenced many
        // times still uses up the budget.
        if (auto s = spend(16); !s) return std::unexpected(s.error());
        switch (high) {
            case 0x0:
                // Only false (0x08) and true (0x09) are accepted; other markers in this group fall
                // through to the error.
                if (marker == 0x08 || marker == 0x09) return Value(marker == 0x09);
                break;
            case 0x1: return integer(pos, low);
            case 0x2:
            case 0x3: return real_or_date(pos, marker);
            case 0x4:
            case 0x5:
            case 0x6: return bytes(pos, high, low);
            case 0x8: {
                // The nibble holds the size less one, so 0x80 has one byte and 0x8F sixteen.
                size_t n = low + 1;
                if (!have(pos, n)) return std::unexpected(fail("an object is cut short"));
                // Bytes ahead of the last eight must be zero: with n = 10, positions 0 and 1 are
                // tested and then skipped.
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
        // The nibble is a power of two, so 0 to 4 stand for 1 to 16 bytes.
        if (low > 4) return std::unexpected(fail("an integer has an impossible size"));
        size_t n = size_t{1} << low;
        if (!have(pos, n)) return std::unexpected(fail("an object is cut short"));
        // Sizes of 1, 2 and 4 bytes are unsigned and 8 bytes signed: a single FF is 255, eight of
        // them are -1.
        if (low < 3) return Value(read_be(in_, pos, n));
        if (low == 3) return Value(static_cast<std::int64_t>(read_be(in_, pos, 8)));
        // 128-bit two's complement: accept what fits one of the 64-bit ranges.
        std::uint64_t hi = read_be(in_, pos, 8), lo = read_be(in_, pos + 8, 8);
        // A zero upper half covers 0 to 2^64 - 1; an upper half of all ones covers -2^63 to -1
        // when the lower half has its top bit set. -2^64, with a lower half of zero, is refused.
        if (hi == 0) return Value(lo);
        if (hi == ~std::uint64_t{0} && (lo >> 63) != 0) return Value(static_cast<std::int64_t>(lo));
        return std::unexpected(fail("an integer is beyond 64 bits"));
    }

    std::expected<Value, Error> real_or_date(size_t pos, unsigned marker) const {
        // The whole marker is compared, since the size matters too: a 4-byte date, 0x32, is
        // refused.
        if (marker == 0x22) {
            if (!have(pos, 4)) return std::unexpected(fail("an object is cut short"));
            return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(read_be(in_, pos, 4)))));
        }
        if (marker == 0x23 || marker == 0x33) {
            if (!have(pos, 8)) return std::unexpected(fail("an object is cut short"));
            double d = std::bit_cast<double>(read_be(in_, pos, 8));
            // NaN and infinity are kept as read; to_utc gives none for such a date.
            return marker == 0x23 ? Value(d) : Value(Date{d});
        }
        return std::unexpected(fail(fmt::format("unsupported object type 0x{:02x}", marker)));
    }

    std::expected<Value, Error> bytes(size_t pos, unsigned high, unsigned low) {
        auto n = length(pos, low);
        if (!n) return std::unexpected(n.error());
        // A UTF-16 string counts units of two bytes. length keeps the count below 2^63, so
        // doubling it does not wrap.
        std::uint64_t size = high == 0x6 ? *n * 2 : *n;
        if (high == 0x6 && *n > (std::uint64_t{1} << 62)) return std::unexpected(fail("an object is cut short"));
        if (!have(pos, size)) return std::unexpected(fail("an object is cut short"));
        // Paid before anything is copied. A UTF-16 unit is charged four, which covers the three
        // bytes of UTF-8 it can become.
        if (auto s = spend(size * (high == 0x6 ? 2 : 1)); !s) return std::unexpected(s.error());
        std::string_view raw = in_.substr(pos, static_cast<size_t>(size));
        if (high == 0x4) return Value(Data{std::string(raw)});
        if (high == 0x5) {
            // Refusing high bytes also guarantees that the string is valid UTF-8.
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
        // Dividing avoids an overflowing product, and the bound covers the reserve in array and
        // every ref_at read. With 20 bytes left and 2-byte references, a dictionary can have at
        // most five entries.
        if (*n > (objects_end_ - pos) / ref_size_ / refs) return std::unexpected(fail("an object is cut short"));
        auto slot = static_cast<size_t>(ref);
        // The flag marks containers still being read, from the top down to here. An object shared
        // by two siblings passes; one that contains itself does not.
        if (on_path_[slot] != 0) return std::unexpected(fail("the property list refers to itself"));
        on_path_[slot] = 1;
        auto result = is_dict ? dict(pos, static_cast<size_t>(*n), depth) : array(pos, static_cast<size_t>(*n), depth);
        // Cleared on failure as well as success, because the result is held until after this line.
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
            // All key references come first and the value references after them, so the value for
            // key k is at n + k.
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
        // CF$UID is not looked for here, since the binary form has a UID type of its own.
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

}  // namespace

std::expected<Value, Error> read_xml(std::string_view bytes, ReadOptions options) {
    // The nodes point into this document, so it must live until reader.value returns; the values
    // built copy their text.
    pugi::xml_document doc;
    // parse_ws_pcdata keeps text made only of white space, which pugixml drops by default. Without
    // it a string element holding one space would read as empty.
    pugi::xml_parse_result parsed =
        doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
    if (!parsed) return std::unexpected(fail(fmt::format("not a property list: {}", parsed.description())));
    auto top = XmlReader::elements(doc);
    if (!top) return std::unexpected(top.error());
    if (top->size() != 1) return std::unexpected(fail("not a property list: no single root element"));
    pugi::xml_node root = top->front();
    XmlReader reader(options);
    // A value without the <plist> wrapper is accepted too, and the wrapper adds no depth: both
    // ways start at 0.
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
    // The prefix settles the form: a binary list that fails to read is not tried again as XML.
    if (bytes.starts_with("bplist00")) return read_binary(bytes, options);
    return read_xml(bytes, options);
}

}  // namespace tk_core::plist
