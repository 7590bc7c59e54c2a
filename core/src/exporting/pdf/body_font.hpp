#pragma once
// The PDF body font that the program carries in itself: IBM Plex Sans, variable (axes wght and wdth),
// built into the program from the font file that `npm ci` installs.
#include <string_view>

namespace tk_core::exporting::pdf {

// The whole font file.
std::string_view body_font_data();

}  // namespace tk_core::exporting::pdf
