/*
 * Turns a picture file of one of several formats into a new JPEG no larger than picture_max_side
 * on its longer side. convert_picture reads the whole file into memory, decode picks a decoder by
 * the leading bytes, and each decoder yields the same tightly packed RGB Pixels. JPEGs and the
 * formats left to stb_image are then turned by their Exif orientation; fitted shrinks the result,
 * encode_jpeg compresses it and write_new stores it. Decoders report failure as the end of a
 * sentence, which fail completes with the path. jpeg_size stands apart and reads only a JPEG's
 * header.
 */
#include "platform/picture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libheif/heif.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "common/fd.hpp"
#include "common/files.hpp"

namespace tk_core::platform {

namespace {

constexpr std::uint64_t max_file_bytes = std::uint64_t{256} << 20;
// Checked against the size a file declares before its pixels are decoded, so that a small file
// cannot ask for a huge buffer. 10000 x 10000 still passes; 10001 x 10000 does not.
constexpr std::uint64_t max_pixels = 100'000'000;

// Pixels, three bytes (RGB) each, rows `stride` bytes apart.
struct Pixels {
    // Holds stride * height bytes. The decoders, oriented and fitted all set stride to width * 3,
    // so rows follow each other without padding.
    std::vector<unsigned char> rgb;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// `what` is the end of the sentence: "could not be decoded" gives "The picture a.webp could not be
// decoded."
std::unexpected<PictureError> fail(const std::filesystem::path& source, std::string_view what) {
    return std::unexpected(PictureError{fmt::format("The picture {} {}.", source.string(), what)});
}

// Also true for a zero or negative side, so callers may use width and height as sizes afterwards.
// Both sides come from 32-bit values, so the 64-bit product cannot overflow.
bool too_many_pixels(long long width, long long height) {
    return width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_pixels;
}

// At most the first 64 bytes are looked at, which also keeps the cast to int in range. "Maybe"
// counts as HEIF, and such a file gets no second try with another decoder.
bool is_heif(std::string_view data) {
    auto kind = heif_check_filetype(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<int>(std::min<std::size_t>(data.size(), 64)));
    return kind == heif_filetype_yes_supported || kind == heif_filetype_maybe;
}

std::expected<Pixels, std::string> decode_heif(std::string_view data) {
    // A static initialised by a lambda runs heif_init once per process, even when several threads
    // convert their first picture together.
    static const bool ready = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)ready;
    // The context, the handle and the image are owned in the order they are made, so they are
    // released in reverse, each before the one it came from.
    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
    if (!ctx) return std::unexpected("could not be decoded");
    // Without a copy, libheif keeps pointing into `data`, which must therefore outlive the
    // context; convert_picture holds the bytes until decoding is over.
    if (heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr).code != heif_error_Ok) {
        return std::unexpected("could not be decoded");
    }
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok) {
        return std::unexpected("could not be decoded");
    }
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw_handle, heif_image_handle_release);
    // The declared size is checked before heif_decode_image allocates the pixels.
    if (too_many_pixels(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()))) {
        return std::unexpected("has too many pixels to convert");
    }
    heif_image* raw_image = nullptr;
    if (heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code !=
        heif_error_Ok) {
        return std::unexpected("could not be decoded");
    }
    std::unique_ptr<heif_image, decltype(&heif_image_release)> image(raw_image, heif_image_release);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    Pixels out;
    out.width = heif_image_get_width(image.get(), heif_channel_interleaved);
    out.height = heif_image_get_height(image.get(), heif_channel_interleaved);
    // The decoded image is measured again, since its size is what the copy relies on. A stride
    // below three bytes per pixel would make the row copy read beyond the row.
    if (!plane || too_many_pixels(out.width, out.height) || stride < out.width * 3) {
        return std::unexpected("could not be decoded");
    }
    out.stride = out.width * 3;
    out.rgb.resize(static_cast<std::size_t>(out.stride) * static_cast<std::size_t>(out.height));
    // libheif may pad its rows, so they are copied one at a time: source rows lie `stride` apart,
    // output rows width * 3.
    for (int row = 0; row < out.height; ++row) {
        std::memcpy(out.rgb.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(out.stride),
                    plane + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride),
                    static_cast<std::size_t>(out.stride));
    }
    return out;
}

