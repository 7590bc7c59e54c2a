/*
 * Turns a finished layout into the bytes of a PDF. collect() first walks every page for the
 * glyphs, emoji and pictures in use; render() then writes these as objects, and the pages after
 * them, because page_content() needs the object numbers and new glyph ids settled by then. Objects
 * 1 to 3 are kept for the catalog, the page tree and the document information, which are written
 * last, and a running counter numbers the rest. An emoji or picture that cannot be embedded is
 * left out, while a font that cannot be subset ends the render with an error.
 */
#include "exporting/pdf/render.hpp"

#include <stb_image.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/deflate.hpp"
#include "exporting/pdf/font_subset.hpp"
#include "exporting/pdf/object_writer.hpp"

namespace tk_core::exporting::pdf {

namespace {

constexpr std::int32_t catalog_object = 1;
constexpr std::int32_t page_tree_object = 2;
constexpr std::int32_t info_object = 3;
constexpr unsigned emoji_pixels_per_em = 96;
constexpr std::string_view product = "Threadkeep 0.1.0";
// A text-extraction entry may map to at most 512 bytes.
constexpr std::size_t max_mapped_units = 256;

// The glyphs one font draws, each with the text it stands for.
struct UsedGlyphs {
    std::vector<std::int32_t> slot_of;  // by glyph id: index into gids, or -1
    std::vector<std::uint16_t> gids;
    std::vector<std::string> texts;

