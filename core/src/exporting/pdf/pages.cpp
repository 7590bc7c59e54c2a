/*
 * Builds the whole PDF document and writes it to disk. write loads the fonts, makes a private
 * scratch folder, starts converting pictures through a queue and lays out the sections in reading
 * order, from the optional cover to the declaration. Each section draws onto one shared `Layout`
 * and leaves its cursor where it stopped. Footers are added last, because they print the total
 * number of pages; then the layout is rendered to bytes and saved. Failures of the scratch folder,
 * rendering or saving come back as a RenderError.
 */
#include "exporting/pdf/pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "exporting/pdf/picture_queue.hpp"
#include "platform/platform.hpp"
#include "platform/words.hpp"

namespace tk_core::exporting::pdf {

namespace {

const TextStyle heading_style{16, dark, strong_font};
const TextStyle explanation_style{8.5f, grey, body_font};
const TextStyle note_style{10, grey, body_font};
const TextStyle list_heading_style{11, dark, strong_font};
const TextStyle row_line_style{8.5f, grey, body_font};
const TextStyle quoted_style{9.5f, dark, body_font};
const TextStyle statement_style{10.5f, dark, body_font};
const TextStyle signature_style{8.5f, grey, body_font};
const TextStyle disclaimer_style{8, grey, body_font};
const TextStyle footer_left_style{7.5f, grey, body_font};
const TextStyle footer_right_style{7.5f, grey, strong_font};

void paragraph(Layout& l, std::string_view text, const TextStyle& style, float line_height) {
    l.para(text, style, l.left, l.content_width(), line_height);
}

// Opens a new page whatever room is left, so the sections that begin with it start at the top of a
// page.
void page_heading(Layout& l, std::string_view text) {
    l.new_page();
    paragraph(l, text, heading_style, 22);
    l.rule(light);
}

void explanation(Layout& l, std::string_view text) { paragraph(l, text, explanation_style, 11.5f); }

// Cuts glyphs off the end of the line until it is at most `limit` wide.
void shorten(const FontList& fonts, Line& line, float limit) {
    while (!line.empty() && width_of(line) > limit) {
        Run& last = line.back();
        // A run with its last glyph gone would draw nothing, so the whole run goes and the loop
        // carries on with the one before it.
        if (last.glyphs.size() < 2) {
            line.pop_back();
            continue;
        }
        // The stored width has to shrink along with the glyphs, since width_of decides when to
        // stop. The advance is in font units: 600 in a font of 1000 units per em at size 7.5 takes
        // off 4.5 points. It is read before pop_glyph removes the glyph that holds it.
        last.width -= last.glyphs.back().advance * last.size / font_or_body(fonts, last.font).units_per_em();
        last.pop_glyph();
    }
}

// The distinct pictures the message blocks draw, in the order they first draw them.
std::vector<std::string> drawn_pictures(const BlockOptions& options, const NumberedMessages& messages) {
    std::vector<std::string> paths;
    std::unordered_set<std::string> seen;
    std::vector<std::string> one;
    for (const model::Message& m : messages) {
        one.clear();
        // Calls the three-argument overload of the enclosing namespace. This function hides that
        // name from ordinary lookup, so it is found through the namespace of its argument types.
        drawn_pictures(options, m, one);
        for (std::string& p : one) {
            // insert copies the path into `seen` before the move, and its second value is false
            // for a path met before. Messages sharing one file thus queue it once, at its first
            // place: a, b, a gives a, b.
            if (seen.insert(p).second) paths.push_back(std::move(p));
        }
    }
    return paths;
}

// Creates or truncates the file and writes all bytes.
std::expected<void, RenderError> write_whole(const std::filesystem::path& path, std::string_view bytes) {
    // Mode 0644 leaves the export readable by other users, unlike the scratch folder, which is
    // closed to them.
    if (const auto error = fd::write_file(path, bytes, 0644)) return std::unexpected(RenderError{IoError{path, error}.message(), error});
    return {};
}

}  // namespace

// Two or more titles are given as a count only, such as "3 conversations".
std::string conversation_label(const std::vector<std::string>& chat_titles) {
    if (chat_titles.empty()) return "No conversation";
    if (chat_titles.size() == 1) return chat_titles.front();
    return fmt::format("{} conversations", chat_titles.size());
}

std::expected<ScratchFolder, IoError> ScratchFolder::create(const std::filesystem::path& parent, long pid,
                                                            std::string_view export_id) {
    std::filesystem::path path = parent / fmt::format("tk-pdf-{}-{}", pid, export_id);
    // mkdir fails when the name already exists, so a folder made by someone else, or left by an
    // earlier run, is reported as an error and not reused. Mode 0700 applies from the moment the
    // folder appears.
    if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(IoError{path, {errno, std::generic_category()}});
    // The umask may have taken bits away, never added any; this keeps the folder exactly private.
    if (::chmod(path.c_str(), 0700) != 0) {
        // Saved before rmdir, which can overwrite errno with an error of its own.
        std::error_code ec(errno, std::generic_category());
        ::rmdir(path.c_str());
        return std::unexpected(IoError{path, ec});
    }
    return ScratchFolder(std::move(path));
}

ScratchFolder::~ScratchFolder() {
    // An empty path stands for owning no folder, so nothing is removed.
    if (path_.empty()) return;
    std::error_code ignored;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program. A folder that cannot be removed stays behind, and the export's result does not
    // change.
    std::filesystem::remove_all(path_, ignored);
}

void no_messages_note(Layout& layout) {
    paragraph(layout, "No messages matched the selected conversations and filters.", note_style, 14);
}

namespace {

// "Earlier", or the export of the series that held the row when it is not the earlier export.
std::string earlier_label(const compare::Comparison& c, const std::string& export_id) {
    const std::string& id = c.export_of(export_id);
    return id == c.earlier.export_id ? std::string("Earlier") : fmt::format("Export {}", id);
}

}  // namespace

void comparison_pages(Layout& l, const compare::Comparison& c) {
    // Limits each list separately, so up to 800 rows can be printed. The headings still give the
    // full counts.
    constexpr std::size_t most = 400;
    page_heading(l, fmt::format("Changes since export {}", c.earlier.export_id));
    explanation(l,
                "Messages from the earlier export that this export could not find, or whose text is different now. "
                "Texts are quoted as they appear in each export. A message can be missing because it was deleted or "
                "unsent, because the device no longer stores it (for example Messages in iCloud keeping only recent "
                "messages on a Mac), or because the two exports cover different conversations or filters.");
    l.y -= 6;
    const float x = l.left + 10;
    const float w = l.content_width() - 10;
    if (!c.gone.empty()) {
        paragraph(l, fmt::format("Not found now ({})", c.gone.size()), list_heading_style, 16);
        for (std::size_t i = 0; i < c.gone.size() && i < most; ++i) {
            const compare::Gone& g = c.gone[i];
            // 24 points are the 11 point row line plus one 13 point line of text, so a row line is
            // never parted from the start of its quotation. A longer text may still run on to the
            // next page.
            if (l.y - 24 < l.bottom) l.new_page();
            paragraph(l, fmt::format("{} #{:05} · {} UTC", earlier_label(c, g.export_id), g.number, g.timestamp_utc),
                      row_line_style, 11);
            l.para(g.text, quoted_style, x, w, 13);
            l.y -= 3;
        }
    }
    if (!c.changed.empty()) {
        l.y -= 6;
        paragraph(l, fmt::format("Text changed ({})", c.changed.size()), list_heading_style, 16);
        for (std::size_t i = 0; i < c.changed.size() && i < most; ++i) {
            const compare::Changed& ch = c.changed[i];
            if (l.y - 36 < l.bottom) l.new_page();
            // Without a present number the row names only the earlier one: "#00012" in place of
            // "#00012, now #00015".
            const std::string now = ch.number_now ? fmt::format(", now #{:05}", *ch.number_now) : "";
            paragraph(l, fmt::format("{} #{:05}{} · {} UTC", earlier_label(c, ch.export_id), ch.number, now,
                                     ch.timestamp_utc),
                      row_line_style, 11);
            l.para("Then: " + ch.text, quoted_style, x, w, 13);
            l.para("Now: " + ch.text_now, quoted_style, x, w, 13);
            l.y -= 3;
        }
    }
    // Only a list longer than the limit brings this note: 400 rows are printed in full without it,
    // 401 are not.
    if (c.gone.size() > most || c.changed.size() > most) {
        explanation(l, fmt::format("Only the first {} of each list are printed here; the full list is in the "
                                   "comparison CSV next to this file.",
                                   most));
    }
}

void integrity_record(Layout& l, const IntegrityFacts& facts) {
    page_heading(l, "Integrity record");
    // Each source file gets its own label and value row, so a file's hash and size stay together
    // where a page can hold them.
    for (const HashedFile& f : facts.files) {
        l.kv(fmt::format("Source file {}", f.file),
             fmt::format("SHA-256 {}\n{} bytes, {} ({})", f.sha256, f.bytes, f.hashed_when, f.source_label));
    }
    l.kv("Content hash", fmt::format("SHA-256 {}", facts.content_hash));
    l.kv("Messages", fmt::format("{} included, numbered #{:05} to #{:05}", facts.included, facts.first_number,
                                 facts.last_number));
    l.kv("Export ID", facts.export_id);
    l.y -= 8;
    // These steps are what a reader follows to recompute facts.content_hash. The field order, the
    // separators and the line ends named here must stay in step with the way that hash is made, or
    // a correct export would seem to fail the check.
    explanation(l,
                "How to check the content hash: export the same selection as CSV. For each row in order, join "
                "number, timestamp_utc, \"me\" or sender_handle, text, and attachment names (separated by |) with "
                "tab characters, end each row with a newline, and compute SHA-256 over the whole text. The result "
                "must equal the content hash above. The CSV starts with a UTF-8 byte order mark so Excel reads it "
                "correctly; it is not part of any field.");
    l.y -= 6;
    // The hash command differs between systems, so the platform supplies both the computer's name
    // in the sentence and the tool to run.
    const auto words = platform::system_words();
    explanation(l, fmt::format("The SHA-256 of this PDF file itself cannot be printed inside it; it is listed in "
                               "SHA256-MANIFEST.txt next to this file. On {}: {} \"<file name>\"",
                               words.computer, words.hash_tool));
}

void declaration(Layout& l, const DeclarationFacts& facts) {
    page_heading(l, "Declaration (template)");
    // The statements are complete before any is drawn; paragraph then wraps each one and breaks
    // pages as needed.
    const std::string statements[] = {
        "I, ______________________________, declare as follows:",
        fmt::format("1. On {}, I exported the text messages shown in this document using Threadkeep version 0.1.0. "
                    "{} {}.",
                    facts.day, facts.source_count < 2 ? "The source was:" : "The sources were:",
                    text::lower_first_word(facts.source_summary)),
        fmt::format("2. The export contains {} from the conversation(s) listed on the first page, selected "
                    "with the filters listed there. The export ID is {}.",
                    text::counted(facts.included, "message", "messages"), facts.export_id),
        "3. I have not altered the content of any message. The document was produced directly from the messages "
        "database.",
        "4. The hashes on the integrity page identify the source database and the exported content at the time of "
        "export.",
        "I declare that the foregoing is true and correct.",
    };
    for (const std::string& s : statements) {
        paragraph(l, s, statement_style, 15);
        l.y -= 8;
    }
    l.y -= 30;
    for (std::string_view label : {"Signature", "Printed name", "Date and place"}) {
        // A signature row takes 39 points: 26 of blank space to write in, 2 below the rule and an
        // 11 point label. Checking for 40 first keeps the rule and its label on one page; para
        // could otherwise break between them. This check also catches a cursor that the gap above
        // pushed below the margin.
        if (l.y - 40 < l.bottom) l.new_page();
        l.y -= 26;
        append(l.pages.back(), Op::Rect{l.left, l.y, 260, 0.6f, dark});
        l.y -= 2;
        l.para(label, signature_style, l.left, 260, 11);
    }
    l.y -= 20;
    paragraph(l,
              "This is a starting point, not legal advice. Many courts require specific wording, for example a "
              "statement made \"under penalty of perjury under the laws of\" a named state or country, and some "
              "require a notary or a particular form. Check with your lawyer or the court before signing.",
              disclaimer_style, 11);
}

std::string page_stamp(std::string_view prefix, std::uint64_t start, std::uint64_t index) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Compares by subtraction because start + index could wrap round to a small number. The stamp
    // stops at the largest value instead. In ordinary use start 100 and index 2 give 102, printed
    // as 000102 after the prefix; numbers above six digits print in full.
    std::uint64_t n = index > most - start ? most : start + index;
    return fmt::format("{}{:06}", prefix, n);
}

