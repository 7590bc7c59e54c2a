/*
 * Checks the conversion of pictures to JPEG files of at most 640 pixels on the longest side.
 * Helpers first make small fixtures in memory or in a temporary folder, using the real encoders
 * for PNG, JPEG, TIFF, WebP and HEIC. The tests then write a fixture to disk, run
 * `convert_picture` on it, and decode the output to check its size, colours, orientation and file
 * permissions. Refused inputs must give an error and leave the output path as it was.
 */
#include "platform/picture.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace tk_core::platform {
namespace {

// w × h RGBA pixels: red, with the top-left 16 × 16 pixels fully transparent.
std::vector<unsigned char> red_rgba(int w, int h) {
    // The buffer starts out as zeros, so green and blue need no assignment. The transparent corner
    // still has red 220 beneath its zero alpha: a converter that merely dropped the alpha would
    // show red there, not white.
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned char* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            p[0] = 220;
            p[3] = x < 16 && y < 16 ? 0 : 255;
        }
    }
    return px;
}

// The write callback for stb: `context` is the string to fill. It appends because the encoder may
// hand over its output in several pieces.
void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string png(int w, int h) {
    std::string out;
    auto px = red_rgba(w, h);
    stbi_write_png_to_func(append, &out, w, h, 4, px.data(), w * 4);
    return out;
}

// JPEG has no alpha and stb ignores that channel, so the corner that is transparent in the other
// fixtures is plain red here.
std::string jpeg(int w, int h) {
    std::string out;
    auto px = red_rgba(w, h);
    stbi_write_jpg_to_func(append, &out, w, h, 4, px.data(), 90);
    return out;
}

// A baseline TIFF file of w × h RGB pixels, one strip.
std::string tiff(int w, int h) {
    // The file is written to disk and read back, as `TIFFOpen` works on a path.
    tk_test::TempDir dir;
    const auto path = dir / "fixture.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // With as many rows per strip as the picture has, the whole picture is one strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3);
    // Every row is the same, so one buffer with green set to 180 is filled once and written h
    // times.
    for (int x = 0; x < w; ++x) row[static_cast<std::size_t>(x) * 3 + 1] = 180;
    for (int y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y), 0);
    // Closing writes out the directory and what is still buffered, so it has to come before the
    // file is read.
    TIFFClose(t);
    return tk_test::read_text(path);
}

// A lossless WebP file of `red_rgba` pixels.
std::string webp(int w, int h) {
    auto px = red_rgba(w, h);
    std::uint8_t* out = nullptr;
    // The encoder allocates the output itself. It is copied into the string and then given back
    // with `WebPFree`, the release function that belongs to it.
    std::size_t size = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out);
    std::string data(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    return data;
}

// The write callback for libheif, with the target string as `userdata`. The Ok code tells the
// library that the data was taken; another code would make the write fail.
heif_error write_to_string(heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

// An HEVC-coded HEIF file, as a phone's camera writes them; empty when no encoder is at hand.
std::string encode_heic(int w, int h) {
    heif_init(nullptr);
    std::string out;
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    // Each step runs only if the one before it succeeded, so a missing encoder skips straight to
    // the cleanup and the string stays empty.
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok &&
        heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code == heif_error_Ok &&
        heif_image_add_plane(image, heif_channel_interleaved, w, h, 8).code == heif_error_Ok) {
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // Rows are `stride` bytes apart, which may be more than w * 3 because the library
                // can pad them.
                std::uint8_t* p = plane + y * stride + x * 3;
                p[0] = 30, p[1] = 200, p[2] = 40;
            }
        }
        heif_writer writer{1, write_to_string};
        if (heif_context_encode_image(ctx, image, encoder, nullptr, nullptr).code != heif_error_Ok ||
            heif_context_write(ctx, &writer, &out).code != heif_error_Ok) {
            // A failed write may already have appended something; clearing it keeps the promise
            // that the result is either whole or empty.
            out.clear();
        }
    }
    // The image and the encoder may not have been created, while the context is always released,
    // and last, as the others were used with it.
    if (image) heif_image_release(image);
    if (encoder) heif_encoder_release(encoder);
    heif_context_free(ctx);
    return out;
}

// The HEVC encoder keeps memory it never frees; it runs in a child process so that the leak checker of a
// sanitizer build judges only our own code.
std::string heic(int w, int h) {
    tk_test::TempDir dir;
    const auto path = dir / "fixture.heic";
    // The child's memory is not seen by the parent, so the picture comes back through a file and
    // success through the exit code.
    pid_t child = ::fork();
    if (child == 0) {
        std::string data = encode_heic(w, h);
        FILE* f = std::fopen(path.c_str(), "wb");
        // `_exit` does not flush open streams, so the result of `fclose` counts too: that is when
        // the last bytes reach the file.
        bool ok = f && std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fclose(f) == 0;
        ::_exit(ok && !data.empty() ? 0 : 1);
    }
    int status = 0;
    // A failed fork is tested first, since `waitpid` with -1 would wait for any child. Whatever
    // goes wrong, the caller sees an empty string.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return tk_test::read_text(path);
}