    void add(const Glyph& g, std::string_view glyph_text) {
        // The table covers all 65536 values of a 16-bit glyph id from the first add on, so the
        // lookup below needs no range check.
        if (slot_of.empty()) slot_of.assign(0x10000, -1);
        std::int32_t& slot = slot_of[g.gid];
        if (slot < 0) {
            // Slots count glyphs by first use: if glyph 40 comes first and glyph 7 second, they
            // get slots 0 and 1, and gids and texts grow together so that one slot number serves
            // both.
            slot = static_cast<std::int32_t>(gids.size());
            gids.push_back(g.gid);
            texts.emplace_back();
        }
        std::string& text = texts[static_cast<std::size_t>(slot)];
        // The first text that is not empty wins; a glyph drawn later for another text keeps the
        // earlier one.
        if (text.empty()) text = glyph_text;
    }
};

struct Collected {
    std::map<FontId, UsedGlyphs> glyphs;
    std::vector<std::uint16_t> emoji;        // sorted, distinct
    // These are views, not copies, so the layout must stay unchanged for as long as this is in
    // use.
    std::vector<std::string_view> pictures;  // first appearance
    std::optional<std::uint16_t> stand_in;   // the body font's glyph that carries the emoji's texts
};

Collected collect(const Layout& layout) {
    Collected c;
    for (const Page& page : layout.pages) {
        for (const Op& op : page) {
            if (const auto* t = std::get_if<Op::Text>(&op.v)) {
                UsedGlyphs& used = c.glyphs[t->run.font];
                t->run.each_glyph([&](const Glyph& g, std::string_view text) { used.add(g, text); });
            } else if (const auto* i = std::get_if<Op::Image>(&op.v)) {
                if (std::find(c.pictures.begin(), c.pictures.end(), i->path) == c.pictures.end()) {
                    c.pictures.push_back(i->path);
                }
            } else if (const auto* e = std::get_if<Op::Emoji>(&op.v)) {
                c.emoji.push_back(e->gid);
                if (!e->text.empty() && !c.stand_in) {
                    const Run space = shape_run(layout.fonts, " ", body_font, TextStyle{});
                    if (space.glyphs.size() == 1) {
                        c.stand_in = space.glyphs.front().gid;
                        c.glyphs[body_font].add(space.glyphs.front(), " ");
                    }
                }
            }
        }
    }
    std::sort(c.emoji.begin(), c.emoji.end());
    // unique() only drops equal neighbours, hence the sort before it: 9, 4, 9 becomes 4, 9, and
    // each emoji is embedded once.
    c.emoji.erase(std::unique(c.emoji.begin(), c.emoji.end()), c.emoji.end());
    return c;
}

// What a page's text operations need of an embedded font.
struct FontEntry {
    std::int32_t object = 0;
    const Font* font = nullptr;
    std::vector<std::int32_t> slot_of;       // by old glyph id, as in UsedGlyphs
    std::vector<std::uint16_t> new_ids;      // by slot
    std::vector<float> font_advances;        // by slot, font units
    std::vector<std::array<char, 6>> hex_ids;  // by slot: the new id as a content-stream string
};

// "TK" and four letters counting the FontId: TKAAAA, TKAAAB ...
std::string subset_tag(FontId id) {
    // PDF wants six capital letters before the plus sign of a subset font's name. The number is
    // written in base 26 from the right: id 27 leaves 1 twice, which gives TKAABB.
    std::string tag = "TKAAAA";
    unsigned v = id;
    for (std::size_t i = tag.size(); i-- > 2 && v > 0; v /= 26) tag[i] = static_cast<char>('A' + v % 26);
    return tag;
}

std::string to_unicode_map(const UsedGlyphs& used, const std::vector<std::uint16_t>& order,
                           const std::vector<std::uint16_t>& new_ids) {
    std::vector<std::pair<std::uint16_t, std::string>> entries;
    for (std::uint16_t slot : order) {
        // Glyph 0 stands for characters the font lacks, not for one text.
        if (used.gids[slot] == 0 || used.texts[slot].empty()) continue;
        std::string hex = utf16_hex(used.texts[slot]);
        // One UTF-16 unit is two bytes and four hex digits, so 256 units make the 512 bytes and
        // 1024 digits.
        if (hex.size() > max_mapped_units * 4) {
            hex.resize(max_mapped_units * 4);
            // Do not end on the high half of a surrogate pair.
            if (hex[hex.size() - 4] == 'D' && hex[hex.size() - 3] >= '8' && hex[hex.size() - 3] <= 'B') hex.resize(hex.size() - 4);
        }
        entries.emplace_back(new_ids[slot], std::move(hex));
    }
    std::string out =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> def\n"
        "/CMapName /Custom def\n/CMapType 2 def\n/WMode 0 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    // A bfchar block may hold at most 100 entries, so 250 entries are written as blocks of 100,
    // 100 and 50.
    for (std::size_t i = 0; i < entries.size(); i += 100) {
        std::size_t n = std::min<std::size_t>(100, entries.size() - i);
        fmt::format_to(std::back_inserter(out), "{} beginbfchar\n", n);
        for (std::size_t k = i; k < i + n; ++k) {
            fmt::format_to(std::back_inserter(out), "<{:04X}> <{}>\n", entries[k].first, entries[k].second);
        }
        out += "endbfchar\n";
    }
    out += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";
    return out;
}

std::expected<FontEntry, RenderError> embed_font(ObjectWriter& w, const FontList& fonts, FontId id,
                                                 const UsedGlyphs& used, std::int32_t n) {
    // The font takes the five objects n to n + 4: the composite font, its descendant with the
    // widths, the descriptor, the font program and the Unicode map. They refer to each other by
    // these offsets, so the caller must move its counter on by five.
    const Font& font = font_or_body(fonts, id);
    const float scale = 1000.0f / font.units_per_em();
    // Slots in ascending glyph order.
    std::vector<std::uint16_t> order(used.gids.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
    // With glyphs 40, 7 and 12 in slots 0, 1 and 2, the order becomes 1, 2, 0 and sorted_gids 7,
    // 12, 40. From here on k counts in glyph order, as the subset's new ids do, and order[k] leads
    // back to the slot.
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return used.gids[a] < used.gids[b]; });
    std::vector<std::uint16_t> sorted_gids;
    for (std::uint16_t s : order) sorted_gids.push_back(used.gids[s]);

    auto subset = subset_font(font, sorted_gids);
    if (!subset) return std::unexpected(RenderError{"font subset failed: " + subset.error().message()});

    FontEntry entry{n, &font, used.slot_of, std::vector<std::uint16_t>(used.gids.size()),
                    std::vector<float>(used.gids.size()), {}};
    static constexpr char digits[] = "0123456789ABCDEF";
    entry.hex_ids.resize(used.gids.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        std::uint16_t new_id = subset->new_ids[k];
        entry.new_ids[order[k]] = new_id;
        entry.font_advances[order[k]] = font.advance(sorted_gids[k]);
        // Made once here because put_text() appends it for every glyph drawn: new id 26 is 001A in
        // hex and is stored as <001A>.
        entry.hex_ids[order[k]] = {'<', digits[new_id >> 12], digits[(new_id >> 8) & 0xF],
                                   digits[(new_id >> 4) & 0xF], digits[new_id & 0xF], '>'};
    }

