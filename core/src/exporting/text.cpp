#include "exporting/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/text.hpp"
#include "library/labels.hpp"

namespace tk_core::exporting::text {

namespace {

std::string number_prefix(const ExportJob& job, std::uint64_t n) {
    return job.options.message_numbers ? fmt::format("#{:05} ", n) : std::string();
}

std::string tags_of(const ExportJob& job, const model::Message& m) {
    std::vector<std::string> tags;
    if (job.options.show_service) tags.push_back(m.service);
    if (m.edited_at) tags.push_back("edited " + job.fmt_time(*m.edited_at));
    if (m.unsent_at) tags.push_back("unsent " + job.fmt_time(*m.unsent_at));
    if (m.history.deleted_at || m.history.in_recently_deleted) tags.emplace_back("in Recently Deleted");
    if (m.reply_to) {
        const auto it = job.number_by_guid.find(*m.reply_to);
        tags.push_back(it == job.number_by_guid.end() ? std::string("reply to a message not in this export")
                                                      : fmt::format("reply to #{:05}", it->second));
    }
    if (tags.empty()) return {};
    std::string out = " (";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i) out += ", ";
        out += tags[i];
    }
    out += ')';
    return out;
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
    header(out, job);
    const auto& o = job.options;
    const bool sections = o.order == ExportOrder::by_source && job.mixed;
    const TimeFormatter fmt_time = [&](const time::UtcTime& t) { return job.fmt_time(t); };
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
        std::string d = job.fmt_day(m.date);
        if (d != day) {
            out += fmt::format("\n\u2014 {} \u2014\n", d);
            day = std::move(d);
        }
        const std::string time = job.fmt_time(m.date);
        const std::string prefix = number_prefix(job, m.number);
        if (m.kind == model::MessageKind::event) {
            out += fmt::format("{}[{}] {}\n", prefix, time, m.text);
            continue;
        }
        if (m.kind == model::MessageKind::call) {
            out += fmt::format("{}[{}] Call: {}\n", prefix, time, m.text);
            continue;
        }
        out += fmt::format("{}[{}] {}{}:\n", prefix, time, job.label_for(m), tags_of(job, m));
        text_lines(out, m.text);
        for (const auto& line : history_lines(m, fmt_time)) out += fmt::format("    [{}]\n", left_trimmed(line));
        for (const auto& a : m.attachments) out += fmt::format("    [Attachment: {}{}]\n", a.name, state_suffix(a.state));
        if (o.include_reactions) {
            for (const auto& r : m.reactions) {
                const std::string what = r.emoji ? "Reacted " + *r.emoji : r.kind;
                const std::string who = r.is_from_me ? o.my_name : job.label_for_name(r.sender_label);
                out += fmt::format("    ({} by {})\n", what, who);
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