void footers(Layout& l, const FooterFacts& facts) {
    const std::string left_text = fmt::format("{} · {} · Export {}", facts.title, facts.conversation, facts.export_id);
    // Has to be the final number of pages: a page added after this would have no footer, and "of
    // {}" would be wrong on the others.
    const std::size_t count = l.pages.size();
    for (std::size_t i = 0; i < count; ++i) {
        std::string right_text = fmt::format("Page {} of {}", i + 1, count);
        if (!facts.stamp_prefix.empty()) {
            right_text = fmt::format("{}   {}", page_stamp(facts.stamp_prefix, facts.stamp_start, i), right_text);
        }
        // The right side is shaped first because its width decides how much room the left side
        // has. It varies with the page number and stamp, so both sides are shaped anew for each
        // page.
        Line right = shape(l.fonts, right_text, footer_right_style);
        const float j = width_of(right);
        Line left = shape(l.fonts, left_text, footer_left_style);
        // The 108 is the 54 point margin on both sides, and 20 is the least gap between the two
        // texts. On a page 612 wide with a right text of 80, the left may take 404 points. A long
        // title therefore loses its end, and the page number stays whole.
        shorten(l.fonts, left, (l.page_w - 108) - j - 20);
        append(l.pages[i], Op::Rect{54, 44, l.page_w - 108, 0.5f, light});
        // Baseline 32 and the rule at 44 lie below the layout's bottom margin of 58, where the
        // flowing text does not reach.
        l.draw_line_on(i, std::move(left), 54, 32);
        // Starting at page_w - 54 - j makes the text end at the right margin.
        l.draw_line_on(i, std::move(right), l.page_w - 54 - j, 32);
    }
}