    const std::string name = subset_tag(id) + "+" + font.file().name;
    w.object(n, fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /{} /Encoding /Identity-H /DescendantFonts [{}] "
                            "/ToUnicode {} >>",
                            name, ref(n + 1), ref(n + 4)));
    // PDF counts widths in thousandths of the text size: an advance of 1024 in a font of 2048
    // units per em is written as 500. put_text() corrects its spacing against these same advances,
    // so the two must stay in step.
    std::string widths = "[";
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0) widths += ' ';
        fmt::format_to(std::back_inserter(widths), "{} [", entry.new_ids[order[k]]);
        put_number(widths, entry.font_advances[order[k]] * scale);
        widths += ']';
    }
    widths += ']';
    w.object(n + 1, fmt::format("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /{} /CIDSystemInfo << /Registry "
                                "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor {} /CIDToGIDMap "
                                "/Identity /W {} >>",
                                name, ref(n + 2), widths));
    FontMetrics m = font.metrics();
    w.object(n + 2,
             fmt::format("<< /Type /FontDescriptor /FontName /{} /Flags 32 /FontBBox [{} {} {} {}] /ItalicAngle 0 "
                         "/Ascent {} /Descent {} /CapHeight {} /StemV 80 /FontFile2 {} >>",
                         name, number(m.bbox[0] * scale), number(m.bbox[1] * scale), number(m.bbox[2] * scale),
                         number(m.bbox[3] * scale), number(m.ascender * scale), number(m.descender * scale),
                         number(m.cap_height.value_or(700.0f) * scale), ref(n + 3)));
    // Length1 is the size of the font program before compression, so it is not the length of the
    // stream's data.
    w.stream(n + 3, fmt::format("/Length1 {} /Filter /FlateDecode", subset->program.size()),
             deflate::compress(subset->program, 6));
    w.stream(n + 4, "", to_unicode_map(used, order, entry.new_ids));
    return entry;
}

struct StbFree {
    void operator()(unsigned char* p) const { stbi_image_free(p); }
};

// The glyph's bitmap as an RGB image with its alpha as a mask; false when there is none.
bool embed_emoji(ObjectWriter& w, const Font& font, std::uint16_t gid, std::int32_t n) {
    std::optional<std::string> png = font.color_bitmap(gid, emoji_pixels_per_em);
    // stb_image takes the length as an int, so a larger bitmap has to be turned down before the
    // cast.
    if (!png || png->size() > static_cast<std::size_t>(INT32_MAX)) return false;
    int width = 0;
    int height = 0;
    int channels = 0;
    // The 4 at the end asks for four bytes a pixel whatever the file holds, and the loop below
    // counts on that; channels only tells what the file had.
    std::unique_ptr<unsigned char, StbFree> pixels(
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png->data()), static_cast<int>(png->size()),
                              &width, &height, &channels, 4));
    if (!pixels || width <= 0 || height <= 0) return false;
    auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::string rgb(count * 3, '\0');
    std::string alpha(count, '\0');
    // A PDF image carries no alpha among its colours, so the pixels are split in two: for pixel 2,
    // bytes 8 to 10 go to rgb 6 to 8 and byte 11 goes to alpha 2. The mask becomes object n + 1,
    // so an emoji takes two numbers.
    for (std::size_t i = 0; i < count; ++i) {
        rgb[3 * i] = static_cast<char>(pixels.get()[4 * i]);
        rgb[3 * i + 1] = static_cast<char>(pixels.get()[4 * i + 1]);
        rgb[3 * i + 2] = static_cast<char>(pixels.get()[4 * i + 2]);
        alpha[i] = static_cast<char>(pixels.get()[4 * i + 3]);
    }
    w.stream(n,
             fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                         "/SMask {} /Filter /FlateDecode",
                         width, height, ref(n + 1)),
             deflate::compress(rgb, 6));
    w.stream(n + 1,
             fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
                         "/BitsPerComponent 8 /Filter /FlateDecode",
                         width, height),
             deflate::compress(alpha, 6));
    return true;
}

