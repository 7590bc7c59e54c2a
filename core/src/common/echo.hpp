#pragma once
// A value that someone else sent, put back into a sentence for the user. A sentence tells what was
// wrong, not the whole value again: a long value shows only its start, so that a 100 KB name cannot
// fill the page, and characters that would change how the sentence reads (line breaks, other
// controls, the marks that reverse the direction of text) are shown as escapes, so that U+202E
// cannot turn the rest of the sentence around.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tk_core::echo {

// How many characters of a long value are shown before "…".
inline constexpr std::size_t shown_chars = 40;
// The longest path the system opens (PATH_MAX).
inline constexpr std::size_t path_bytes = 4096;

// The first 40 characters followed by "…" when there are more; bytes that are not UTF-8 become
// U+FFFD; controls (C0, DEL, C1, U+2028, U+2029) and bidirectional controls (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) as escapes ("\n", "\u{1b}", "\u{202e}").
std::string value(std::string_view v);

// The same between double quotes, with a double quote and a backslash inside escaped too.
std::string quoted(std::string_view v);

// A file or folder named by the caller. It names the user's own folder and the user needs all of it,
// so it is shown whole, with controls and direction marks as escapes, as long as it is a path the
// system can name at all (4096 bytes); a longer one names nothing and shows its first and last 20
// characters around "…".
std::string path(const std::filesystem::path& p);

}  // namespace tk_core::echo