// RGBA pixels laid on white, as JPEG has no transparency.
Pixels on_white(const unsigned char* rgba, int w, int h) {
    Pixels out;
    out.width = w;
    out.height = h;
    out.stride = w * 3;
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    out.rgb.resize(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = rgba + i * 4;
        const unsigned a = p[3];
        // Adding 127 before the division rounds to the nearest value. A channel of 100 at alpha
        // 128 gives (12800 + 32385 + 127) / 255 = 177; alpha 0 gives 255, plain white, and alpha
        // 255 keeps the channel.
        for (int c = 0; c < 3; ++c) out.rgb[i * 3 + c] = static_cast<unsigned char>((p[c] * a + 255 * (255 - a) + 127) / 255);
    }
    return out;
}

// The common formats. Pictures without transparency (every JPEG) are read as RGB straight away: laying
// opaque pixels on white changes nothing, and skipping it saves most of the work after decoding.
std::expected<Pixels, std::string> decode_other(std::string_view data) {
    auto bytes = reinterpret_cast<const stbi_uc*>(data.data());
    // stb_image takes its length as an int; convert_picture has refused anything above INT32_MAX
    // before this point.
    const int size = static_cast<int>(data.size());
    int w = 0;
    int h = 0;
    int comp = 0;
    // Reads only the header, so the pixel limit is applied before the full decode.
    if (!stbi_info_from_memory(bytes, size, &w, &h, &comp)) return std::unexpected("could not be decoded");
    if (too_many_pixels(w, h)) return std::unexpected("has too many pixels to convert");
    // One component is grey and three are RGB; two and four carry alpha. Grey is widened to RGB by
    // asking for three components, while pictures with alpha are asked for as RGBA, the layout
    // on_white expects.
    const bool opaque = comp == 1 || comp == 3;
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> px(
        stbi_load_from_memory(bytes, size, &w, &h, &comp, opaque ? 3 : 4), stbi_image_free);
    if (!px) return std::unexpected("could not be decoded");
    if (!opaque) return on_white(px.get(), w, h);
    Pixels out;
    out.width = w;
    out.height = h;
    out.stride = w * 3;
    out.rgb.assign(px.get(), px.get() + static_cast<std::size_t>(out.stride) * static_cast<std::size_t>(h));
    return out;
}

bool is_jpeg(std::string_view data) { return data.starts_with("\xFF\xD8\xFF"); }

// A JPEG decoded at the smallest of the decoder's scales that still leaves its longer side at
// least `picture_max_side`: a phone's photo decodes at a quarter or an eighth of its size, many
// times faster, and is then fitted as any other picture. Empty when the decoder cannot read it
// (CMYK, damaged), so that the general decoder tries.
std::optional<Pixels> decode_jpeg(std::string_view data) {
    std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), tjDestroy);
    if (!tj) return std::nullopt;
    auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const auto size = static_cast<unsigned long>(data.size());
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), bytes, size, &w, &h, &subsampling, &colorspace) != 0) return std::nullopt;
    // An oversized picture is also passed on as empty; decode_other applies the same limit and
    // supplies the message.
    if (too_many_pixels(w, h) || colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) return std::nullopt;
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    Pixels out;
    // Full size is the starting choice, so the picture still decodes unscaled when no factor fits
    // or the list is missing.
    out.width = w;
    out.height = h;
    for (int i = 0; factors && i < count; ++i) {
        const int sw = TJSCALED(w, factors[i]), sh = TJSCALED(h, factors[i]);
        // The floor is the smaller of picture_max_side and the picture's own longer side, so a
        // small picture is not shrunk. The area test keeps the smallest size so far and rules out
        // enlarging factors. For 4000 x 3000, a quarter gives 1000 x 750 and an eighth 500 x 375;
        // the eighth wins only if 500 still reaches the floor.
        if (std::max(sw, sh) >= static_cast<int>(std::min<std::uint32_t>(picture_max_side, std::max(w, h))) &&
            sw * sh < out.width * out.height) {
            out.width = sw;
            out.height = sh;
        }
    }
    out.stride = out.width * 3;
    out.rgb.resize(static_cast<std::size_t>(out.stride) * static_cast<std::size_t>(out.height));
    // The width and height passed here must be ones TJSCALED gave for a supported factor, as the
    // decoder derives its scale from them.
    if (tjDecompress2(tj.get(), bytes, size, out.rgb.data(), out.width, out.stride, out.height, TJPF_RGB, 0) != 0)
        return std::nullopt;
    return out;
}

bool is_tiff(std::string_view data) {
    // The explicit length of 4 is needed because the signatures contain a null byte, at which a
    // plain literal would end. "II" marks little-endian files and "MM" big-endian ones.
    return data.starts_with(std::string_view("II*\0", 4)) || data.starts_with(std::string_view("MM\0*", 4));
}

