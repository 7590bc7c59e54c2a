/*
 * Decodes bytes to ICU's UTF-16 string and encodes them again, which turns ill-formed sequences
 * into U+FFFD.
 */
#include "common/display.hpp"

#include <unicode/unistr.h>

namespace tk_core::display {

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(out);
    return out;
}

std::string path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace tk_core::display
