#include "decoders/typedstream.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tk_core::typedstream {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view marker = "NSString";
// The plus sign is looked for among this many bytes right after the marker.
constexpr std::size_t plus_window = 12;

// Offsets 0 to 72 of every blob the encoder writes; the marker stands at 60.
constexpr std::string_view head =
    "\x04\x0b"
    "streamtyped"
    "\x81\xe8\x03\x84\x01\x40\x84\x84\x84\x12"
    "NSAttributedString"
    "\x00\x84\x84\x08"
    "NSObject"
    "\x00\x85\x92\x84\x84\x84\x08"
    "NSString"
    "\x01\x94\x84\x01"
    "+"sv;
static_assert(head.size() == 73);
constexpr std::string_view tail = "\x86\x84\x02\x69\x49\x01"sv;

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint64_t read_le(std::string_view s, std::size_t pos, std::size_t count) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < count; ++i) v |= std::uint64_t{byte_at(s, pos + i)} << (8 * i);
    return v;
}

struct Span {
    std::size_t start;
    std::size_t size;
};

// Where the text of the marker at `p` would lie, when its plus sign and length form fit inside
// the blob; the length may run past its end.
std::optional<Span> declared_text(std::string_view blob, std::size_t p) {
    const std::size_t from = p + marker.size();
    const std::size_t to = std::min(blob.size(), from + plus_window);
    std::size_t q = from;
    while (q < to && blob[q] != '+') ++q;
    if (q == to) return std::nullopt;

    const std::size_t form_at = q + 1;
    if (form_at >= blob.size()) return std::nullopt;
    const std::uint8_t form = byte_at(blob, form_at);
    const std::size_t left = blob.size() - form_at - 1;
    std::size_t width = 0;
    if (form == 0x81) {
        width = 2;
    } else if (form == 0x82) {
        width = 4;
    } else if (form >= 0x80) {
        return std::nullopt;
    }
    if (left < width) return std::nullopt;
    const std::uint64_t n = width == 0 ? form : read_le(blob, form_at + 1, width);
    const std::size_t start = form_at + 1 + width;
    return Span{start, static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()))};
}

// Where the text of the marker at `p` lies, when its length fits inside the blob too.
std::optional<Span> text_after_marker(std::string_view blob, std::size_t p) {
    const auto span = declared_text(blob, p);
    if (!span || span->size > blob.size() - span->start) return std::nullopt;
    return span;
}

// The well-formed UTF-8 at the start of the text.
std::string_view readable_start(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t n = utf8::char_length(text, end);
        if (n == 0) break;
        end += n;
    }
    return text.substr(0, end);
}

// Answers "is this stretch well-formed UTF-8" for many stretches of one blob.
// Checking each stretch afresh would be quadratic for a crafted blob with many
// markers that all point to long texts, so after the first check a table of
// how far well-formed text runs from each position is built once.
class Utf8Stretches {
public:
    explicit Utf8Stretches(std::string_view blob) : blob_(blob) {}

    bool valid(Span s) {
        if (s.size == 0) return true;
        if (!checked_once_ || blob_.size() > std::numeric_limits<std::uint32_t>::max()) {
            checked_once_ = true;
            return utf8::is_valid(blob_.substr(s.start, s.size));
        }
        if (run_end_.empty()) build();
        // Inside a well-formed run every byte that is not a continuation byte
        // starts a character, so the stretch ends on a character boundary
        // exactly when its end is the run's end or such a byte.
        const std::size_t end = s.start + s.size;
        const std::size_t run_end = run_end_[s.start];
        if (run_end < end) return false;
        return end == run_end || (byte_at(blob_, end) & 0xC0) != 0x80;
    }

private:
    void build() {
        run_end_.assign(blob_.size() + 1, 0);
        run_end_[blob_.size()] = static_cast<std::uint32_t>(blob_.size());
        for (std::size_t i = blob_.size(); i-- > 0;) {
            const std::size_t n = utf8::char_length(blob_, i);
            run_end_[i] = n == 0 ? static_cast<std::uint32_t>(i) : run_end_[i + n];
        }
    }

    std::string_view blob_;
    bool checked_once_ = false;
    std::vector<std::uint32_t> run_end_;
};

}  // namespace

std::optional<std::string_view> text_view(std::string_view blob) {
    Utf8Stretches utf8_check(blob);
    std::size_t s = 0;
    while (blob.size() - s >= marker.size()) {
        const std::size_t p = blob.find(marker, s);
        if (p == std::string_view::npos) return std::nullopt;
        if (auto span = text_after_marker(blob, p); span && utf8_check.valid(*span)) {
            return blob.substr(span->start, span->size);
        }
        s = p + marker.size();
    }
    return std::nullopt;
}

std::optional<BodyText> body_text(std::string_view blob) {
    if (auto text = text_view(blob)) return BodyText{*text, false};
    for (std::size_t p = blob.find(marker); p != std::string_view::npos; p = blob.find(marker, p + marker.size())) {
        const auto span = declared_text(blob, p);
        if (!span || span->size <= blob.size() - span->start) continue;
        const auto readable = readable_start(blob.substr(span->start));
        if (!readable.empty()) return BodyText{readable, true};
    }
    return std::nullopt;
}

std::optional<std::string> decode_text(std::string_view blob) {
    if (auto text = text_view(blob)) return std::string(*text);
    return std::nullopt;
}

std::optional<std::string> decode_part_text(std::string_view blob) {
    auto decoded = decode_text(blob);
    if (!decoded) return std::nullopt;
    constexpr std::string_view replacement = "\xEF\xBF\xBC";
    std::string kept;
    kept.reserve(decoded->size());
    std::string_view rest = *decoded;
    for (auto at = rest.find(replacement); at != std::string_view::npos; at = rest.find(replacement)) {
        kept += rest.substr(0, at);
        rest.remove_prefix(at + replacement.size());
    }
    kept += rest;
    return std::string(text::trim_white_space(kept));
}

std::string encode_for_tests(std::string_view text) {
    const std::uint64_t n = text.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("attributed-body text of 4 GiB or more");
    }
    std::string blob;
    blob.reserve(head.size() + 5 + text.size() + tail.size());
    blob += head;
    auto put_le = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) blob += static_cast<char>((n >> (8 * i)) & 0xFF);
    };
    if (n < 128) {
        put_le(1);
    } else if (n < 65'536) {
        blob += '\x81';
        put_le(2);
    } else {
        blob += '\x82';
        put_le(4);
    }
    blob += text;
    blob += tail;
    return blob;
}

}  // namespace tk_core::typedstream
