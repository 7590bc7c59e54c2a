/*
 * Builds a PDF file in memory as one growing string. object and stream append numbered objects and
 * note the byte offset of each; finish turns those offsets into the cross-reference table, so
 * everything must be written before it is called. The free functions format numbers, references
 * and text for the bodies that callers compose.
 */
#include "exporting/pdf/object_writer.hpp"

#include <unicode/utf8.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace tk_core::exporting::pdf {

ObjectWriter::ObjectWriter() {
    // The second line's bytes above 127 mark the file as binary for transfer tools.
    out_ = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
}

void ObjectWriter::object(std::int32_t number, std::string_view body) {
    if (number <= 0) throw std::invalid_argument("PDF object numbers start at 1");
    auto n = static_cast<std::size_t>(number);
    if (offsets_.size() <= n) offsets_.resize(n + 1, 0);
    // The offset must be that of the "n 0 obj" line, so it is taken before anything is appended.
    // The header fills 15 bytes, so the first object lies at 15 and no real offset is 0.
    offsets_[n] = out_.size();
    fmt::format_to(std::back_inserter(out_), "{} 0 obj\n", number);
    out_ += body;
    out_ += "\nendobj\n";
}

void ObjectWriter::stream(std::int32_t number, std::string_view entries, std::string_view data) {
    std::string body;
    body.reserve(entries.size() + data.size() + 64);
    // /Length counts the data alone, not the line break before "endstream".
    fmt::format_to(std::back_inserter(body), "<< {}{}/Length {} >>\nstream\n", entries, entries.empty() ? "" : " ",
                   data.size());
    body += data;
    body += "\nendstream";
    object(number, body);
}

std::string ObjectWriter::finish(std::int32_t root, std::int32_t info) {
    std::size_t xref = out_.size();
    std::size_t size = std::max<std::size_t>(offsets_.size(), 1);
    fmt::format_to(std::back_inserter(out_), "xref\n0 {}\n0000000000 65535 f \n", size);
    for (std::size_t n = 1; n < size; ++n) {
        if (offsets_[n] == 0) {
            out_ += "0000000000 00000 f \n";
        } else {
            // Each entry must be exactly 20 bytes, since readers find entry n by multiplying; the
            // space before the line break is part of that.
            fmt::format_to(std::back_inserter(out_), "{:010} 00000 n \n", offsets_[n]);
        }
    }
    fmt::format_to(std::back_inserter(out_), "trailer\n<< /Size {} /Root {} 0 R /Info {} 0 R >>\nstartxref\n{}\n%%EOF\n",
                   size, root, info, xref);
    // Moves the buffer out, so the writer cannot be used again.
    return std::move(out_);
}

void put_number(std::string& out, float value) {
    // Also turns negative zero into "0".
    if (!std::isfinite(value) || value == 0) {
        out += '0';
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) {
        out += '0';
        return;
    }
    out.append(buf, end);
}

std::string number(float value) {
    std::string s;
    put_number(s, value);
    return s;
}

std::string ref(std::int32_t number) { return fmt::format("{} 0 R", number); }

namespace {

template <typename F>
void each_code_point(std::string_view s, F&& f) {
    // U8_NEXT indexes with int32_t, so text beyond INT32_MAX bytes is not visited.
    auto n = static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    for (int32_t i = 0; i < n;) {
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        f(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
    }
}

void put_utf16_hex(std::string& out, char32_t c) {
    if (c >= 0x10000) {
        // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give D83D and
        // DE00.
        char32_t v = c - 0x10000;
        fmt::format_to(std::back_inserter(out), "{:04X}{:04X}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
        fmt::format_to(std::back_inserter(out), "{:04X}", static_cast<unsigned>(c));
    }
}

}  // namespace

std::string utf16_hex(std::string_view utf8) {
    std::string out;
    each_code_point(utf8, [&](char32_t c) { put_utf16_hex(out, c); });
    return out;
}

std::string text_string(std::string_view utf8) {
    bool printable = true;
    // Bytes of 0x80 and above fail this whether char is signed or not: they are either negative or
    // above 0x7F.
    for (char c : utf8) printable = printable && c >= 0x20 && c < 0x7F;
    if (!printable) return "<FEFF" + utf16_hex(utf8) + ">";
    std::string out = "(";
    for (char c : utf8) {
        // Unescaped, these would end or alter the literal string: a(b becomes (a\(b).
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    out += ')';
    return out;
}

}  // namespace tk_core::exporting::pdf
