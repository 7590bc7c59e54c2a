/*
 * Turns foreign text into something that can stand inside a sentence. Bytes are first made valid
 * UTF-8 and split into code points, then cut, and only then escaped and encoded again. Because the
 * cut comes before escaping, it can split neither a character nor an escape, and the output may be
 * longer than the limit.
 */
#include "common/echo.hpp"

#include <fmt/format.h>

#include "common/display.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tk_core::echo {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

void append_escaped(std::string& out, char32_t c, bool quote) {
    switch (c) {
        // Without quotes a backslash stays single, so a real backslash followed by n reads the
        // same as an escaped line break; only the quoted form tells them apart.
        case '\\':
            out += quote ? "\\\\" : "\\";
            return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '"':
            out += quote ? "\\\"" : "\"";
            return;
        default: break;
    }
    if (is_control(c) || text::is_direction_mark(c)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        return;
    }
    utf8::append(out, c);
}

std::u32string chars_of(std::string_view v) {
    const std::string text = display::lossy_utf8(v);
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
        auto c = utf8::next(text, pos);
        if (!c) break;  // lossy text is well-formed
        out.push_back(*c);
    }
    return out;
}

void append_all(std::string& out, std::u32string_view chars, bool quote) {
    for (char32_t c : chars) append_escaped(out, c, quote);
}

void append_shown(std::string& out, std::string_view v, bool quote) {
    const std::u32string chars = chars_of(v);
    append_all(out, std::u32string_view(chars).substr(0, shown_chars), quote);
    if (chars.size() > shown_chars) out += "\u2026";
}

}  // namespace

std::string value(std::string_view v) {
    std::string out;
    append_shown(out, v, false);
    return out;
}

std::string quoted(std::string_view v) {
    std::string out = "\"";
    append_shown(out, v, true);
    out += '"';
    return out;
}

std::string path(const std::filesystem::path& p) {
    const std::u32string chars = chars_of(p.native());
    const std::u32string_view all(chars);
    std::string out;
    // The limit counts native bytes, not characters. A longer path has at least 4097 bytes, and at
    // four bytes or fewer per character that is over 1000 characters, so the two 20-character ends
    // below neither overlap nor run out of range.
    if (p.native().size() <= path_bytes) {
        append_all(out, all, false);
        return out;
    }
    append_all(out, all.substr(0, shown_chars / 2), false);
    out += "\u2026";
    append_all(out, all.substr(all.size() - shown_chars / 2), false);
    return out;
}

}  // namespace tk_core::echo