void put_numbers(std::string& out, std::initializer_list<float> values) {
    for (float v : values) {
        put_number(out, v);
        out += ' ';
    }
}

struct Objects {
    std::map<FontId, FontEntry> fonts;
    // A direct table for page_content(), which looks a font up for every text operation; null
    // means the font was not embedded.
    std::array<const FontEntry*, 256> font_by_id{};
    std::map<std::uint16_t, std::int32_t> emoji;
    std::map<std::string_view, std::int32_t> pictures;
    std::optional<std::uint16_t> stand_in;
};

// The page's pictures in first-use order.
using PageXObjects = std::vector<std::pair<std::string, std::int32_t>>;

// A name may stand only once in a page's resources, so a picture or emoji drawn several times on a
// page is listed at its first use alone.
void use_xobject(PageXObjects& xobjects, std::string name, std::int32_t object) {
    for (const auto& x : xobjects) {
        if (x.first == name) return;
    }
    xobjects.emplace_back(std::move(name), object);
}

// The opening lines of a text operation up to its position; consecutive runs usually share them.
struct TextPrefix {
    Color color;
    FontId font = 0;
    // The negative start value keeps the first run from matching, as the text is still empty then.
    float size = -1;
    std::string text;

    const std::string& of(const Run& run) {
        if (run.color == color && run.font == font && run.size == size) return text;
        color = run.color;
        font = run.font;
        size = run.size;
        text = "BT\n";
        put_numbers(text, {color.r, color.g, color.b});
        text += "rg\n/F";
        text += std::to_string(font);
        text += ' ';
        put_number(text, size);
        // The matrix is left open after its first four numbers; put_text() adds the position,
        // which differs from run to run, and the closing Tm.
        text += " Tf\n1 0 0 1 ";
        return text;
    }
};

void put_text(std::string& out, const Op::Text& t, const FontEntry& entry, TextPrefix& prefix) {
    const Run& run = t.run;
    out += prefix.of(run);
    put_numbers(out, {t.x, t.y});
    out += "Tm\n[";
    const float per_unit = 1000.0f / entry.font->units_per_em();
    bool first = true;
    for (const Glyph& g : run.glyphs) {
        // This relies on collect() having recorded the glyph under the same font: an id it never
        // saw holds -1, which is no slot.
        auto slot = static_cast<std::size_t>(entry.slot_of[g.gid]);
        if (!first) out += ' ';
        first = false;
        out.append(entry.hex_ids[slot].data(), entry.hex_ids[slot].size());
        // A number in a TJ array moves the next glyph back by thousandths of the text size. In a
        // font of 1000 units per em, a glyph 600 wide that the layout advanced by 580 gives 20,
        // which pulls the next one closer; a layout advance of 630 gives -30 and pushes it away.
        // Differences up to half a thousandth are not written.
        float a = (entry.font_advances[slot] - g.advance) * per_unit;
        if (a > 0.5f || a < -0.5f) {
            out += ' ';
            put_number(out, a);
        }
    }
    out += "] TJ\nET\n";
}

// Opens a marked span that text extraction reads as `text`, whatever its glyphs say.
void open_read_as(std::string& out, std::string_view text) {
    // The span stays open, and the caller has to write the matching EMC.
    out += "/Span << /ActualText ";
    out += text_string(text);
    out += " >> BDC\n";
}

// An emoji picture says nothing to text extraction. An invisible glyph of the body font stretched over
// its box gives extraction a character there, and the marked span around both replaces that character
// with the emoji's own text (`own_span`), or the span of the line it stands in does.
void open_emoji_text(std::string& out, const Op::Emoji& em, const FontEntry& entry, std::uint16_t gid, bool own_span) {
    if (own_span) open_read_as(out, em.text);
    // Text mode 3 paints nothing but still counts as text. The q here and the Q at the end keep
    // this mode and the stretching below from reaching the page's later text.
    out += "q\nBT\n3 Tr\n/F";
    out += std::to_string(body_font);
    out += ' ';
    const float size = em.h / emoji_box;
    put_number(out, size);
    out += " Tf\n";
    const auto slot = static_cast<std::size_t>(entry.slot_of[gid]);
    const float width = entry.font_advances[slot] * size / entry.font->units_per_em();
    if (width > 0) {
        // Tz is a percentage of the normal width: a glyph 3 points wide in a box of 12 gets 400. A
        // glyph without width cannot be stretched, and skipping it avoids a division by zero.
        put_number(out, 100 * em.w / width);
        out += " Tz\n";
    }
    out += "1 0 0 1 ";
    put_numbers(out, {em.x, em.y + emoji_drop * size});
    out += "Tm\n[";
    out.append(entry.hex_ids[slot].data(), entry.hex_ids[slot].size());
    out += "] TJ\nET\nQ\n";
}

