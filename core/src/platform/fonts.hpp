#pragma once
// The system's font files that the PDF writer may embed beside its own font: fallbacks for characters its
// own font lacks, and the colour-emoji font. No single font file on Linux covers as much as the Mac's
// fallback font, so the fallbacks are a list tried in order.
#include <filesystem>
#include <vector>

namespace tk_core::platform {

// TrueType fallback font files, in the order they are tried (wide coverage first, then CJK).
std::vector<std::filesystem::path> fallback_font_paths();

// The colour-emoji font file (bitmap glyphs).
std::filesystem::path emoji_font_path();

}  // namespace tk_core::platform