bool is_webp(std::string_view data) { return data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP"; }

// libtiff reads the file through these, from memory.
struct TiffSource {
    std::string_view data;
    // Next byte to read, moved by tiff_read and tiff_seek. It may lie beyond the end of the data,
    // where tiff_read returns 0.
    toff_t at = 0;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
    auto* s = static_cast<TiffSource*>(h);
    if (size < 0 || s->at >= s->data.size()) return 0;
    // A request that runs over the end is cut to what is left: 100 bytes wanted at position 950 of
    // 1000 gives 50.
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(size), s->data.size() - s->at);
    std::memcpy(buf, s->data.data() + s->at, n);
    s->at += n;
    return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TiffSource*>(h);
    const toff_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->data.size() : 0;
    // Compared by subtraction, since base + off could wrap round. The position stays unchanged on
    // this failure.
    if (off > std::numeric_limits<toff_t>::max() - base) return static_cast<toff_t>(-1);
    s->at = base + off;
    return s->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->data.size(); }
// Returning 0 says that no mapping is offered, so libtiff goes through tiff_read.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
// libtiff's complaints about a damaged file are not ours to print; the failure itself is reported.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The first image of a TIFF file, top row first.
std::expected<Pixels, std::string> decode_tiff(std::string_view data) {
    std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
    if (!options) return std::unexpected("could not be decoded");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_quiet, nullptr);
    // Caps one libtiff allocation at 400,000,000 bytes, four for each of the most pixels allowed,
    // so damaged size fields cannot demand more.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(max_pixels * 4));
    // Declared before `tif`, and so destroyed after it: libtiff keeps the pointer and may call the
    // functions above until TIFFClose has finished.
    TiffSource source{data};
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tif(TIFFClientOpenExt("picture", "rm", &source, tiff_read, tiff_write,
                                                                      tiff_seek, tiff_close, tiff_size, tiff_map,
                                                                      tiff_unmap, options.get()),
                                                    TIFFClose);
    if (!tif) return std::unexpected("could not be decoded");
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h)) {
        return std::unexpected("could not be decoded");
    }
    if (too_many_pixels(w, h)) return std::unexpected("has too many pixels to convert");
    // The size_t cast makes the product 64 bits wide on 64-bit machines. The check above also
    // keeps w and h within int for the casts at the end.
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
    if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
        return std::unexpected("could not be decoded");
    }
    // Each pixel is A B G R from the high byte down, whatever the machine's byte order.
    std::vector<unsigned char> rgba(raster.size() * 4);
    // Splits each packed value into bytes in R, G, B, A order, as on_white reads them.
    for (std::size_t i = 0; i < raster.size(); ++i) {
        rgba[i * 4] = static_cast<unsigned char>(TIFFGetR(raster[i]));
        rgba[i * 4 + 1] = static_cast<unsigned char>(TIFFGetG(raster[i]));
        rgba[i * 4 + 2] = static_cast<unsigned char>(TIFFGetB(raster[i]));
        rgba[i * 4 + 3] = static_cast<unsigned char>(TIFFGetA(raster[i]));
    }
    return on_white(rgba.data(), static_cast<int>(w), static_cast<int>(h));
}

std::expected<Pixels, std::string> decode_webp(std::string_view data) {
    auto bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    int w = 0;
    int h = 0;
    // Takes the size from the header alone, so that an oversized picture is refused before
    // WebPDecodeRGBA allocates four bytes per pixel.
    if (!WebPGetInfo(bytes, data.size(), &w, &h)) return std::unexpected("could not be decoded");
    if (too_many_pixels(w, h)) return std::unexpected("has too many pixels to convert");
    std::unique_ptr<std::uint8_t, decltype(&WebPFree)> rgba(WebPDecodeRGBA(bytes, data.size(), &w, &h), WebPFree);
    if (!rgba) return std::unexpected("could not be decoded");
    return on_white(rgba.get(), w, h);
}

