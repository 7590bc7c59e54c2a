// Writing property lists, XML and binary.
#include "common/plist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "common/hashing.hpp"
#include "common/utf8.hpp"

namespace tk_core::plist {

namespace {

// Valid UTF-8 to big-endian UTF-16; returns the number of units.
size_t utf8_to_utf16be(std::string_view s, std::string& out) {
    size_t units = 0;
    // High byte first. The bytes are appended to out, which is never cleared here, and units rises
    // once per 16-bit unit, so a surrogate pair counts as two.
    auto put = [&](unsigned u) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
        ++units;
    };
    for (size_t i = 0; i < s.size();) {
        auto decoded = utf8::next(s, i);
        if (!decoded) ++i;  // callers check first; a stray byte must not stop the loop
        char32_t cp = decoded.value_or(0xFFFD);
        // Code points past the 16-bit range become a surrogate pair. U+1F600 less 0x10000 is
        // 0xF600; its upper bits give 0x3D and its lower ten 0x200, so the units are D83D DE00.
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

// ---- XML writing ----

Error too_deep() { return fail("the value is nested too deeply to write"); }

// Builds the XML text in one pass. document() writes the prologue and calls value(), which picks
// the form by kind and recurses through array() and dict(); all of them append to out_. After an
// error out_ holds a partial document, so the error has to travel straight up and the text must
// not be used.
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
        // A member is not moved implicitly on return; without the move the whole text would be
        // copied.
        return std::move(out_);
    }

private:
    void indent(int depth) { out_.append(static_cast<size_t>(depth), '\t'); }

    // Appends s with markup characters replaced. utf8::next moves i past the character it decodes,
    // so start to i spans its original bytes, and those are copied unchanged when no replacement
    // is needed.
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
                    // XML 1.0 has no way to hold these characters, not even as numeric references,
                    // so the write fails instead of producing a document parsers reject.
                    if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0xFFFE || cp == 0xFFFF) {
                        return std::unexpected(fail("a text holds a character that XML cannot hold"));
                    }
                    out_.append(s.substr(start, i - start));
            }
        }
        return {};
    }

    // Pass escape as false only for text that cannot contain markup, such as digits, dates and
    // base64. If escaping fails, the opening tag is already in out_.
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
        // Four digits are all the year field has. Year 33 is padded to 0033, while year 10000
        // would need a fifth digit and is refused.
        if (!t || t->civil().year < 1 || t->civil().year > 9999) {
            return std::unexpected(fail("a date lies outside the years XML property lists hold"));
        }
        time::Civil c = t->civil();
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
    }

    std::expected<void, Error> value(const Value& v, int depth) {
        // The top value has depth 0 and a value at exactly max_depth is still written. The same
        // number sets the count of leading tabs.
        if (depth > max_depth) return std::unexpected(too_deep());
        switch (v.kind()) {
            case Kind::boolean:
                indent(depth);
                out_ += *v.as_bool() ? "<true/>\n" : "<false/>\n";
                return {};
            case Kind::integer: {
                auto i = v.as_int64();
                // An empty as_int64 means the number is above the signed range, so the unsigned
                // reading is taken instead.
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
            // XML property lists have no element for a UID, so it is written as a dictionary with
            // the single key CF$UID. The inner lines are indented one level deeper but are not
            // checked against max_depth.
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
            // Keys are escaped like any text, so a key that is not UTF-8 or holds a forbidden
            // character fails the whole document.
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
    // Only powers of two are returned, because put_uint stores the width as an exponent. 255 takes
    // 1 byte, 256 takes 2 and 65536 takes 4.
    if (v < (std::uint64_t{1} << 8)) return 1;
    if (v < (std::uint64_t{1} << 16)) return 2;
    if (v < (std::uint64_t{1} << 32)) return 4;
    return 8;
}

// Writes the low n bytes of v, most significant first. Higher bytes are dropped silently, so n
// must be wide enough for v.
void put_be(std::string& out, std::uint64_t v, unsigned n) {
    for (unsigned k = n; k-- > 0;) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// The marker's low half is the base-2 logarithm of the width. 300 needs 2 bytes, so the output is
// 11 01 2C.
void put_uint(std::string& out, std::uint64_t v) {
    unsigned n = size_for(v);
    out += static_cast<char>(0x10 | std::countr_zero(n));
    put_be(out, v, n);
}

void put_header(std::string& out, unsigned type, std::uint64_t count) {
    // Counts up to 14 fit in the marker; 15 there means that an integer object with the real count
    // follows. With type 5, a count of 3 gives 53 and a count of 20 gives 5F 10 14.
    if (count < 15) {
        out += static_cast<char>(type << 4 | count);
    } else {
        out += static_cast<char>(type << 4 | 0x0F);
        put_uint(out, count);
    }
}

// Works in two steps: add() flattens the value tree into objects_, then document() lays the
// objects out, followed by the offset table and trailer. Neither objects_ nor scalars_ is reset,
// so a writer serves one document.
class BinaryWriter {
public:
    std::expected<std::string, Error> document(const Value& v) {
        if (auto top = add(v, 0); !top) return std::unexpected(top.error());
        // The reference width depends on the final object count, so no reference can be encoded
        // until add() has finished.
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
        // Offsets grow from object to object, so the last one is the largest and decides the width
        // for all.
        unsigned offset_size = size_for(offsets.empty() ? 0 : offsets.back());
        for (std::uint64_t o : offsets) put_be(out, o, offset_size);
        // The trailer is 32 bytes: six zeros, the two widths, then object count, top object index
        // and table position at 8 bytes each. The top index is 0 because add() gives the first
        // value it sees the first slot.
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

    // The result includes the type marker, which lets add() use it as the key for sharing: the
    // integer 1 and the boolean true never match.
    std::expected<std::string, Error> scalar(const Value& v) {
        std::string b;
        switch (v.kind()) {
            case Kind::boolean: b += static_cast<char>(*v.as_bool() ? 0x09 : 0x08); break;
            case Kind::integer:
                if (auto i = v.as_int64()) {
                    // Negative numbers always take the full 8 bytes, since readers treat the
                    // shorter forms as unsigned. -1 becomes 13 followed by eight FF bytes.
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
                    // The header counts UTF-16 units, not bytes, so the text is converted first. A
                    // lone U+00E9 becomes 61 00 E9.
                    size_t n = utf8_to_utf16be(s, units);
                    put_header(b, 0x6, n);
                    b += units;
                }
                break;
            }
            case Kind::uid: {
                std::uint64_t u = v.as_uid()->value;
                unsigned n = size_for(u);
                // Unlike integers, a UID stores its width less one, not a logarithm: 300 becomes
                // 81 01 2C.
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
            // try_emplace copies the key, so the bytes can still be moved into the new object. If
            // the key exists, the earlier index is returned and nothing is added.
            auto [it, fresh] = scalars_.try_emplace(*bytes, objects_.size());
            if (fresh) objects_.push_back(Object{std::move(*bytes), {}});
            return it->second;
        }
        // The slot is claimed before the children are added, which puts a container ahead of them.
        // Adding children can reallocate objects_, so the slot is kept by index and filled at the
        // end.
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
            // The format wants all key references first, then all values: two pairs give k1 k2 v1
            // v2. Both loops walk the same unchanged dictionary, so the positions match.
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

std::expected<std::string, Error> write_xml(const Value& value) { return XmlWriter().document(value); }

std::expected<std::string, Error> write_binary(const Value& value) { return BinaryWriter().document(value); }

}  // namespace tk_core::plist
