#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tk_core::text {

namespace {

// The code point starting at byte i (advancing i), or -1 for an ill-formed sequence.
UChar32 next_code_point(std::string_view s, int32_t& i) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    return c;
}

// The start of the code point that ends at byte i (moving i back to it), or -1 when ill-formed.
UChar32 previous_code_point(std::string_view s, int32_t& i) {
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
    return c;
}

struct CaseMapClose {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root locale: no Turkish or Lithuanian special rules. Lower-casing only
// reads the map, so one map serves every thread.
const UCaseMap* root_case_map() {
    static const std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapClose> m(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err));
        if (U_FAILURE(err)) throw std::runtime_error("ICU case map unavailable");
        return m;
    }();
    return map.get();
}

}  // namespace

bool is_ascii(std::string_view s) {
    // Eight bytes at a time: texts are mostly ASCII and read whole.
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, s.data() + i, 8);
        if (word & high_bits) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_direction_mark(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string_view trim_white_space(std::string_view s) {
    if (s.size() > static_cast<size_t>(INT32_MAX)) return s;
    int32_t begin = 0;
    while (begin < static_cast<int32_t>(s.size())) {
        int32_t at = begin;
        UChar32 c = next_code_point(s, at);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        begin = at;
    }
    int32_t end = static_cast<int32_t>(s.size());
    while (end > begin) {
        int32_t at = end;
        UChar32 c = previous_code_point(s, at);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        end = at;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

bool is_blank(std::string_view s) {
    // Most texts start with a visible ASCII character, which no white space is.
    if (!s.empty() && s.front() > ' ' && s.front() < 0x7F) return false;
    return trim_white_space(s).empty();
}

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Lower-cases, byte for byte and without the case map, a text made only of characters whose full
// lower-case mapping is one character of the same length and needs no context: ASCII, U+0080 to
// U+00FF, U+1F000 to U+1FFFF (emoji), and the joiner and variation selectors of emoji sequences.
// False, with `out` left partly written, for a text holding anything else or ill-formed bytes.
bool lower_simple(std::string_view s, std::string& out) {
    out.resize(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t left = s.size() - i;
        if (b < 0x80) {
            out[i] = b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : s[i];
            ++i;
        } else if ((b == 0xC2 || b == 0xC3) && left >= 2 && continuation(s[i + 1])) {
            auto second = static_cast<unsigned char>(s[i + 1]);
            // U+00C0..U+00DE but U+00D7 (the multiplication sign) map to U+00E0..U+00FE.
            if (b == 0xC3 && second <= 0x9E && second != 0x97) second = static_cast<unsigned char>(second + 0x20);
            out[i] = s[i];
            out[i + 1] = static_cast<char>(second);
            i += 2;
        } else if (b == 0xF0 && left >= 4 && static_cast<unsigned char>(s[i + 1]) == 0x9F && continuation(s[i + 2]) &&
                   continuation(s[i + 3])) {
            std::copy_n(s.data() + i, 4, out.data() + i);
            i += 4;
        } else if (left >= 3 && (s.substr(i, 3) == "\u200D" || s.substr(i, 3) == "\uFE0E" || s.substr(i, 3) == "\uFE0F")) {
            std::copy_n(s.data() + i, 3, out.data() + i);
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

std::string lower_with_case_map(std::string_view s);

// Lower-cases the ASCII bytes at the start of the text into `out` (already as long as the
// text), eight at a time; gives where the first byte of 0x80 or more stands, or the text's size.
std::size_t lower_ascii_prefix(std::string_view s, std::string& out) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high_bits = 0x80 * ones;
    const char* in = s.data();
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, in + i, 8);
        if (w & high_bits) break;
        // With every byte below 0x80, adding 0x3F sets a byte's high bit from 'A' up and adding
        // 0x25 from '[' up, without carries between bytes; 'A'..'Z' get 0x20 added.
        const std::uint64_t upper = (w + 0x3F * ones) & ~(w + 0x25 * ones) & high_bits;
        w |= upper >> 2;
        std::memcpy(o + i, &w, 8);
    }
    for (; i < s.size(); ++i) {
        const char c = in[i];
        if (static_cast<unsigned char>(c) >= 0x80) break;
        o[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return i;
}

}  // namespace

void to_lower_into(std::string_view s, std::string& out) {
    out.resize(s.size());
    if (lower_ascii_prefix(s, out) == s.size()) return;
    if (!lower_simple(s, out)) out = lower_with_case_map(s);
}

std::string to_lower(std::string_view s) {
    std::string out;
    to_lower_into(s, out);
    return out;
}

namespace {

std::string lower_with_case_map(std::string_view s) {
    if (s.size() > static_cast<size_t>(INT32_MAX) / 4) throw std::length_error("text too long to lower-case");
    const UCaseMap* map = root_case_map();
    UErrorCode err = U_ZERO_ERROR;
    // Full lower-casing grows a text by at most three times; start with room to spare.
    std::string out(s.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        err = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(),
                                         static_cast<int32_t>(s.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(err)) throw std::runtime_error("ICU lower-casing failed");
        out.resize(static_cast<size_t>(n));
        return out;
    }
    throw std::runtime_error("ICU lower-casing failed");
}

}  // namespace

std::string lower_first_word(std::string_view s) {
    int32_t end = 0;
    const UChar32 first = s.empty() ? -1 : next_code_point(s, end);
    if (first < 0 || !u_isUUppercase(first)) return std::string(s);
    for (int32_t at = end; at < static_cast<int32_t>(s.size());) {
        const UChar32 c = next_code_point(s, at);
        if (c < 0 || is_white_space(static_cast<char32_t>(c))) break;
        if (u_isUUppercase(c)) return std::string(s);
    }
    std::string out = to_lower(s.substr(0, static_cast<size_t>(end)));
    out.append(s.substr(static_cast<size_t>(end)));
    return out;
}

std::string upper_first(std::string_view s) {
    int32_t end = 0;
    if (s.empty() || next_code_point(s, end) < 0) return std::string(s);
    // One character upper-cases to at most three, each of at most four bytes.
    char first[16];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToUpper(root_case_map(), first, sizeof first, s.data(), end, &err);
    if (U_FAILURE(err)) return std::string(s);
    std::string out(first, static_cast<size_t>(n));
    out.append(s.substr(static_cast<size_t>(end)));
    return out;
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + ' ' + std::string(n == 1 ? one : many);
}

}  // namespace tk_core::text
