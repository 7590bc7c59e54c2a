/*
 * Keeps the bytes of all export fonts in one table that is built on first use and lives until the
 * process ends, and parses its entries into HarfBuzz objects for each export. Font::load reads an
 * entry without copying it, so every face depends on the table staying in place. A font that
 * cannot be read or parsed leaves an empty slot instead of shifting the others, which keeps each
 * FontId equal to its position in both the table and the FontList. font_or_body then covers empty
 * slots with the body font.
 */
#include "exporting/pdf/fonts.hpp"

#include <fcntl.h>
#include <hb-ot.h>
#include <hb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <stdexcept>

#include "common/files.hpp"
#include "exporting/pdf/body_font.hpp"
#include "platform/fonts.hpp"

namespace tk_core::exporting::pdf {

namespace fs = std::filesystem;

namespace {

constexpr hb_tag_t wght = HB_TAG('w', 'g', 'h', 't');
// Larger than any real font file; the CJK fallback is 4 MB, the emoji font 11 MB.
constexpr std::uint64_t max_font_bytes = std::uint64_t{64} << 20;

// A system font file, whole. Links are followed (font packages install them), but only a regular file
// of bounded size is read.
std::optional<std::string> read_system_font(const fs::path& path) {
    // An empty file is treated like an unreadable one, so a table entry that is not missing has at
    // least one byte.
    auto data = files::read_file(path, max_font_bytes, files::Links::follow);
    if (!data || data->empty()) return std::nullopt;
    return std::move(*data);
}

struct BlobFree {
    void operator()(hb_blob_t* b) const { hb_blob_destroy(b); }
};
using Blob = std::unique_ptr<hb_blob_t, BlobFree>;

// HarfBuzz refers to the bytes and takes no copy, so the data must outlive the blob and every face
// made from it.
Blob blob_of(std::string_view data) {
    return Blob(hb_blob_create(data.data(), static_cast<unsigned>(data.size()), HB_MEMORY_MODE_READONLY, nullptr,
                               nullptr));
}

// A name that may stand in a PDF name object and a font's name: letters, digits and hyphens.
std::string name_safe(std::string_view s) {
    std::string out;
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127. "My Font_2-Bold" becomes "MyFont2-Bold".
    for (char c : s) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-') out += c;
    }
    return out;
}

// The PostScript name the file gives itself, or its file name.
std::string font_name(std::string_view data, const fs::path& path) {
    Blob blob = blob_of(data);
    hb_face_t* face = hb_face_create(blob.get(), 0);
    // The buffer starts zeroed, so a font without this name yields an empty string and the file
    // name is used. A name longer than 127 bytes is cut to fit.
    char buf[128] = {};
    unsigned size = sizeof buf;
    hb_ot_name_get_utf8(face, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &size, buf);
    hb_face_destroy(face);
    std::string name = name_safe(buf);
    return name.empty() ? name_safe(path.stem().string()) : name;
}

struct Table {
    std::deque<std::string> storage;  // the system font files; a deque never moves them
    std::vector<FontFile> files;
};

FontFile system_entry(Table& table, const fs::path& path) {
    auto data = read_system_font(path);
    if (!data) return {};
    table.storage.push_back(std::move(*data));
    // The view is taken from the stored string, after the move, because that is the copy that
    // stays. A view of the local string would dangle once this function returns.
    std::string_view bytes = table.storage.back();
    return FontFile{FontFile::Kind::fixed, 0, bytes, 0, font_name(bytes, path)};
}

// The order of the push_back calls defines the FontIds, so an entry may not be skipped or moved.
// The first two share the same bytes and differ only in weight and name.
Table build_table() {
    Table t;
    std::string_view own = body_font_data();
    t.files.push_back({FontFile::Kind::variable, 400.0f, own, 0, "IBMPlexSans"});
    t.files.push_back({FontFile::Kind::variable, 620.0f, own, 0, "IBMPlexSans-SemiBold"});
    std::vector<fs::path> fallbacks = platform::fallback_font_paths();
    // Without any fallback an empty entry still takes slot 2, so that the emoji font lands in slot
    // 3.
    t.files.push_back(fallbacks.empty() ? FontFile{} : system_entry(t, fallbacks.front()));
    t.files.push_back(system_entry(t, platform::emoji_font_path()));
    // Starts at 1 because the first fallback already has slot 2: of three fallbacks, the first is
    // 2, the second 4 and the third 5.
    for (std::size_t i = 1; i < fallbacks.size(); ++i) t.files.push_back(system_entry(t, fallbacks[i]));
    return t;
}

const Table& table() {
    static const Table t = build_table();  // the compiler guards the first call
    return t;
}

}  // namespace

const std::vector<FontFile>& font_files() { return table().files; }

// Built from the table's size alone, so it also lists slots whose font is missing; a table of six
// entries gives 2, 4, 5. Callers have to check the slot itself.
const std::vector<FontId>& fallback_ids() {
    static const std::vector<FontId> ids = [] {
        std::vector<FontId> v{fallback_font};
        for (std::size_t i = emoji_font + 1; i < font_files().size(); ++i) v.push_back(static_cast<FontId>(i));
        return v;
    }();
    return ids;
}

void Font::FaceFree::operator()(hb_face_t* f) const { hb_face_destroy(f); }
void Font::FontFree::operator()(hb_font_t* f) const { hb_font_destroy(f); }

