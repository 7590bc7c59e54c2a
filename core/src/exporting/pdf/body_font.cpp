#include "exporting/pdf/body_font.hpp"

// The build passes the font file's path as TK_BODY_FONT_FILE; the assembler copies its bytes in.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "tk_body_font_begin:\n"
    ".incbin \"" TK_BODY_FONT_FILE "\"\n"
    "tk_body_font_end:\n"
    ".previous\n");

extern "C" const char tk_body_font_begin[];
extern "C" const char tk_body_font_end[];

namespace tk_core::exporting::pdf {

std::string_view body_font_data() {
    return {tk_body_font_begin, static_cast<std::size_t>(tk_body_font_end - tk_body_font_begin)};
}

}  // namespace tk_core::exporting::pdf
