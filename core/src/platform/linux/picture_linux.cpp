#include "platform/picture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libheif/heif.h>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "common/fd.hpp"
#include "common/files.hpp"

namespace tk_core::platform {

namespace {

constexpr std::uint64_t max_file_bytes = std::uint64_t{256} << 20;
constexpr std::uint64_t max_pixels = 100'000'000;

// Pixels, three bytes (RGB) each, rows `stride` bytes apart.
struct Pixels {
    std::vector<unsigned char> rgb;
    int width = 0;
    int height = 0;
    int stride = 0;
};

std::unexpected<PictureError> fail(const std::filesystem::path& source, std::string_view what) {
    return std::unexpected(PictureError{fmt::format("The picture {} {}.", source.string(), what)});
}

bool too_many_pixels(long long width, long long height) {
    return width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_pixels;
}

bool is_heif(std::string_view data) {
    auto kind = heif_check_filetype(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<int>(std::min<std::size_t>(data.size(), 64)));
    return kind == heif_filetype_yes_supported || kind == heif_filetype_maybe;
}

std::expected<Pixels, std::string> decode_heif(std::string_view data) {
    static const bool ready = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)ready;
    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
    if (!ctx) return std::unexpected("could not be decoded");
    if (heif_context_read_from_memory_without_copy(ctx.get(), data.data(), data.size(), nullptr).code != heif_error_Ok) {
        return std::unexpected("could not be decoded");
    }
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok) {
        return std::unexpected("could not be decoded");
    }
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw_handle, heif_image_handle_release);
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
    if (!plane || too_many_pixels(out.width, out.height) || stride < out.width * 3) {
        return std::unexpected("could not be decoded");
    }
    out.stride = out.width * 3;
    out.rgb.resize(static_cast<std::size_t>(out.stride) * static_cast<std::size_t>(out.height));
    for (int row = 0; row < out.height; ++row) {
        std::memcpy(out.rgb.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(out.stride),
                    plane + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride),
                    static_cast<std::size_t>(out.stride));
    }
    return out;
}

// The common formats; transparent pixels are laid on white, as JPEG has no transparency.
std::expected<Pixels, std::string> decode_other(std::string_view data) {
    auto bytes = reinterpret_cast<const stbi_uc*>(data.data());
    const int size = static_cast<int>(data.size());
    int w = 0;
    int h = 0;
    int comp = 0;
    if (!stbi_info_from_memory(bytes, size, &w, &h, &comp)) return std::unexpected("could not be decoded");
    if (too_many_pixels(w, h)) return std::unexpected("has too many pixels to convert");
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> rgba(stbi_load_from_memory(bytes, size, &w, &h, &comp, 4),
                                                              stbi_image_free);
    if (!rgba) return std::unexpected("could not be decoded");
    Pixels out;
    out.width = w;
    out.height = h;
    out.stride = w * 3;
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    out.rgb.resize(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        const stbi_uc* p = rgba.get() + i * 4;
        const unsigned a = p[3];
        for (int c = 0; c < 3; ++c) out.rgb[i * 3 + c] = static_cast<unsigned char>((p[c] * a + 255 * (255 - a) + 127) / 255);
    }
    return out;
}

// The picture at most `picture_max_side` on its longer side.
Pixels fitted(Pixels in) {
    const int longer = std::max(in.width, in.height);
    if (longer <= static_cast<int>(picture_max_side)) return in;
    const double scale = double(picture_max_side) / longer;
    Pixels out;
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
    int rc = tjCompress2(tj.get(), pixels.rgb.data(), pixels.width, pixels.stride, pixels.height, TJPF_RGB, &buffer,
                         &size, TJSAMP_420, picture_quality, 0);
    std::unique_ptr<unsigned char, decltype(&tjFree)> owned(buffer, tjFree);
    if (rc != 0 || !buffer) return std::unexpected("could not be encoded");
    return std::string(reinterpret_cast<const char*>(buffer), size);
}

std::expected<void, std::error_code> write_new(const std::filesystem::path& out, std::string_view bytes) {
    fd::Fd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::error_code ec = fd::write_all(file.get(), bytes);
    if (const auto closed = file.close(); !ec) ec = closed;
    if (ec) {
        ::unlink(out.c_str());
        return std::unexpected(ec);
    }
    return {};
}

}  // namespace

std::expected<void, PictureError> convert_picture(const std::filesystem::path& source, const std::filesystem::path& out) {
    auto data = files::read_file(source, max_file_bytes);
    if (!data) return std::unexpected(PictureError{data.error().message()});
    if (data->size() > INT32_MAX) return fail(source, "is too large to convert");
    auto pixels = is_heif(*data) ? decode_heif(*data) : decode_other(*data);
    if (!pixels) return fail(source, pixels.error());
    auto jpeg = encode_jpeg(fitted(std::move(*pixels)));
    if (!jpeg) return fail(source, jpeg.error());
    if (auto written = write_new(out, *jpeg); !written) {
        return std::unexpected(PictureError{fmt::format("{}: {}", out.string(), written.error().message())});
    }
    return {};
}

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
