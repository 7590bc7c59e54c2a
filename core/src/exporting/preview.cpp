#include "exporting/preview.hpp"

#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "exporting/wording.hpp"

namespace tk_core::exporting {

namespace {

constexpr std::size_t text_limit = 1200;

std::string offset_text(std::int32_t offset) {
    const char sign = offset < 0 ? '-' : '+';
    const std::int64_t a = std::abs(static_cast<std::int64_t>(offset));
    return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

// The first `count` characters; ill-formed bytes count one each.
std::string first_chars(std::string_view s, std::size_t count) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    for (std::size_t k = 0; k < count && i < n; ++k) U8_FWD_1(reinterpret_cast<const uint8_t*>(s.data()), i, n);
    return std::string(s.substr(0, static_cast<std::size_t>(i)));
}

std::string label_of(const ExportOptions& o, const std::string& key, const std::string& fallback) {
    if (auto it = o.labels.find(key); it != o.labels.end() && !it->second.empty()) return it->second;
    return fallback;
}

class Shown {
public:
    Shown(const ExportOptions& o, const platform::Zone& zone) : o_(o), zone_(zone) {}

    std::int32_t offset(const time::UtcTime& t) const { return o_.time_mode == TimeMode::utc ? 0 : zone_.offset_at(t); }
    std::string clock(const time::UtcTime& t) const {
        return t.format(o_.show_seconds ? "%H:%M:%S" : "%H:%M", offset(t));
    }
    std::string day(const time::UtcTime& t) const { return t.format("%a %b %-d, %Y", offset(t)); }
    std::string full(const time::UtcTime& t) const {
        return t.format("%Y-%m-%d ", offset(t)) + clock(t) + " " + offset_text(offset(t));
    }

private:
    const ExportOptions& o_;
    const platform::Zone& zone_;
};

PreviewMsg preview_of(const model::Message& m, std::uint64_t number, const ExportOptions& o, const Shown& shown,
                      const std::unordered_map<std::string_view, std::uint64_t>& numbers) {
    PreviewMsg p;
    p.call = m.kind == model::MessageKind::call;
    p.event = m.kind == model::MessageKind::event;
    p.number = number;
    p.time = shown.clock(m.date);
    p.full = shown.full(m.date);
    p.day = shown.day(m.date);
    p.from_me = m.is_from_me;
    if (m.is_from_me) {
        p.sender = o.my_name;
    } else {
        p.sender = m.sender_handle ? label_of(o, *m.sender_handle, m.sender_label) : m.sender_label.str();
        p.handle = m.sender_handle;
    }
    p.service = m.service;
    p.text = first_chars(m.text, text_limit);
    for (const auto& a : m.attachments) p.attachments.emplace_back(a.name, a.state == model::AttachmentState::present);
    for (const auto& r : *m.reactions) {
        const std::string what = r.emoji ? "Reacted " + *r.emoji : r.kind;
        const std::string who = r.is_from_me ? o.my_name : label_of(o, r.sender_label, r.sender_label);
        p.reactions.push_back(fmt::format("{} by {}", what, who));
    }
    p.edited = m.history->edited_at.has_value();
    p.unsent = m.history->unsent_at.has_value();
    if (m.reply_to)
        if (auto it = numbers.find(*m.reply_to); it != numbers.end()) p.reply_to = it->second;
    p.deleted = m.history->deleted_at.has_value() || m.history->in_recently_deleted;
    p.notes = history_lines(m, [&](const time::UtcTime& t) { return shown.day(t) + " " + shown.clock(t); });
    return p;
}

json::Value or_null(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(nullptr); }

json::Value time_plus_zero(const std::optional<time::UtcTime>& t) {
    return t ? json::Value(t->to_rfc3339(time::Suffix::plus_zero)) : json::Value(nullptr);
}

}  // namespace

Preview preview(const std::vector<model::Message>& messages, const filter::Filter& filter, const ExportOptions& options,
                const platform::Zone& zone) {
    Preview out;
    // Counted by view, each service's text made once.
    std::unordered_map<std::string_view, std::uint64_t> services;
    for (const auto& m : messages) ++services[m.service];
    for (const auto& [service, n] : services) out.by_service.emplace(service, n);
    auto kept = filter::select(messages, filter);
    out.stats = kept.stats;
    const auto& list = kept.kept;

    // Only the shown messages look up the numbers they reply to.
    const std::size_t shown_count = std::min(list.size(), preview_limit);
    std::unordered_map<std::string_view, std::uint64_t> numbers;
    if (shown_count > 0) numbers.reserve(list.size());
    std::uint64_t images = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& m = messages[list[i]];
        if (shown_count > 0) numbers.insert_or_assign(m.guid, i + 1);
        for (const auto& a : m.attachments)
            images += a.state == model::AttachmentState::present && a.mime_type && a.mime_type->starts_with("image/");
    }
    const Shown shown(options, zone);
    out.messages.reserve(shown_count);
    for (std::size_t i = 0; i < shown_count; ++i)
        out.messages.push_back(preview_of(messages[list[i]], i + 1, options, shown, numbers));

    const std::uint64_t n = list.size();
    const bool pdf = std::find(options.formats.begin(), options.formats.end(), "pdf") != options.formats.end();
    out.est_pages = n / 12 + 2 + (options.include_images && pdf ? images / 3 : 0);
    out.est_seconds = n / 250 + 2 + (options.include_images ? images / 15 : 0);
    out.truncated = n > preview_limit;
    if (!list.empty()) {
        out.first = messages[list.front()].date;
        out.last = messages[list.back()].date;
    }
    return out;
}

json::Value to_json(const PreviewMsg& m) {
    json::Value v = json::Value::object();
    v["call"] = m.call;
    v["number"] = m.number;
    v["time"] = m.time;
    v["full"] = m.full;
    v["day"] = m.day;
    v["sender"] = m.sender;
    v["handle"] = json::or_null(m.handle);
    v["from_me"] = m.from_me;
    v["event"] = m.event;
    v["service"] = m.service;
    v["text"] = m.text;
    json::Value atts = json::Value::array();
    for (const auto& [name, present] : m.attachments) atts.push_back(json::Value::array({name, present}));
    v["attachments"] = std::move(atts);
    v["reactions"] = json::list_value(m.reactions, [](const std::string& s) { return json::Value(s); });
    v["edited"] = m.edited;
    v["unsent"] = m.unsent;
    v["reply_to"] = or_null(m.reply_to);
    v["deleted"] = m.deleted;
    v["notes"] = json::list_value(m.notes, [](const std::string& s) { return json::Value(s); });
    return v;
}

json::Value to_json(const Preview& p) {
    json::Value v = json::Value::object();
    v["stats"] = filter::to_json(p.stats);
    json::Value services = json::Value::object();
    for (const auto& [service, count] : p.by_service) services[service] = count;
    v["by_service"] = std::move(services);
    v["messages"] = json::list_value(p.messages, [](const PreviewMsg& m) { return to_json(m); });
    v["truncated"] = p.truncated;
    v["est_pages"] = p.est_pages;
    v["est_seconds"] = p.est_seconds;
    v["first"] = time_plus_zero(p.first);
    v["last"] = time_plus_zero(p.last);
    return v;
}

}  // namespace tk_core::exporting