// Both sides shrink by the same factor: 1300 x 650 becomes 640 x 320, and 300 x 1000 becomes 192 x
// 640, as 300 * 640 / 1000 is 192. A picture already within the limit keeps its size.
TEST(Picture, ConvertsToAThreeComponentJpegWithinTheLongestSide) {
    struct Case {
        const char* name;
        std::string data;
        PixelSize expected;
    };
    const std::string heic_data = heic(800, 600);
    const Case cases[] = {
        {"PNG wider than the limit", png(1300, 650), {640, 320}},
        {"JPEG taller than the limit", jpeg(300, 1000), {192, 640}},
        {"small JPEG is not enlarged", jpeg(100, 50), {100, 50}},
        {"HEIC photo", heic_data, {640, 480}},
        {"TIFF", tiff(800, 600), {640, 480}},
        {"WebP", webp(1300, 650), {640, 320}},
    };
    tk_test::TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty fixture fails the test without ending it, so the remaining formats are still
        // tried.
        if (c.data.empty()) {
            ADD_FAILURE() << "no HEVC encoder for the fixture";
            continue;
        }
        auto source = dir.write("in" + std::to_string(n), c.data);
        // The number goes up only here, after the input name was made, so the input and output of
        // a case share it.
        auto out = dir / ("out" + std::to_string(n++) + ".jpg");
        auto converted = convert_picture(source, out);
        ASSERT_TRUE(converted) << converted.error().message();
        std::string bytes = tk_test::read_text(out);
        EXPECT_EQ(jpeg_size(bytes), c.expected);
        int w = 0, h = 0, comp = 0;
        ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h, &comp));
        EXPECT_EQ(comp, 3);
        struct stat st{};
        // The converted picture must be readable and writable by its owner alone.
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Both formats carry real transparency. At 64 x 64 the picture is below the limit and not scaled,
// so pixel positions in the output match those of the fixture.
TEST(Picture, TransparentPixelsBecomeWhite) {
    const std::pair<const char*, std::string> cases[] = {{"PNG", png(64, 64)}, {"WebP", webp(64, 64)}};
    tk_test::TempDir dir;
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        auto out = dir / (std::string(name) + ".jpg");
        ASSERT_TRUE(convert_picture(dir.write(name, data), out));
        std::string bytes = tk_test::read_text(out);
        int w = 0, h = 0, comp = 0;
        stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h, &comp, 3);
        ASSERT_NE(px, nullptr);
        EXPECT_GT(px[0] + px[1] + px[2], 3 * 240);  // top-left: white, give or take the JPEG's blur
        // Pixel (32, 32) lies well away from the 16 x 16 corner, so the blur at its edge does not
        // reach it. It must still be red, which shows that only the transparent part turned white.
        const stbi_uc* mid = px + (32 * 64 + 32) * 3;
        EXPECT_GT(mid[0], 180);
        EXPECT_LT(mid[1], 60);
        stbi_image_free(px);
    }
}

// A w × h JPEG in four colours, red | green over blue | white, whose Exif data gives `orientation`.
std::string quartered_jpeg(int orientation, int w = 64, int h = 32) {
    const unsigned char colours[4][3] = {{220, 0, 0}, {0, 200, 0}, {0, 0, 220}, {255, 255, 255}};
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    // The colour index is 2 for the lower half plus 1 for the right half: a pixel at the bottom
    // left gives 2, blue.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            std::memcpy(&px[(static_cast<std::size_t>(y) * w + x) * 3], colours[(y >= h / 2) * 2 + (x >= w / 2)], 3);
    }
    std::string plain;
    stbi_write_jpg_to_func(append, &plain, w, h, 3, px.data(), 95);
    // APP1: "Exif", a big-endian TIFF header, one directory entry: orientation, a short, one value.
    const char exif[] = {'\xFF', '\xE1', 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                         0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<char>(orientation), 0, 0, 0, 0, 0, 0};
    // The segment goes directly behind the two-byte start marker, ahead of what stb wrote. Its
    // length field of 34 counts itself and the content but not the two marker bytes, so the array
    // has 36.
    return plain.substr(0, 2) + std::string(exif, sizeof exif) + plain.substr(2);
}

