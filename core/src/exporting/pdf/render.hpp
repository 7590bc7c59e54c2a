#pragma once
// The bytes of the PDF file of a finished layout. Fonts are embedded as Type0 fonts with Identity-H
// encoding, cut down to the glyphs drawn (the body font instanced at its weight) and with a map back to
// the text, so that the text can be searched and copied; emoji become images with a transparency mask
// inside a span that gives their text, photos JPEG images; each drawn thing is one object however often it is drawn. Object numbers and order
// are fixed: 1 catalog, 2 page tree, 3 document information, then the fonts (five objects each, by
// FontId), the emoji, the photos, and each page with its content stream.
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "common/time.hpp"
#include "exporting/pdf/fonts.hpp"
#include "exporting/pdf/layout.hpp"

namespace tk_core::exporting::pdf {

// What the PDF's document information takes from the export job.
struct RenderJob {
    std::vector<std::string> chats;  // the `title` of each conversation of the job, in order
    std::string title;               // the export title (the options' `title`)
    time::UtcTime generated;         // when the export was made
};

struct RenderError {
    std::string text;
    std::error_code code{};  // the system's error of a failed write; none otherwise
    const std::string& message() const { return text; }
};

// The whole PDF file. Fails only when a font cannot be cut down ("font subset failed: …"); emoji the font
// has no bitmap for and photos missing from `layout.images` are left out silently.
[[nodiscard]] std::expected<std::string, RenderError> render(const FontList& fonts, const Layout& layout,
                                                             const RenderJob& job, float page_w, float page_h);

}  // namespace tk_core::exporting::pdf
