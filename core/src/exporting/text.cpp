/*
 * Turns an export job into plain text, as one string in `render` or piecewise into a file in
 * `write`. Both put the header first and then pass the messages, in list order, through a single
 * `MessageStream`, which appends the lines of one message at a time to a shared buffer. The stream
 * remembers the section and day of the message before, so a heading appears only where one of them
 * changes. After each message a callback decides whether to go on; `write` uses it to empty the
 * buffer to disk and to stop on the first error.
 */
#include "exporting/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "exporting/time_texts.hpp"
#include "library/labels.hpp"

namespace tk_core::exporting::text {

namespace {

// "{:05}": at least five digits, zeros on the left.
void append_padded(std::string& out, std::uint64_t n) {
    // The largest 64-bit number has 20 digits, so the conversion cannot run out of room. 42 gives
    // two digits and three zeros, "00042"; 123456 is written whole.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    const auto size = static_cast<std::size_t>(end - digits);
    if (size < 5) out.append(5 - size, '0');
    out.append(digits, size);
}

void append_number_prefix(std::string& out, const ExportJob& job, std::uint64_t n) {
    if (!job.options.message_numbers) return;
    out += '#';
    append_padded(out, n);
    out += ' ';
}

// " (tag, tag)", or nothing without tags.
void append_tags(std::string& out, const ExportJob& job, TimeTexts& times, const model::Message& m) {
    bool any = false;
    // The first tag opens the parenthesis and later ones add a comma. `any` also tells the end of
    // the function whether there is a parenthesis to close.
    const auto next = [&] {
        out += any ? ", " : " (";
        any = true;
    };
    if (job.options.show_service) {
        next();
        out += m.service;
    }
    if (const auto* chat = job.conversation_named(m)) {
        next();
        out += "in ";
        out += *chat;
    }
    if (m.history->edited_at) {
        next();
        out += "edited ";
        out += times.time(*m.history->edited_at);
    }
    if (m.history->unsent_at) {
        next();
        out += "unsent ";
        out += times.time(*m.history->unsent_at);
    }
    // Either sign is enough, since a message may be marked as deleted without a recorded time. The
    // time itself is not part of the tag.
    if (m.history->deleted_at || m.history->in_recently_deleted) {
        next();
        out += "in Recently Deleted";
    }
    if (m.reply_to) {
        next();
        // A number exists only for messages of this job, so a reply to anything else is described
        // in words.
        if (const auto it = job.number_by_guid.find(*m.reply_to); it != job.number_by_guid.end()) {
            out += "reply to #";
            append_padded(out, it->second);
        } else {
            out += "reply to a message not in this export";
        }
    }
    if (any) out += ')';
}

std::string_view state_suffix(model::AttachmentState s) {
    switch (s) {
    case model::AttachmentState::present: return "";
    case model::AttachmentState::missing: return " (file not in this copy)";
    case model::AttachmentState::left_out: return " (left out when loading)";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "";
}

// Indents each line by four spaces and accepts both line endings: "a\r\nb\n" becomes two lines,
// without an empty third one for the final newline. Empty text adds nothing.
void text_lines(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out += "    ";
        out += line;
        out += '\n';
        // After the last line this lies past the end of the text, which ends the loop.
        pos = end + 1;
    }
}

// Without leading white space.
std::string_view left_trimmed(std::string_view line) {
    // The trimmed view must point into `line`, because its start gives the number of characters to
    // skip. White space at the end is kept. A blank line returns early, so the subtraction never
    // uses an empty view.
    const auto t = tk_core::text::trim_white_space(line);
    if (t.empty()) return {};
    return line.substr(static_cast<std::size_t>(t.data() - line.data()));
}

void header(std::string& out, const ExportJob& job) {
    out += job.options.title + "\n";
    out += job.conversation_label() + "\n";
    if (auto selection = job.selection_description()) out += fmt::format("Selected: {}\n", *selection);
    out += fmt::format("Exported {} by {} {} (export {})\n", job.fmt_time(job.generated), product_name,
                       product_version, job.export_id);
    out += fmt::format("Times: {}\n", job.tz_description());
    out += tk_core::text::counted(job.stats.included, "message", "messages") + "\n\n";
    if (auto order = job.order_description()) out += fmt::format("Order: {}\n", *order);
    for (const auto& row : job.source_description()) {
        // Matched by the end of the label and without regard to case, because several sources turn
        // "Coverage" into "Source 2 coverage".
        if (tk_core::text::to_lower(row.label).ends_with("coverage")) out += fmt::format("Coverage: {}\n", row.value);
    }
    for (const auto& row : job.comparison_lines()) {
        std::string value = row.value;
        // Comparison values hold line breaks, which would split the header row. The search resumes
        // two characters on, just past the "; " put in place of the newline.
        for (std::size_t p = value.find('\n'); p != std::string::npos; p = value.find('\n', p + 2))
            value.replace(p, 1, "; ");
        out += fmt::format("{}: {}\n", row.label, value);
    }
}

// The lines of one message after another, with what a message's lines depend on from the one
// before: the section, the day, the last time's day and zone period.
class MessageStream {
public:
    explicit MessageStream(const ExportJob& job)
        : job_(job),
          sections_(job.options.order == ExportOrder::by_source && job.mixed),
          times_(job) {}

