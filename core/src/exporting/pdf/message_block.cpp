/*
 * Lays out one exported entry at the layout's cursor. message_block prints headings that changed,
 * then either a single call or event line, or the header, text, notes, attachments and reactions
 * from top to bottom, each step lowering `l.y`. The `Headings` passed in carry state from one
 * entry to the next, so entries have to arrive in export order. Pictures come through picture_for,
 * which fills `Layout::images`; drawn_pictures lists the same pictures beforehand and shares its
 * test with the drawing code so that both agree.
 */
#include "exporting/pdf/message_block.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "exporting/pdf/picture_queue.hpp"

namespace tk_core::exporting::pdf {

namespace {

const TextStyle section_style{14, dark, strong_font};
const TextStyle day_style{10.5f, dark, strong_font};
const TextStyle meta_style{8, grey, body_font};
const TextStyle call_style{9, dark, strong_font};
const TextStyle event_style{8.5f, grey, body_font};
const TextStyle text_style{10, dark, body_font};
const TextStyle note_style{8.5f, grey, body_font};

constexpr std::size_t reply_quote_chars = 70;
constexpr float picture_box = 200;

// An outside text (a name, a message's own words) set apart from the line's own fields around it, so that
// the direction marks it holds steer only itself; the marks draw nothing.
std::string isolated(std::string_view outside) { return fmt::format("\u2068{}\u2069", outside); }

// The name comes separately from the attachment so that a caller can pass it already wrapped in
// direction marks. Sizes use decimal units: 1,500,000 gives "1.5 MB", 1,000 gives "1 KB", 999
// gives "999 bytes", and a size of 0 adds nothing.
std::string described(std::string_view name, const model::Attachment& a) {
    std::string size;
    if (a.size > 999'999) {
        size = fmt::format(" · {:.1f} MB", double(a.size) / 1'000'000);
    } else if (a.size > 999) {
        size = fmt::format(" · {:.0f} KB", double(a.size) / 1'000);
    } else if (a.size > 0) {
        size = fmt::format(" · {} bytes", a.size);
    }
    return fmt::format("{} · {}{}", name, a.mime_type.value_or("unknown type"), size);
}

// Breaks the page at most once, so a block taller than an empty page still starts at the top of
// the new one.
void ensure_room(Layout& l, float needed) {
    if (l.y - needed < l.bottom) l.new_page();
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

void headings(Layout& l, const BlockOptions& options, const BlockWords& words, const model::Message& m, Headings& last) {
    if (options.app_sections) {
        std::string section = words.section(m.service);
        if (section != last.section) {
            // The heading takes 41 points (14 above, a 19 point line, 8 for the rule). Asking for
            // 60 keeps it from standing alone at the foot of a page.
            ensure_room(l, 60);
            l.y -= 14;
            l.para(section, section_style, l.left, l.content_width(), 19);
            l.rule(grey);
            last.section = std::move(section);
            // Forces the day heading to print again under the new section, even when the day is
            // the same as that of the last entry.
            last.day.clear();
        }
    }
    std::string day = words.day(m.date);
    if (day != last.day) {
        ensure_room(l, 40);
        l.y -= 10;
        l.para(day, day_style, l.left, l.content_width(), 15);
        l.rule(light);
        last.day = std::move(day);
    }
}

// "in {conversation}" when the entry names its conversation, else empty.
std::string in_conversation(const BlockWords& words, const model::Message& m) {
    // `conversation` may be left unset; calling an empty std::function would throw.
    std::string chat = words.conversation ? words.conversation(m) : std::string();
    return chat.empty() ? chat : "in " + isolated(chat);
}

std::vector<std::string> meta_parts(const BlockOptions& options, const BlockWords& words, const model::Message& m) {
    std::vector<std::string> parts;
    // Padded to five digits: 42 gives "#00042", and longer numbers print in full.
    if (options.message_numbers) parts.push_back(fmt::format("#{:05}", words.number(m)));
    parts.push_back(options.timestamp_every_message ? words.time(m.date) : words.clock(m.date));
    if (options.show_service && !m.service.empty()) parts.push_back(m.service);
    if (std::string chat = in_conversation(words, m); !chat.empty()) parts.push_back(std::move(chat));
    if (m.history->edited_at) parts.push_back("Edited " + words.clock(*m.history->edited_at));
    if (m.history->unsent_at) parts.push_back("Unsent " + words.clock(*m.history->unsent_at));
    if (m.history->deleted_at || m.history->in_recently_deleted) parts.push_back("In Recently Deleted");
    return parts;
}

void header_line(Layout& l, const BlockOptions& options, const BlockWords& words, const model::Message& m, float x0,
                 float w0) {
    std::string name = words.sender(m);
    // The handle is added only where it tells more than the name: not on one's own messages, and
    // not when the name already is the handle.
    if (options.show_handles && !m.is_from_me && m.sender_handle && *m.sender_handle != name) {
        name = fmt::format("{}  {}", name, *m.sender_handle);
    }
    const std::string meta = joined(meta_parts(options, words, m), " · ");
    const TextStyle name_style{9.5f, m.is_from_me ? blue : dark, strong_font};
    Line line = shape(l.fonts, name, name_style);
    Line meta_runs = shape(l.fonts, "   " + meta, meta_style);
    // Both parts are shaped before anything is drawn because the choice depends on their joint
    // width. If they fit, the meta runs join the name's line on one baseline; otherwise each
    // becomes a paragraph of its own, which can wrap.
    if (width_of(line) + width_of(meta_runs) <= w0) {
        ensure_room(l, 13);
        l.y -= 13;
        for (Run& r : meta_runs) line.push_back(std::move(r));
        l.draw_line(std::move(line), x0, l.y + 3);
        return;
    }
    l.para(name, name_style, x0, w0, 13);
    l.para(meta, meta_style, x0, w0, 11);
}

void draw_picture(Layout& l, const model::Attachment& a, float x0) {
    const Picture* picture = picture_for(l, *a.path);
    // Nothing has moved yet, so a picture that cannot be converted leaves no gap.
    if (!picture) return;
    const auto width = static_cast<float>(picture->width);
    const auto height = static_cast<float>(picture->height);
    // Fits the picture in a 200 point square, keeping its proportions. 4000 × 3000 pixels gives s
    // = 0.05 and 200 × 150 points; the limit of 1 keeps a 100 × 80 picture at 100 × 80 points.
    const float s = std::min({picture_box / width, picture_box / height, 1.0f});
    const float h = height * s;
    ensure_room(l, h + 6);
    l.y -= h + 4;
    append(l.pages.back(), Op::Image{*a.path, x0, l.y, width * s, h});
}

// The path is part of the test because the callers dereference it once this is true.
bool is_picture(const model::Attachment& a) {
    return a.mime_type && a.mime_type->size() >= 6 && a.mime_type->starts_with("image/") && a.path;
}

// The one rule for whether a picture is drawn. drawn_pictures and message_block both ask it; if
// they differed, pictures would be converted ahead for nothing or converted late, one at a time.
bool draws_picture(const BlockOptions& options, const model::Attachment& a) {
    return a.state == model::AttachmentState::present && options.include_images && is_picture(a);
}

}  // namespace

std::string attachment_description(const model::Attachment& a) { return described(a.name, a); }

std::string reply_note(const model::Message* target, std::uint64_t number) {
    if (!target) return "Reply to a message that is not in this export";
    const std::string& text = target->text;
    std::size_t end = 0;
    std::size_t chars = 0;
    while (end < text.size() && chars < reply_quote_chars) {
        unsigned char c = static_cast<unsigned char>(text[end]);
        // The first byte of a UTF-8 sequence gives its length, so the cut never splits a
        // character: 70 two-byte letters end at byte 140. A stray continuation byte counts as one
        // character, and the min keeps a sequence broken off at the end inside the text.
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        end = std::min(text.size(), end + len);
        ++chars;
    }
    const bool cut = end < text.size();
    return fmt::format("Reply to #{:05}: \u201C{}{}\u201D", number, text.substr(0, end), cut ? "\u2026" : "");
}

const Picture* picture_for(Layout& l, const std::string& path) {
    if (auto it = l.images.find(path); it != l.images.end()) return &it->second;
    // A failure is not stored, so a later message with the same path tries again. `images` only
    // grows, so its size gives each stored picture its own file name: img0.jpg, then img1.jpg.
    std::optional<Picture> picture = l.pictures && l.pictures->holds(path)
                                         ? l.pictures->take(path)
                                         : convert_picture(path, l.tmp / fmt::format("img{}.jpg", l.images.size()));
    if (!picture) return nullptr;
    // A std::map keeps its elements in place, so the pointer stays valid as more pictures are
    // added.
    return &l.images.emplace(path, std::move(*picture)).first->second;
}

void drawn_pictures(const BlockOptions& options, const model::Message& m, std::vector<std::string>& paths) {
    // Calls and events return from message_block before their attachments are reached, so their
    // pictures are not listed.
    if (m.kind != model::MessageKind::message) return;
    for (const model::Attachment& a : m.attachments) {
        if (draws_picture(options, a)) paths.push_back(*a.path);
    }
}

void message_block(Layout& l, const BlockOptions& options, const BlockWords& words, const model::Message& m,
                   Headings& last) {
    headings(l, options, words, m, last);
    // The text is indented by 10 points to leave room for the bar, which covers left + 2 to left +
    // 4.
    const float x0 = l.left + 10;
    const float w0 = l.content_width() - 10;
    const std::string prefix = options.message_numbers ? fmt::format("#{:05} · ", words.number(m)) : "";
    if (m.kind == model::MessageKind::call || m.kind == model::MessageKind::event) {
        const std::string chat = in_conversation(words, m);
        const std::string suffix = chat.empty() ? chat : " · " + chat;
        l.y -= 3;
        if (m.kind == model::MessageKind::call)
            l.para(fmt::format("{}{} · Call · {}{}", prefix, words.clock(m.date), isolated(m.text), suffix), call_style, x0, w0, 13);
        else
            l.para(fmt::format("{}{} · {}{}", prefix, words.clock(m.date), isolated(m.text), suffix), event_style, x0, w0, 12);
        return;
    }
    // Has to come before `top` and `page_count` are taken; a page break after that would leave
    // them describing the previous page.
    ensure_room(l, 34);
    const float top = l.y;
    const std::size_t page_count = l.pages.size();
    l.y -= 4;
    header_line(l, options, words, m, x0, w0);
    if (m.reply_to) {
        const model::Message* target = words.reply_target(*m.reply_to);
        // The 0 is a filler: reply_note does not use the number when there is no target.
        l.para(reply_note(target, target ? words.number(*target) : 0), note_style, x0, w0, 11.5f);
    }
    if (!m.text.empty()) l.para(m.text, text_style, x0, w0, 14);
    for (const std::string& line : words.history(m)) l.para(line, note_style, x0, w0, 11.5f);
    for (const model::Attachment& a : m.attachments) {
        const std::string desc = described(isolated(a.name), a);
        switch (a.state) {
            case model::AttachmentState::left_out:
                l.para(fmt::format("[Attachment left out when loading: {}]", desc), note_style, x0, w0, 11.5f);
                break;
            case model::AttachmentState::missing:
                l.para(fmt::format("[Attachment not in this copy: {}]", desc), note_style, x0, w0, 11.5f);
                break;
            case model::AttachmentState::present:
                // The description line follows even when the picture could not be drawn, so the
                // attachment is still named.
                if (draws_picture(options, a)) draw_picture(l, a, x0);
                l.para(fmt::format("[Attachment: {}]", desc), note_style, x0, w0, 11.5f);
                break;
        }
    }
    if (options.include_reactions && !m.reactions->empty()) {
        std::vector<std::string> lines;
        for (const model::Reaction& r : *m.reactions) {
            std::string what = r.emoji ? "Reacted " + *r.emoji : r.kind;
            std::string who = r.is_from_me ? options.my_name : words.reactor(r.sender_label);
            lines.push_back(fmt::format("{} by {}", what, isolated(who)));
        }
        l.para(joined(lines, " · "), note_style, x0, w0, 11.5f);
    }
    l.y -= 3;
    // `top` is a height on the starting page, so a block that ran onto another page gets no bar.
    // With top at 700 and y at 640, the bar runs from 642 to 698, 2 points short at both ends.
    if (l.pages.size() == page_count) {
        append(l.pages.back(), Op::Rect{l.left + 2, l.y + 2, 2, (top - l.y) - 4, m.is_from_me ? blue : light});
    }
}

}  // namespace tk_core::exporting::pdf