// Writes the operations in the layout's order, so that later ones paint over earlier ones, and
// gathers in xobjects the pictures and emoji the page must list as resources. Text whose font has
// no entry, and pictures without an object, are passed over.
std::string page_content(const Page& page, const Objects& objects, PageXObjects& xobjects, std::size_t expected) {
    std::string out;
    out.reserve(expected);
    TextPrefix prefix;
    bool reading_as = false;  // inside a marked span that extraction reads as a stored text
    for (const Op& op : page) {
        if (const auto* t = std::get_if<Op::Text>(&op.v)) {
            if (const FontEntry* e = objects.font_by_id[t->run.font]) put_text(out, *t, *e, prefix);
        } else if (const auto* i = std::get_if<Op::Image>(&op.v)) {
            auto p = objects.pictures.find(i->path);
            if (p == objects.pictures.end()) continue;
            use_xobject(xobjects, fmt::format("I{}", p->second), p->second);
            out += "q\n";
            // PDF draws an image into a square of side 1 at the origin; this matrix scales it to w
            // by h and moves its lower left corner to x, y. After it a thin grey frame is stroked
            // round the same box, between its own q and Q so that its colour and line width end
            // there.
            put_numbers(out, {i->w, 0, 0, i->h, i->x, i->y});
            fmt::format_to(std::back_inserter(out), "cm\n/I{} Do\nQ\nq\n0.8 0.8 0.82 RG\n0.5 w\n", p->second);
            put_numbers(out, {i->x, i->y, i->w, i->h});
            out += "re\nS\nQ\n";
        } else if (const auto* em = std::get_if<Op::Emoji>(&op.v)) {
            const FontEntry* body = objects.font_by_id[body_font];
            // Spans do not nest: inside a line's, its text speaks for the emoji.
            const bool spoken = !em->text.empty() && objects.stand_in && body;
            // The text is written before the bitmap is looked up, so an emoji whose picture could
            // not be embedded can still be extracted and searched.
            if (spoken) open_emoji_text(out, *em, *body, *objects.stand_in, !reading_as);
            if (auto p = objects.emoji.find(em->gid); p != objects.emoji.end()) {
                use_xobject(xobjects, fmt::format("E{}", em->gid), p->second);
                out += "q\n";
                put_numbers(out, {em->w, 0, 0, em->h, em->x, em->y});
                fmt::format_to(std::back_inserter(out), "cm\n/E{} Do\nQ\n", em->gid);
            }
            if (spoken && !reading_as) out += "EMC\n";
        } else if (const auto* r = std::get_if<Op::Rect>(&op.v)) {
            out += "q\n";
            put_numbers(out, {r->color.r, r->color.g, r->color.b});
            out += "rg\n";
            put_numbers(out, {r->x, r->y, r->w, r->h});
            out += "re\nf\nQ\n";
        } else if (const auto* a = std::get_if<Op::ReadAs>(&op.v)) {
            // A start inside an open span is dropped, and so is an end when none is open, so no
            // EMC here comes without its BDC.
            if (reading_as) continue;
            open_read_as(out, a->text);
            reading_as = true;
        } else if (std::holds_alternative<Op::ReadEnd>(op.v) && reading_as) {
            out += "EMC\n";
            reading_as = false;
        }
    }
    // Each operation ends with a newline, and the last one is not needed.
    if (!out.empty()) out.pop_back();
    return out;
}

// pages.hpp declares a function of the same name and parameters; this one is local to this file
// and words only the title in the document information, so a change here does not reach the other.
std::string conversation_label(const std::vector<std::string>& chats) {
    if (chats.empty()) return "No conversation";
    if (chats.size() == 1) return chats.front();
    return fmt::format("{} conversations", chats.size());
}

}  // namespace

