#pragma once
// Pictures made small enough to embed: the export's PDF shows photos as JPEG images of at most 640
// pixels on their longer side. The conversion runs in this process (no converter program is started),
// reads HEIC/HEIF, TIFF and WebP photos as well as the common formats (JPEG, PNG, GIF, BMP, TGA, PSD),
// turns a JPEG photo upright as its Exif orientation says, lays transparent pixels on white, and writes
// a baseline three-component JPEG at quality 62. Conversions may run on several threads at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tk_core::platform {

struct PictureError {
    std::string text;
    const std::string& message() const { return text; }
};

// The longest side a converted picture may have, and the JPEG quality it is written with.
inline constexpr std::uint32_t picture_max_side = 640;
inline constexpr int picture_quality = 62;

// Converts the picture file `source` into a new JPEG file `out`, scaled down (never up, aspect kept) to
// fit `picture_max_side` square. `source` must be a regular file (a symbolic link is refused) of at
// most 256 MiB holding at most 100 million pixels; `out` is created exclusively (an existing file or link
// there is an error) with mode 0600. On any failure nothing is left at `out`.
[[nodiscard]] std::expected<void, PictureError> convert_picture(const std::filesystem::path& source,
                                                                const std::filesystem::path& out);

struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The pixel size a JPEG file's data declares, or nothing when the data is not a readable JPEG.
std::optional<PixelSize> jpeg_size(std::string_view data);

}  // namespace tk_core::platform
