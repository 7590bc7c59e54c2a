#pragma once
// One exported message in the PDF: an app section heading and a day heading when they change, then a
// call or event line, or the message with its header (sender and meta data), reply note, text, recorded
// history, attachment lines with pictures, reactions and a thin bar along its left edge. Pictures are
// converted once per attachment path into the layout's scratch folder (or taken from the layout's
// queue, which converted them ahead) and kept in `Layout::images`.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "exporting/pdf/layout.hpp"
#include "foundation/model.hpp"

namespace tk_core::exporting::pdf {

// The export's settings that change a block.
struct BlockOptions {
    bool message_numbers = true;
    bool timestamp_every_message = true;
    bool show_service = true;
    bool show_handles = true;
    bool include_reactions = true;
    bool include_images = true;
    bool app_sections = false;  // the export mixes apps and is ordered by source
    std::string my_name = "Me";
};

// How the export words what a block shows, so that every file of one export says the same.
struct BlockWords {
    std::function<std::string(const time::UtcTime&)> time;   // date and time
    std::function<std::string(const time::UtcTime&)> day;    // the day heading
    std::function<std::string(const time::UtcTime&)> clock;  // time of day
    std::function<std::string(const model::Message&)> sender;
    // The conversation an entry names ("" for none), so that another conversation reads as such.
    std::function<std::string(const model::Message&)> conversation;
    std::function<std::string(std::string_view)> reactor;     // a reaction's sender label
    std::function<std::vector<std::string>(const model::Message&)> history;
    std::function<std::string(std::string_view service)> section;  // the app section heading of a service
    // The message a reply points at, with its number in the export, or nothing when it is not exported.
    std::function<const model::Message*(std::string_view guid)> reply_target;
    std::function<std::uint64_t(const model::Message&)> number;  // a message's number in the export
};

// The headings printed last; both start empty for a PDF.
struct Headings {
    std::string day;
    std::string section;
};

// Draws the message's block; never fails (a picture that cannot be converted is left out).
void message_block(Layout& layout, const BlockOptions& options, const BlockWords& words, const model::Message& message,
                   Headings& last);

// "name · type · size" of an attachment line.
std::string attachment_description(const model::Attachment& attachment);

// The reply note: the target's number and the first 70 characters of its text ("…" only when more were
// cut), or the note that the target is not in the export (`target` null).
std::string reply_note(const model::Message* target, std::uint64_t number);

// The converted picture of an attachment path: from the layout's queue when it holds the path, else
// converted on first use; nothing when it cannot be converted or measured.
const Picture* picture_for(Layout& layout, const std::string& path);

// Appends the attachment paths whose pictures the message's block draws, in the order it draws them.
void drawn_pictures(const BlockOptions& options, const model::Message& message, std::vector<std::string>& paths);

}  // namespace tk_core::exporting::pdf
