/*
 * Drives HarfBuzz's subsetter in a fixed sequence: fill an input with the glyphs to keep, the
 * tables to drop and the pinned axes, make a plan from it, read the new glyph ids from the plan,
 * then execute the plan and copy out the bytes. Each failed step returns at once with an error
 * that names the font, and the owning pointers release whatever exists by then.
 */
#include "exporting/pdf/font_subset.hpp"

#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

#include <memory>

namespace tk_core::exporting::pdf {

namespace {

struct InputFree {
    void operator()(hb_subset_input_t* p) const { hb_subset_input_destroy(p); }
};
struct PlanFree {
    void operator()(hb_subset_plan_t* p) const { hb_subset_plan_destroy(p); }
};
struct FaceFree {
    void operator()(hb_face_t* p) const { hb_face_destroy(p); }
};
struct BlobFree {
    void operator()(hb_blob_t* p) const { hb_blob_destroy(p); }
};

constexpr hb_tag_t wght = HB_TAG('w', 'g', 'h', 't');

// Fixes every axis: wght at the entry's weight, the others at their defaults.
bool pin_axes(hb_subset_input_t* input, hb_face_t* face, float weight) {
    unsigned count = hb_ot_var_get_axis_count(face);
    std::vector<hb_ot_var_axis_info_t> axes(count);
    // count goes in as the room in the array and comes back as the number of entries filled, which
    // is what the loop then relies on.
    hb_ot_var_get_axis_infos(face, 0, &count, axes.data());
    for (unsigned i = 0; i < count; ++i) {
        bool ok = axes[i].tag == wght ? hb_subset_input_pin_axis_location(input, face, wght, weight)
                                      : hb_subset_input_pin_axis_to_default(input, face, axes[i].tag);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::expected<FontSubset, SubsetError> subset_font(const Font& font, std::span<const std::uint16_t> glyphs) {
    const FontFile& file = font.file();
    auto fail = [&](std::string_view what) {
        return std::unexpected(SubsetError{std::string(what) + " (" + file.name + ")"});
    };
    std::unique_ptr<hb_subset_input_t, InputFree> input(hb_subset_input_create_or_fail());
    if (!input) return fail("out of memory");
    // Both this set and the drop set belong to the input, so they are filled in place and not
    // destroyed here.
    hb_set_t* keep = hb_subset_input_glyph_set(input.get());
    // Glyph 0 is the one shown for missing characters and must stay first in a TrueType font.
    // Adding to a set also makes repeated ids harmless.
    hb_set_add(keep, 0);
    for (std::uint16_t g : glyphs) hb_set_add(keep, g);
    // A PDF draws glyphs by id at positions it states itself, so the tables used for shaping have
    // no work left to do in the embedded program.
    hb_set_t* drop = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (hb_tag_t t : {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F'),
                       HB_TAG('S', 'T', 'A', 'T'), HB_TAG('B', 'A', 'S', 'E'), HB_TAG('J', 'S', 'T', 'F'),
                       HB_TAG('M', 'A', 'T', 'H')}) {
        hb_set_add(drop, t);
    }
    // Keeping the old ids is not among the flags, so glyphs are renumbered and callers have to use
    // new_ids.
    hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_NO_HINTING);
    hb_face_t* face = font.hb_face();
    if (file.kind == FontFile::Kind::variable && !pin_axes(input.get(), face, file.weight)) {
        return fail("the weight axis cannot be fixed");
    }
    std::unique_ptr<hb_subset_plan_t, PlanFree> plan(hb_subset_plan_create_or_fail(face, input.get()));
    if (!plan) return fail("no subset plan");
    // The map belongs to the plan and can be read only while the plan exists.
    const hb_map_t* old_to_new = hb_subset_plan_old_to_new_glyph_mapping(plan.get());
    FontSubset out;
    out.new_ids.reserve(glyphs.size());
    for (std::uint16_t g : glyphs) {
        hb_codepoint_t n = hb_map_get(old_to_new, g);
        if (n == HB_MAP_VALUE_INVALID || n > 0xFFFF) return fail("a glyph was lost");
        // One entry is added per requested glyph, repeats included, so positions match the
        // request. Asking for 5, 9, 5 gives 1, 2, 1; if glyph 9 is built from glyph 7, that one is
        // kept too and the result is 1, 3, 1.
        out.new_ids.push_back(static_cast<std::uint16_t>(n));
    }
    std::unique_ptr<hb_face_t, FaceFree> result(hb_subset_plan_execute_or_fail(plan.get()));
    if (!result) return fail("the subset could not be written");
    std::unique_ptr<hb_blob_t, BlobFree> blob(hb_face_reference_blob(result.get()));
    unsigned len = 0;
    const char* data = hb_blob_get_data(blob.get(), &len);
    if (len == 0) return fail("the subset is empty");
    // The bytes are copied because the blob that holds them is released on return.
    out.program.assign(data, len);
    return out;
}

}  // namespace tk_core::exporting::pdf
