/*
 * Returns fixed paths under /usr/share/fonts/truetype without looking at the disk, so a path may
 * name a font that is not installed.
 */
#include "platform/fonts.hpp"

namespace tk_core::platform {

// Debian's font packages: fonts-dejavu-core, fonts-droid-fallback, fonts-noto-color-emoji.
std::vector<std::filesystem::path> fallback_font_paths() {
    return {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
            "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"};
}

std::filesystem::path emoji_font_path() { return "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"; }

}  // namespace tk_core::platform
