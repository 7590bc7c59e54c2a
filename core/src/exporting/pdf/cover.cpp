/*
 * Builds the texts of a PDF's cover page and draws the page. The value functions turn chats,
 * filters and statistics into plain strings with one fact per line, leaving out what does not
 * apply, and need no layout. cover() does not call them: it draws the label and value rows it is
 * handed, in their order, between the headings and a closing note.
 */
#include "exporting/pdf/cover.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "common/text.hpp"

namespace tk_core::exporting::pdf {

namespace {

// The line break goes before a line, not after it, so the finished text has no trailing break and
// stays empty when nothing was added, which filters_value tests at its end.
void add_line(std::string& out, std::string_view line) {
    if (!out.empty()) out += '\n';
    out += line;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

}  // namespace

// Lists the account holder first where that applies, then the participants in the order the chats
// give them, each distinct line once.
std::string participants_value(std::string_view my_name, const std::vector<model::ChatSummary>& chats,
                               const std::unordered_map<std::string, std::string>& labels, bool show_handles) {
    std::vector<std::string> lines;
    // A chat between others on someone else's phone is no conversation of the account holder's.
    if (chats.empty() || std::ranges::any_of(chats, [](const model::ChatSummary& c) { return !c.without_user; }))
        lines.push_back(fmt::format("{} (the account holder)", my_name));
    for (const model::ChatSummary& chat : chats) {
        for (const model::Participant& p : chat.participants) {
            std::string shown = p.handle;
            // A label the user set wins over the participant's own name, and the bare handle is
            // what remains when there is neither. Labels are looked up by handle only here.
            if (auto it = labels.find(p.handle); it != labels.end()) {
                shown = it->second;
            } else if (p.name) {
                shown = *p.name;
            }
            // The handle is added only when it says something new. For name Ann, handle h1 and
            // service SMS the line is "Ann  h1 (SMS)", or "Ann (SMS)" with handles off; without a
            // name or label it is "h1 (SMS)" either way.
            std::string line = !show_handles || shown == p.handle
                                   ? fmt::format("{} ({})", shown, p.service)
                                   : fmt::format("{}  {} ({})", shown, p.handle, p.service);
            // Compares the finished line, so a person in several chats appears once. With handles
            // off, two handles that share a name and a service also become one line.
            if (std::ranges::find(lines, line) == lines.end()) lines.push_back(std::move(line));
        }
    }
    return joined(lines, "\n");
}

std::string conversations_value(const std::vector<model::ChatSummary>& chats, bool with_service,
                                const CopyText& copy_of) {
    std::vector<std::string> plain;
    // The keys are views into the strings of plain, so plain must be complete before counting
    // starts and must not change afterwards: growing it could move the strings and leave the keys
    // dangling.
    std::unordered_map<std::string_view, std::size_t> alike;
    for (const model::ChatSummary& chat : chats)
        plain.push_back(with_service ? fmt::format("{} ({})", chat.title, chat.service) : chat.title);
    for (const auto& line : plain) ++alike[line];
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < chats.size(); ++i) {
        std::string line = plain[i];
        // Only titles that occur more than once get the copy text, and only when a copy_of
        // function was given. Two chats shown as "Ann" with copy texts "A" and "B" become "Ann ·
        // A" and "Ann · B", while a single "Bob" stays as it is.
        if (copy_of && alike[plain[i]] > 1) line += " · " + copy_of(chats[i]);
        if (std::ranges::find(lines, line) == lines.end()) lines.push_back(std::move(line));
    }
    return joined(lines, "\n");
}

std::string filters_value(const filter::Filter& f, const TimeText& fmt_time, bool supplement) {
    using filter::DeletedFilter;
    std::string out;
    // One bound is enough for the line; the open side is printed as the word "start" or "end".
    if (f.start || f.end) {
        add_line(out, fmt::format("Dates: {} to {}", f.start ? fmt_time(*f.start) : "start",
                                  f.end ? fmt_time(*f.end) : "end"));
    }
    if (f.direction == filter::Direction::sent) add_line(out, "Only messages sent by the account holder");
    if (f.direction == filter::Direction::received) add_line(out, "Only messages received");
    if (!f.senders.empty()) add_line(out, "Only from: " + joined(f.senders, ", "));
    if (!f.services.empty()) add_line(out, "Services: " + joined(f.services, ", "));
    if (f.keyword && !f.keyword->empty()) add_line(out, fmt::format("Containing the text \"{}\"", *f.keyword));
    if (f.only_with_attachments) add_line(out, "Only messages with attachments");
    // Adds one line for exclude or only, and nothing for any other setting, which leaves such
    // messages unrestricted and unmentioned.
    auto three_way = [&](DeletedFilter d, std::string_view left_out, std::string_view only) {
        if (d == DeletedFilter::exclude) add_line(out, left_out);
        if (d == DeletedFilter::only) add_line(out, only);
    };
    three_way(f.deleted, "Messages in Recently Deleted left out", "Only messages in Recently Deleted");
    three_way(f.unsent, "Unsent messages left out", "Only unsent messages");
    three_way(f.not_in_newer, "Messages missing from a newer copy of the same phone left out",
              "Only messages missing from a newer copy of the same phone");
    if (f.calls == filter::CallsFilter::exclude) add_line(out, "Calls left out");
    if (f.calls == filter::CallsFilter::only) add_line(out, "Only calls: a call log, no messages");
    // An empty text means no filter added a line, so the row states that outright. A supplement
    // needs its own wording because messages already in an earlier export are absent even without
    // a filter.
    if (!out.empty()) return out;
    return supplement ? "None. Every message in the selected conversations that is not in an earlier export is "
                        "included (see Supplement)."
                      : "None. Every message in the selected conversations is included.";
}

std::string counts_value(const filter::FilterStats& s, std::uint64_t duplicates_dropped) {
    // The optional pieces here and below carry their own leading comma or line break and are empty
    // at zero, so the final format string can join them without separators.
    std::string left_out =
        s.attachments_left_out ? fmt::format(", {} left out when loading", s.attachments_left_out) : "";
    std::string calls = s.calls ? fmt::format("\n{}", tk_core::text::counted(s.calls, "call", "calls")) : "";
    std::string notes;
    // The order of this table is the order of the printed notes. A count of zero prints nothing; a
    // deleted count of 2 adds the line "2 in Recently Deleted, included and marked".
    const std::pair<std::uint64_t, std::string_view> note_counts[] = {
        {s.deleted, "in Recently Deleted, included and marked"},
        {s.recovered, "recorded as restored from Recently Deleted"},
        {s.edit_histories, "with earlier versions recorded"},
        {s.partly_unsent, "partly unsent"},
        {s.deleted_parts, "with a part deleted on its own"},
        {s.not_in_newer_copy, "not in a newer copy of the same phone (shown from an older copy or the change log)"},
        {s.copies_differ, "held differently in another copy (the differences are listed on each message)"},
    };
    for (const auto& [count, sentence] : note_counts) {
        if (count) notes += fmt::format("\n{} {}", count, sentence);
    }
    std::string copies;
    if (duplicates_dropped == 1)
        copies = "\n1 further copy of a message already shown was found in other sources and not repeated (same "
                 "message ID)";
    else if (duplicates_dropped)
        copies = fmt::format("\n{} further copies of messages already shown were found in other sources and not "
                             "repeated (same message ID)",
                             duplicates_dropped);
    return fmt::format("{} included, {} excluded by the filters above\n{} ({} not in this copy{})\n{}, {} edited, "
                       "{} unsent{}{}{}",
                       tk_core::text::counted(s.included, "message", "messages"), s.excluded,
                       tk_core::text::counted(s.attachments, "attachment", "attachments"), s.attachments_missing, left_out,
                       tk_core::text::counted(s.reactions, "reaction", "reactions"), s.edited, s.unsent, calls, notes, copies);
}

// Starts its own page before drawing, then works downwards: each call continues from the layout's
// current y, so the order of the calls is the order on the page.
void cover(Layout& l, std::string_view title, std::string_view conversation, const CoverRows& rows) {
    l.new_page();
    l.para(title, TextStyle{22, dark, strong_font}, l.left, l.content_width(), 28);
    l.para(conversation, TextStyle{14, grey, body_font}, l.left, l.content_width(), 20);
    l.y -= 8;
    l.rule(light);
    for (const auto& [label, value] : rows) l.kv(label, value);
    l.y -= 10;
    l.para("Message text is reproduced as stored in the messages database, without changes. Each message carries a "
           "sequence number in this export. Hashes of the source database and of the exported content are listed at "
           "the end of this document and in the accompanying SHA256-MANIFEST.txt.",
           TextStyle{8.5f, grey, body_font}, l.left, l.content_width(), 11.5f);
}

}  // namespace tk_core::exporting::pdf