// The orientation a JPEG file's Exif data gives (1 to 8), or 1 when it gives none.
int jpeg_orientation(std::string_view d) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(d[at])); };
    if (d.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return 1;
    std::size_t at = 2;
    // Walks the segments after the two-byte start marker. Each begins with 0xFF, a marker byte and
    // a big-endian length; the loop needs those four bytes to be present.
    while (at + 4 <= d.size() && byte(at) == 0xFF) {
        const unsigned marker = byte(at + 1);
        const std::size_t length = (byte(at + 2) << 8) | byte(at + 3);
        if (marker == 0xDA || length < 2 || at + 2 + length > d.size()) return 1;  // image data, or damaged
        // The length counts its own two bytes but not the marker. With a length of 16 the content
        // is the 14 bytes from at + 4, and the next segment starts at at + 18.
        const std::string_view segment = d.substr(at + 4, length - 2);
        // Fourteen bytes are the Exif signature and the eight-byte TIFF header after it, so the
        // reads of the byte order and of u32(4) stay inside. Other 0xE1 segments, such as XMP, are
        // skipped.
        if (marker == 0xE1 && segment.size() >= 14 && segment.starts_with(std::string_view("Exif\0\0", 6))) {
            const std::string_view tiff = segment.substr(6);
            const bool little = tiff.starts_with("II");
            if (!little && !tiff.starts_with("MM")) return 1;
            // Neither reader checks bounds; each caller must first make sure that the two or four
            // bytes lie inside `tiff`.
            auto u16 = [&](std::size_t i) -> unsigned {
                const auto a = static_cast<unsigned char>(tiff[i]);
                const auto b = static_cast<unsigned char>(tiff[i + 1]);
                return little ? a | (b << 8) : (a << 8) | b;
            };
            auto u32 = [&](std::size_t i) -> std::size_t {
                return little ? u16(i) | (std::size_t{u16(i + 2)} << 16) : (std::size_t{u16(i)} << 16) | u16(i + 2);
            };
            const std::size_t ifd = u32(4);
            // Subtracting only after the first test avoids both a wrap below zero and an overflow
            // from a huge offset. Two bytes must remain for the entry count.
            if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
            const std::size_t count = u16(ifd);
            // Stops at the declared count or at the last whole 12-byte entry, whichever comes
            // first. With the directory at 8, the first entry starts at 10 and needs 22 bytes.
            for (std::size_t e = 0; e < count && ifd + 2 + (e + 1) * 12 <= tiff.size(); ++e) {
                const std::size_t entry = ifd + 2 + e * 12;
                if (u16(entry) != 0x0112) continue;
                const unsigned value = u16(entry + 8);
                // Type 3 is a 16-bit number, held in the first two bytes of the value field at
                // offset 8. Another type, or a value outside 1 to 8, counts as no orientation.
                return u16(entry + 2) == 3 && value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
            }
            return 1;
        }
        at += 2 + length;
    }
    return 1;
}

// The picture turned as the orientation (Exif's numbering) says it is to be shown.
Pixels oriented(Pixels in, int orientation) {
    if (orientation <= 1 || orientation > 8) return in;
    // Orientations 5 to 8 include a quarter turn, so width and height change places.
    const bool swap = orientation >= 5;
    const int w = in.width;
    const int h = in.height;
    Pixels out;
    out.width = swap ? h : w;
    out.height = swap ? w : h;
    out.stride = out.width * 3;
    out.rgb.resize(static_cast<std::size_t>(out.stride) * static_cast<std::size_t>(out.height));
    for (int oy = 0; oy < out.height; ++oy) {
        for (int ox = 0; ox < out.width; ++ox) {
            int sx = ox;
            int sy = oy;
            // Finds the source pixel for each output pixel, so that no output pixel is left unset.
            // With orientation 6, a stored 4 x 3 picture becomes 3 x 4, and output (0, 0) takes sx
            // = 0, sy = 2: the bottom left corner moves to the top left, a quarter turn clockwise.
            switch (orientation) {
                case 2: sx = w - 1 - ox; break;
                case 3: sx = w - 1 - ox, sy = h - 1 - oy; break;
                case 4: sy = h - 1 - oy; break;
                case 5: sx = oy, sy = ox; break;
                case 6: sx = oy, sy = h - 1 - ox; break;
                case 7: sx = w - 1 - oy, sy = h - 1 - ox; break;
                case 8: sx = w - 1 - oy, sy = ox; break;
                default: break;
            }
            std::memcpy(out.rgb.data() + static_cast<std::size_t>(oy) * out.stride + static_cast<std::size_t>(ox) * 3,
                        in.rgb.data() + static_cast<std::size_t>(sy) * in.stride + static_cast<std::size_t>(sx) * 3, 3);
        }
    }
    return out;
}

// The format is told by content, not by the file's name. A file claimed by the HEIF, TIFF or WebP
// test is left to that decoder alone; only JPEG has a fallback.
std::expected<Pixels, std::string> decode(std::string_view data) {
    if (is_heif(data)) return decode_heif(data);  // libheif turns the picture as the file says
    if (is_tiff(data)) return decode_tiff(data);  // libtiff does
    if (is_webp(data)) return decode_webp(data);
    std::expected<Pixels, std::string> pixels = std::unexpected(std::string());
    // An empty result from decode_jpeg is not final: the same bytes go to decode_other, and its
    // error is the one reported.
    if (auto jpeg = is_jpeg(data) ? decode_jpeg(data) : std::nullopt) pixels = std::move(*jpeg);
    else pixels = decode_other(data);
    if (!pixels) return pixels;
    // Neither of these two decoders applies the Exif orientation. For data that is not a JPEG,
    // jpeg_orientation gives 1 and the picture passes through unchanged.
    return oriented(std::move(*pixels), jpeg_orientation(data));
}