// Orientations 5 to 8 swap the sides, so 64 x 32 comes out as 32 x 64. For 6 the stored picture is
// turned a quarter clockwise: the blue bottom-left corner moves to the top left and red to the top
// right, which reads "brwg". The 4032 x 3024 case becomes 3024 x 4032 and then 480 x 640.
TEST(Picture, JpegIsTurnedUprightAsItsExifOrientationSays) {
    // The corners as shown: top-left, top-right, bottom-left, bottom-right (r, g, b, w). A photo
    // larger than the limit is decoded at a reduced scale and must come out the same.
    struct Case {
        int orientation;
        const char* corners;
        int w, h;
        PixelSize expected;
    };
    const Case cases[] = {{1, "rgbw", 64, 32, {64, 32}},       {2, "grwb", 64, 32, {64, 32}},
                          {3, "wbgr", 64, 32, {64, 32}},       {4, "bwrg", 64, 32, {64, 32}},
                          {5, "rbgw", 64, 32, {32, 64}},       {6, "brwg", 64, 32, {32, 64}},
                          {7, "wgbr", 64, 32, {32, 64}},       {8, "gwrb", 64, 32, {32, 64}},
                          {1, "rgbw", 2600, 1300, {640, 320}}, {6, "brwg", 4032, 3024, {480, 640}}};
    tk_test::TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.orientation << " " << c.w << "x" << c.h);
        auto out = dir / ("out" + std::to_string(n) + ".jpg");
        ASSERT_TRUE(convert_picture(dir.write("in" + std::to_string(n++), quartered_jpeg(c.orientation, c.w, c.h)), out));
        std::string bytes = tk_test::read_text(out);
        ASSERT_EQ(jpeg_size(bytes), c.expected);
        int w = 0, h = 0, comp = 0;
        stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()), &w, &h, &comp, 3);
        ASSERT_NE(px, nullptr);
        std::string seen;
        // The samples are taken in the middle of each quarter, where the blur along the colour
        // borders does not reach.
        for (auto [fx, fy] : {std::pair{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}) {
            const stbi_uc* p = px + (int(fy * h) * w + int(fx * w)) * 3;
            // White is tested first because it would also pass the test for red. A colour that
            // fits none gives '?', which matches no expected string.
            seen += p[0] > 200 && p[1] > 200 ? 'w' : p[0] > 150 ? 'r' : p[1] > 150 ? 'g' : p[2] > 150 ? 'b' : '?';
        }
        stbi_image_free(px);
        EXPECT_EQ(seen, c.corners);
    }
}

// Covers sources that are no readable picture or not a regular file, and output paths that are
// already taken. An existing output is never overwritten.
TEST(Picture, RefusesWhatItCannotSafelyConvertAndLeavesNothing) {
    tk_test::TempDir dir;
    auto good = dir.write("good.png", png(10, 10));
    std::filesystem::create_symlink(good, dir / "link.png");
    dir.write("taken.jpg", "keep");
    // The target of this link does not exist. A converter that followed the link would create
    // elsewhere.jpg, which is looked for at the end.
    std::filesystem::create_symlink(dir / "elsewhere.jpg", dir / "linked-out.jpg");
    struct Case {
        const char* name;
        std::filesystem::path source;
        std::filesystem::path out;
        bool out_exists_before;
    };
    const Case cases[] = {
        {"not a picture", dir.write("text.png", "hello, not a picture"), dir / "o1.jpg", false},
        {"empty file", dir.write("empty.heic", ""), dir / "o2.jpg", false},
        {"truncated PNG", dir.write("cut.png", png(10, 10).substr(0, 40)), dir / "o3.jpg", false},
        {"source is a link", dir / "link.png", dir / "o4.jpg", false},
        {"source is a folder", dir.path(), dir / "o5.jpg", false},
        {"missing source", dir / "nothing.png", dir / "o6.jpg", false},
        {"output already there", good, dir / "taken.jpg", true},
        {"output is a link", good, dir / "linked-out.jpg", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto converted = convert_picture(c.source, c.out);
        ASSERT_FALSE(converted);
        EXPECT_FALSE(converted.error().message().empty());
        // `symlink_status` looks at the link itself and not at its target, so the dangling link
        // counts as present. For the other failures nothing may be left at the output path, not
        // even a partial file.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(c.out)), c.out_exists_before);
    }
    EXPECT_EQ(tk_test::read_text(dir / "taken.jpg"), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.jpg"));
}

// The size is found in the encoded bytes. The first two bytes alone are just the start marker, so
// there is no size yet, and a PNG or empty data gives none either.
TEST(Picture, JpegSizeComesFromTheHeader) {
    EXPECT_EQ(jpeg_size(jpeg(37, 21)), (PixelSize{37, 21}));
    EXPECT_EQ(jpeg_size(jpeg(37, 21).substr(0, 2)), std::nullopt);
    EXPECT_EQ(jpeg_size(png(5, 5)), std::nullopt);
    EXPECT_EQ(jpeg_size(""), std::nullopt);
}

}  // namespace
}  // namespace tk_core::platform
