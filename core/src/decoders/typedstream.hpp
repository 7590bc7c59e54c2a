#pragma once
// The text of an archived attributed string ("streamtyped" blob), found by a
// fixed byte pattern rather than by parsing the archive, and the writer of
// blobs of the same shape.
#include <optional>
#include <string>
#include <string_view>

namespace tk_core::typedstream {

// The first text that follows an "NSString" marker in a usable form, or none.
// Never fails; any byte sequence is accepted.
std::optional<std::string> decode_text(std::string_view blob);
// The same text as a view into `blob`, for a caller that copies it once after its own changes.
std::optional<std::string_view> text_view(std::string_view blob);

// The text of a message body: text_view's text, or, when no marker gives one, the readable start
// of a text whose declared length runs past the blob's end (a body stored cut short), with `cut`
// set. The readable start is the well-formed UTF-8 from the text's start up to the first byte that
// is not; an empty one counts as none.
struct BodyText {
    std::string_view text;
    bool cut = false;
};
std::optional<BodyText> body_text(std::string_view blob);

// The text of an earlier version or a deleted part of a message: decode_text
// with every U+FFFC (object replacement character) removed and Unicode white
// space trimmed at both ends. Present, possibly empty, whenever decode_text is.
std::optional<std::string> decode_part_text(std::string_view blob);

// A blob that decode_text reads back as `text`. Texts of 4 GiB or more do not
// fit the format's 32-bit length; passing one is a programming fault
// (std::length_error).
std::string encode_for_tests(std::string_view text);

}  // namespace tk_core::typedstream