std::expected<std::uint64_t, RenderError> write(const Document& doc, const std::filesystem::path& scratch_parent,
                                               const std::filesystem::path& path, const PdfProgress& progress) {
    const FontList fonts = load_fonts();
    // Declared before the queue and the layout, so it is destroyed after them: locals go in
    // reverse order, and the folder is removed only when the queue that was given its path is
    // gone. This holds for the early returns too.
    auto scratch = ScratchFolder::create(scratch_parent, platform::current_pid(), doc.export_id);
    if (!scratch) return std::unexpected(RenderError{scratch.error().message()});
    const NumberedMessages& messages = doc.messages;
    std::vector<std::string> pictures = drawn_pictures(doc.block_options, messages);
    // The count is read before the list is moved into the queue.
    const unsigned threads = PictureQueue::threads_for(pictures.size());
    PictureQueue queue(std::move(pictures), scratch->path(), threads);
    Layout layout(fonts, scratch->path(), doc.page.width, doc.page.height);
    // From here picture_for takes the pictures the queue holds instead of converting them itself.
    // The queue is declared before the layout, so this pointer does not outlive it.
    layout.pictures = &queue;
    progress("Laying out pages", 0.0f);
    if (doc.cover) cover(layout, doc.info.title, doc.conversation, *doc.cover);
    // message_block draws its headings onto the current page, so without this the messages would
    // follow on the cover.
    layout.new_page();
    Headings last;
    const std::size_t count = std::max<std::size_t>(messages.size(), 1);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        message_block(layout, doc.block_options, doc.block_words, messages[i], last);
        // Reports on the first message and then every 400th. Layout fills the range from 0 to 0.8:
        // message 401 of 1000 reports 0.32.
        if (i % 400 == 0) {
            progress(fmt::format("Laying out message {} of {}", i + 1, count), float(double(i) / double(count) * 0.8));
        }
    }
    if (messages.empty()) no_messages_note(layout);
    if (doc.comparison && (!doc.comparison->gone.empty() || !doc.comparison->changed.empty())) {
        comparison_pages(layout, *doc.comparison);
    }
    if (doc.integrity) integrity_record(layout, *doc.integrity);
    if (doc.declaration) declaration(layout, *doc.declaration);
    footers(layout, doc.footer);
    progress("Embedding fonts and images", 0.85f);
    auto bytes = render(fonts, layout, doc.info, layout.page_w, layout.page_h);
    if (!bytes) return std::unexpected(bytes.error());
    // Reached only with a complete rendering, so a failure in render leaves an existing file at
    // `path` untouched.
    if (auto written = write_whole(path, *bytes); !written) return std::unexpected(written.error());
    return layout.pages.size();
}

}  // namespace tk_core::exporting::pdf
