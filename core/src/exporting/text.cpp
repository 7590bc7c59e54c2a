#include "exporting/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "common/text.hpp"
#include "exporting/time_texts.hpp"
#include "library/labels.hpp"

namespace tk_core::exporting::text {

namespace {

// "{:05}": at least five digits, zeros on the left.
void append_padded(std::string& out, std::uint64_t n) {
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
    const auto next = [&] {
        out += any ? ", " : " (";
        any = true;
    };
    if (job.options.show_service) {
        next();
        out += m.service;
    }
    if (m.edited_at) {
        next();
        out += "edited ";
        out += times.time(*m.edited_at);
    }
    if (m.unsent_at) {
        next();
        out += "unsent ";
        out += times.time(*m.unsent_at);
    }
    if (m.history.deleted_at || m.history.in_recently_deleted) {
        next();
        out += "in Recently Deleted";
    }
    if (m.reply_to) {
        next();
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
    return "";
}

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
        pos = end + 1;
    }
}

// Without leading white space.
std::string_view left_trimmed(std::string_view line) {
    const auto t = tk_core::text::trim_white_space(line);
    if (t.empty()) return {};
    return line.substr(static_cast<std::size_t>(t.data() - line.data()));
}

void header(std::string& out, const ExportJob& job) {
    out += job.options.title + "\n";
    if (job.chats.empty()) {
        out += "No conversation\n";
    } else if (job.chats.size() == 1) {
        out += job.chats.front().title + "\n";
    } else {
        out += fmt::format("{} conversations\n", job.chats.size());
    }
    out += fmt::format("Exported {} by {} {} (export {})\n", job.fmt_time(job.generated), product_name,
                       product_version, job.export_id);
    out += fmt::format("Times: {}\n", job.tz_description());
    out += fmt::format("{} messages\n\n", job.stats.included);
    if (auto order = job.order_description()) out += fmt::format("Order: {}\n", *order);
    for (const auto& row : job.source_description()) {
        if (tk_core::text::to_lower(row.label).ends_with("coverage")) out += fmt::format("Coverage: {}\n", row.value);
    }
    for (const auto& row : job.comparison_lines()) {
        std::string value = row.value;
        for (std::size_t p = value.find('\n'); p != std::string::npos; p = value.find('\n', p + 2))
            value.replace(p, 1, "; ");
        out += fmt::format("{}: {}\n", row.label, value);
    }
}

}  // namespace

std::string render(const ExportJob& job) {
    std::string out;
    // Room for the lines of a text-only export, so the buffer is rarely copied while it grows.
    std::size_t estimate = 4096;
    for (const auto& m : job.messages) estimate += m.text.size() + 96;
    out.reserve(estimate);
    header(out, job);
    const auto& o = job.options;
    const bool sections = o.order == ExportOrder::by_source && job.mixed;
    const TimeFormatter fmt_time = [&](const time::UtcTime& t) { return job.fmt_time(t); };
    TimeTexts times(job);
    std::string section, day;
    for (const auto& m : job.messages) {
        if (sections) {
            const std::string_view app = model::app_of(m.service);
            if (app != section) {
                out += fmt::format("\n==== {} ====\n", app_display_name(app));
                section = std::string(app);
                day.clear();
            }
        }
        if (const std::string& d = times.day(m.date); d != day) {
            out += "\n\u2014 ";
            out += d;
            out += " \u2014\n";
            day = d;
        }
        append_number_prefix(out, job, m.number);
        out += '[';
        out += times.time(m.date);
        out += "] ";
        if (m.kind == model::MessageKind::event) {
            out += m.text;
            out += '\n';
            continue;
        }
        if (m.kind == model::MessageKind::call) {
            out += "Call: ";
            out += m.text;
            out += '\n';
            continue;
        }
        out += job.label_for(m);
        append_tags(out, job, times, m);
        out += ":\n";
        text_lines(out, m.text);
        for (const auto& line : history_lines(m, fmt_time)) {
            out += "    [";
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
            for (const auto& r : m.reactions) {
                out += "    (";
                if (r.emoji) {
                    out += "Reacted ";
                    out += *r.emoji;
                } else {
                    out += r.kind;
                }
                out += " by ";
                out += r.is_from_me ? o.my_name : job.label_for_name(r.sender_label);
                out += ")\n";
            }
        }
    }
    return out;
}

std::expected<void, IoError> write(const ExportJob& job, const std::filesystem::path& path) {
    const std::string content = render(job);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(IoError{path, std::error_code(errno, std::generic_category())});
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(IoError{path, std::error_code(err, std::generic_category())});
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(IoError{path, std::error_code(errno, std::generic_category())});
    return {};
}

}  // namespace tk_core::exporting::text