std::expected<std::string, RenderError> render(const FontList& fonts, const Layout& layout, const RenderJob& job,
                                               float page_w, float page_h) {
    Collected used = collect(layout);
    ObjectWriter w;
    Objects objects;
    objects.stand_in = used.stand_in;
    std::int32_t next = 4;

    for (const auto& [id, glyphs] : used.glyphs) {
        auto entry = embed_font(w, fonts, id, glyphs, next);
        if (!entry) return std::unexpected(entry.error());
        // The table may keep this address while more fonts are added, because a std::map never
        // moves its elements.
        objects.font_by_id[id] = &objects.fonts.emplace(id, std::move(*entry)).first->second;
        // Two fonts, for example, take objects 4 to 8 and 9 to 13, and the first emoji starts at
        // 14.
        next += 5;
    }
    if (!used.emoji.empty()) {
        const Font& emoji = font_or_body(fonts, emoji_font);
        for (std::uint16_t gid : used.emoji) {
            // embed_emoji() writes nothing before it returns false, so the number stays free for
            // the next glyph.
            if (!embed_emoji(w, emoji, gid, next)) continue;
            objects.emoji.emplace(gid, next);
            next += 2;
        }
    }
    for (std::string_view path : used.pictures) {
        auto p = layout.images.find(std::string(path));
        if (p == layout.images.end()) continue;
        // The JPEG bytes go in as they are, since DCTDecode is the JPEG filter; compressing them
        // again would gain little.
        w.stream(next,
                 fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                             "/BitsPerComponent 8 /Filter /DCTDecode",
                             p->second.width, p->second.height),
                 p->second.jpeg);
        objects.pictures.emplace(path, next);
        next += 1;
    }

    // All pages share this one list of fonts, whether they use each or not, while pictures and
    // emoji are listed page by page.
    std::string font_resources;
    for (const auto& [id, entry] : objects.fonts) {
        fmt::format_to(std::back_inserter(font_resources), "/F{} {} ", id, ref(entry.object));
    }
    std::vector<std::int32_t> page_objects;
    std::size_t expected = 4096;
    for (const Page& page : layout.pages) {
        // The page is object n and its content n + 1. The content has to be made first, because
        // only then is it known which pictures the page's dictionary must name.
        std::int32_t n = next;
        next += 2;
        PageXObjects xobjects;
        std::string content = page_content(page, objects, xobjects, expected);
        // The next page reserves room for the largest content so far and an eighth more, so 8000
        // bytes lead to 9000 and most growing of the string is spared.
        expected = std::max(expected, content.size() + content.size() / 8);
        w.stream(n + 1, "/Filter /FlateDecode", deflate::compress(content, 6));
        std::string xobject_resources;
        for (const auto& [name, object] : xobjects) {
            fmt::format_to(std::back_inserter(xobject_resources), "/{} {} ", name, ref(object));
        }
        w.object(n, fmt::format("<< /Type /Page /Parent {} /MediaBox [0 0 {} {}] /Resources << /Font << {}>> "
                                "/XObject << {}>> >> /Contents {} >>",
                                ref(page_tree_object), number(page_w), number(page_h), font_resources,
                                xobject_resources, ref(n + 1)));
        page_objects.push_back(n);
    }

    std::string kids;
    // The order of the kids is the order in which a reader shows the pages, so it must follow the
    // layout's.
    for (std::int32_t p : page_objects) kids += (kids.empty() ? "" : " ") + ref(p);
    // Every page already names this object as its parent; that works before it is written because
    // its number is fixed, and it has to wait until all page numbers are known.
    w.object(page_tree_object, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, page_objects.size()));
    w.object(catalog_object, fmt::format("<< /Type /Catalog /Pages {} >>", ref(page_tree_object)));
    w.object(info_object,
             fmt::format("<< /Title {} /Creator {} /Producer {} /CreationDate {} >>",
                         text_string(job.title + " - " + conversation_label(job.chats)), text_string(product),
                         text_string(product), text_string(job.generated.format("D:%Y%m%d%H%M%SZ"))));
    return w.finish(catalog_object, info_object);
}

}  // namespace tk_core::exporting::pdf