// The picture at most `picture_max_side` on its longer side.
Pixels fitted(Pixels in) {
    const int longer = std::max(in.width, in.height);
    if (longer <= static_cast<int>(picture_max_side)) return in;
    const double scale = double(picture_max_side) / longer;
    Pixels out;
    // Both sides use one scale to keep the proportions. The minimum of 1 matters for thin strips:
    // a height of 1 at a scale below one half would round to 0.
    out.width = std::max(1, static_cast<int>(std::lround(in.width * scale)));
    out.height = std::max(1, static_cast<int>(std::lround(in.height * scale)));
    out.stride = out.width * 3;
    out.rgb.resize(static_cast<std::size_t>(out.stride) * static_cast<std::size_t>(out.height));
    stbir_resize_uint8(in.rgb.data(), in.width, in.height, in.stride, out.rgb.data(), out.width, out.height,
                       out.stride, 3);
    return out;
}

std::expected<std::string, std::string> encode_jpeg(const Pixels& pixels) {
    std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitCompress(), tjDestroy);
    if (!tj) return std::unexpected("could not be encoded");
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer, TurboJPEG allocates the output itself and sets buffer and size.
    // TJSAMP_420 stores colour at half resolution in both directions.
    int rc = tjCompress2(tj.get(), pixels.rgb.data(), pixels.width, pixels.stride, pixels.height, TJPF_RGB, &buffer,
                         &size, TJSAMP_420, picture_quality, 0);
    // Takes ownership before rc is examined, so a buffer is freed on failure too. The returned
    // string is a copy made before the release.
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(buffer, tjFree);
    if (rc != 0 || !buffer) return std::unexpected("could not be encoded");
    return std::string(reinterpret_cast<const char*>(buffer), size);
}

std::expected<void, std::error_code> write_new(const std::filesystem::path& out, std::string_view bytes) {
    // O_EXCL makes an existing file an error, and that return comes before the unlink below, so a
    // file that was already there is neither overwritten nor removed. Mode 0600 limits the new one
    // to its owner.
    fd::Fd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::error_code ec = fd::write_all(file.get(), bytes);
    // The close happens even after a failed write, but its error counts only when the write
    // succeeded, so the first cause is reported.
    if (const auto closed = file.close(); !ec) ec = closed;
    if (ec) {
        ::unlink(out.c_str());
        return std::unexpected(ec);
    }
    return {};
}

}  // namespace

// `out` must not exist yet. It is created only after decoding and encoding have succeeded, so a
// picture that cannot be converted leaves nothing behind.
std::expected<void, PictureError> convert_picture(const std::filesystem::path& source, const std::filesystem::path& out) {
    auto data = files::read_file(source, max_file_bytes);
    if (!data) return std::unexpected(PictureError{data.error().message()});
    if (data->size() > INT32_MAX) return fail(source, "is too large to convert");
    auto pixels = decode(*data);
    if (!pixels) return fail(source, pixels.error());
    // Fitting comes after turning; a quarter turn swaps the sides but keeps the longer one, so the
    // limit holds either way.
    auto jpeg = encode_jpeg(fitted(std::move(*pixels)));
    if (!jpeg) return fail(source, jpeg.error());
    if (auto written = write_new(out, *jpeg); !written) {
        return std::unexpected(PictureError{fmt::format("{}: {}", out.string(), written.error().message())});
    }
    return {};
}

// Gives the size as stored: the Exif orientation is not applied, so a photo shown upright may
// report its sides swapped. No pixels are decoded and max_pixels is not applied; empty or
// unreadable data gives none.
std::optional<PixelSize> jpeg_size(std::string_view data) {
    if (data.empty() || data.size() > ULONG_MAX) return std::nullopt;
    std::unique_ptr<void, decltype(&tjDestroy)> tj(tjInitDecompress(), tjDestroy);
    if (!tj) return std::nullopt;
    int w = 0;
    int h = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(tj.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), &w, &h,
                            &subsampling, &colorspace) != 0 ||
        w <= 0 || h <= 0) {
        return std::nullopt;
    }
    return PixelSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace tk_core::platform