std::optional<Font> Font::load(FontId id) {
    const FontFile& entry = font_files().at(id);
    if (entry.kind == FontFile::Kind::missing) return std::nullopt;
    Blob blob = blob_of(entry.data);
    // Atomic, so that loads on several threads still get different numbers. Counting starts at 1,
    // which leaves 0 for a Font that was never loaded; a load that fails further down merely
    // leaves a gap.
    static std::atomic<std::uint64_t> loaded{0};
    Font f;
    f.id_ = id;
    f.serial_ = ++loaded;
    // The face takes its own reference to the blob, so the local one may be released when this
    // function returns.
    f.face_.reset(hb_face_create(blob.get(), entry.face_index));
    f.glyph_count_ = hb_face_get_glyph_count(f.face_.get());
    unsigned upem = hb_face_get_upem(f.face_.get());
    // HarfBuzz gives an empty face for data it cannot read.
    if (f.glyph_count_ == 0 || upem == 0) return std::nullopt;
    f.font_.reset(hb_font_create(f.face_.get()));
    if (entry.kind == FontFile::Kind::variable) {
        // The weight is set on the font object only. The face still has its free axes, which is
        // why subsetting has to pin them again.
        hb_variation_t v{wght, entry.weight};
        hb_font_set_variations(f.font_.get(), &v, 1);
    }
    f.units_per_em_ = static_cast<float>(upem);
    // Bit c % 64 of word c / 64 records whether the font maps c: 'A' is 65, so it is bit 1 of word
    // 1. The function has() answers from these bits for code points below 128 and asks HarfBuzz
    // for the rest.
    for (char32_t c = 0; c < 128; ++c) {
        hb_codepoint_t g = 0;
        if (hb_font_get_nominal_glyph(f.font_.get(), c, &g)) f.ascii_[c / 64] |= std::uint64_t{1} << (c % 64);
    }
    return f;
}

const FontFile& Font::file() const { return font_files().at(id_); }

bool Font::has(char32_t code_point) const {
    if (code_point < 128) return ((ascii_[code_point / 64] >> (code_point % 64)) & 1) != 0;
    hb_codepoint_t g = 0;
    return hb_font_get_nominal_glyph(font_.get(), code_point, &g) != 0;
}

float Font::advance(std::uint16_t gid) const {
    if (gid >= glyph_count_) return 0;
    // The font keeps HarfBuzz's default scale, which equals the units per em, so the result is
    // already in font units.
    return static_cast<float>(hb_font_get_glyph_h_advance(font_.get(), gid));
}

FontMetrics Font::metrics() const {
    FontMetrics m;
    hb_blob_t* head = hb_face_reference_table(face_.get(), HB_TAG('h', 'e', 'a', 'd'));
    unsigned len = 0;
    const char* d = hb_blob_get_data(head, &len);
    // The four box values are big-endian 16-bit numbers at bytes 36 to 43, so 44 bytes are needed;
    // a shorter table leaves the box at zero. The signed cast restores negative values: bytes FF
    // 38 are 65336 unsigned and -200 signed.
    if (len >= 44) {
        auto i16 = [d](unsigned at) {
            return static_cast<float>(static_cast<std::int16_t>((static_cast<unsigned char>(d[at]) << 8) |
                                                                static_cast<unsigned char>(d[at + 1])));
        };
        m.bbox = {i16(36), i16(38), i16(40), i16(42)};
    }
    hb_blob_destroy(head);
    hb_font_extents_t ext{};
    hb_font_get_h_extents(font_.get(), &ext);
    m.ascender = static_cast<float>(ext.ascender);
    m.descender = static_cast<float>(ext.descender);
    hb_position_t cap = 0;
    // A stored height of 0 counts as absent, so cap_height stays empty instead of giving callers a
    // zero to work with.
    if (hb_ot_metrics_get_position(font_.get(), HB_OT_METRICS_TAG_CAP_HEIGHT, &cap) && cap != 0) {
        m.cap_height = static_cast<float>(cap);
    }
    return m;
}

std::optional<std::string> Font::color_bitmap(std::uint16_t gid, unsigned pixels_per_em) const {
    // A sub-font carries the size, so the shared font keeps its own.
    hb_font_t* sized = hb_font_create_sub_font(font_.get());
    hb_font_set_ppem(sized, pixels_per_em, pixels_per_em);
    hb_blob_t* png = hb_ot_color_glyph_reference_png(sized, gid);
    unsigned len = 0;
    const char* d = hb_blob_get_data(png, &len);
    std::optional<std::string> out;
    // A glyph without a bitmap gives a blob of length 0, so the length decides. The bytes are
    // copied before the blob is released.
    if (len > 0) out.emplace(d, len);
    hb_blob_destroy(png);
    hb_font_destroy(sized);
    return out;
}

FontList load_fonts() {
    FontList list;
    // Failed loads are pushed as empty slots, since the index in the list has to equal the FontId.
    for (std::size_t i = 0; i < font_files().size(); ++i) list.push_back(Font::load(static_cast<FontId>(i)));
    return list;
}

// The result refers into the list, which must outlive it. With slot 3 empty, id 3 gives the body
// font; only when slot 0 is needed and absent is there nothing to return, and that throws.
const Font& font_or_body(const FontList& fonts, FontId id) {
    if (id < fonts.size() && fonts[id]) return *fonts[id];
    if (fonts.empty() || !fonts[body_font]) throw std::logic_error("the body font is not loaded");
    return *fonts[body_font];
}

}  // namespace tk_core::exporting::pdf