    void append(std::string& out, const model::Message& m) {
        const auto& o = job_.options;
        if (sections_) {
            const std::string_view app = model::app_of(m.service);
            if (app != section_) {
                out += fmt::format("\n==== {} ====\n", app_display_name(app));
                section_ = std::string(app);
                // Forgetting the day makes the new section start with its own day line, even when
                // its first message falls on the same day as the last one before it.
                day_.clear();
            }
        }
        // `d` refers to text that the next call of `day` may replace, so `day_` keeps a copy for
        // the comparison.
        if (const std::string& d = times_.day(m.date); d != day_) {
            out += "\n\u2014 ";
            out += d;
            out += " \u2014\n";
            day_ = d;
        }
        append_number_prefix(out, job_, job_.messages.number_of(m));
        out += '[';
        out += times_.time(m.date);
        out += "] ";
        // Events and calls take a single line and leave here, without sender, tags, notes,
        // attachments or reactions.
        if (m.kind == model::MessageKind::event || m.kind == model::MessageKind::call) {
            if (m.kind == model::MessageKind::call) out += "Call: ";
            out += m.text;
            if (const auto* chat = job_.conversation_named(m)) {
                out += " (in ";
                out += *chat;
                out += ')';
            }
            out += '\n';
            return;
        }
        out += job_.label_for(m);
        append_tags(out, job_, times_, m);
        out += ":\n";
        text_lines(out, m.text);
        for (const auto& line : job_.notes(m)) {
            out += "    [";
            // Notes may come with their own indentation, which would otherwise stand between the
            // bracket and the words.
            out += left_trimmed(line);
            out += "]\n";
        }
        for (const auto& a : m.attachments) {
            out += "    [Attachment: ";
            out += a.name;
            out += state_suffix(a.state);
            out += "]\n";
        }
        if (o.include_reactions) {
            for (const auto& r : *m.reactions) {
                out += "    (";
                if (r.emoji) {
                    out += "Reacted ";
                    out += *r.emoji;
                } else {
                    out += r.kind;
                }
                out += " by ";
                out += r.is_from_me ? o.my_name : job_.label_for_name(r.sender_label);
                out += ")\n";
            }
        }
    }

private:
    const ExportJob& job_;
    bool sections_;
    TimeTexts times_;
    std::string section_, day_;
};

// The lines of the messages, in order. `full` gets the text after each message and answers
// whether to go on; it may take the text away.
template <class Full>
void append_messages(std::string& out, const ExportJob& job, Full&& full) {
    // One stream serves the whole run; a new one per message would repeat the day line each time.
    MessageStream stream(job);
    for (const auto& m : job.messages) {
        stream.append(out, m);
        if (!full(out)) return;
    }
}

}  // namespace

std::string render(const ExportJob& job) {
    std::string out;
    header(out, job);
    append_messages(out, job, [](std::string&) { return true; });
    return out;
}

std::expected<void, IoError> write(const ExportJob& job, const std::filesystem::path& path) {
    // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link, instead of
    // truncating the file it points to.
    fd::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!file) return std::unexpected(IoError{path, std::error_code(errno, std::generic_category())});
    // Written a mebibyte at a time: one buffer, reused, instead of the whole file in fresh memory.
    constexpr std::size_t chunk = std::size_t{1} << 20;
    std::string out;
    // The size is checked only after a whole message, so the buffer passes the chunk size by up to
    // one message. The extra quarter usually absorbs that without a new allocation.
    out.reserve(chunk + chunk / 4);
    header(out, job);
    std::error_code error;
    append_messages(out, job, [&](std::string& text) {
        if (text.size() < chunk) return true;
        error = fd::write_all(file.get(), text);
        // Clearing a string keeps its memory in practice, so the next chunk reuses it. An error
        // ends the loop through the return value.
        text.clear();
        return !error;
    });
    // Writes what is left below the chunk size. Each later step is skipped after an error, so the
    // first one is reported.
    if (!error) error = fd::write_all(file.get(), out);
    // Closing can report a write failure that came late, so its result counts as part of the
    // write.
    if (!error) error = file.close();
    if (error) return std::unexpected(IoError{path, error});
    return {};
}

}  // namespace tk_core::exporting::text
