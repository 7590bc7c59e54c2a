#pragma once
// Extended grapheme clusters (Unicode Standard Annex 29) of UTF-8 text: what a reader takes for one
// character, such as a letter with its accents, a flag or a family emoji. The PDF writer keeps them whole
// when it wraps lines and picks fonts; the statistics count them. One segmenter serves both so that they
// agree on what a character is.
#include <cstddef>
#include <string_view>
#include <vector>

namespace tk_core::graphemes {

// The clusters of the text in order, as views into it; none for an empty text. An ill-formed byte
// sequence counts as one replacement character, so it is never split and never joins the text before it.
std::vector<std::string_view> clusters(std::string_view text);

// The number of clusters in the text.
std::size_t count(std::string_view text);

}  // namespace tk_core::graphemes
