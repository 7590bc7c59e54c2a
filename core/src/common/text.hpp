#pragma once
// Unicode text rules shared by the readers: White_Space, full lower-casing.
// Text is UTF-8; ill-formed bytes are kept as they are and count as no space.
#include <cstdint>
#include <string>
#include <string_view>

namespace tk_core::text {

// True when every byte is below 0x80.
bool is_ascii(std::string_view s);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);

// True for a code point with the Unicode Alphabetic property.
bool is_alphabetic(char32_t c);

// True for a code point with a Unicode Numeric_Type other than None (the digits 0 to 9 included).
bool is_numeric(char32_t c);

// True for the marks that steer the bidirectional order (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069): inside an outside text they would turn what follows them around.
bool is_direction_mark(char32_t c);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);

// True when the text is empty or holds only White_Space characters.
bool is_blank(std::string_view s);

// Unicode default (root locale) full lower-case mapping.
std::string to_lower(std::string_view s);
// The same written into `out`, whose storage is reused: for loops over many texts.
void to_lower_into(std::string_view s, std::string& out);

// The text with its first character upper-cased (full mapping); unchanged when it does not start
// with a well-formed character.
std::string upper_first(std::string_view s);

// The text with its first word lower-cased when only its first letter is a capital, so that a
// label can follow another word ("Copied from" → "copied from") while "iOS", "WhatsApp" and the
// names after the first word keep their case.
std::string lower_first_word(std::string_view s);

// A count and its word: "1 call" for exactly one, else "{n} calls" (the number as digits only).
std::string counted(std::uint64_t n, std::string_view one, std::string_view many);

}  // namespace tk_core::text
