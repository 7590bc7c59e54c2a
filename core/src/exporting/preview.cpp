/*
 * Builds the preview of an export from its job and turns it into JSON, without writing the export.
 * The main pass shortens the job's message list to the first entries and renders each through one
 * shared time formatter, while page, image and time estimates cover the whole list. Service counts
 * come from the loaded messages instead, so they can exceed the number of messages kept. The page
 * estimate must be ready before the stamp check, which takes it as input.
 */
#include "exporting/preview.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "exporting/csv.hpp"
#include "exporting/pdf/document.hpp"

namespace tk_core::exporting {

namespace {

// Counted in code points, not bytes: 1200 four-byte characters keep 4800 bytes.
constexpr std::size_t text_limit = 1200;

// Takes seconds and gives sign, hours and minutes: -12600 becomes "-03:30", and 0 becomes
// "+00:00". Leftover seconds are dropped. Widening before abs keeps the smallest 32-bit value from
// overflowing.
std::string offset_text(std::int32_t offset) {
    const char sign = offset < 0 ? '-' : '+';
    const std::int64_t a = std::abs(static_cast<std::int64_t>(offset));
    return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

// The first `count` characters; ill-formed bytes count one each.
std::string first_chars(std::string_view s, std::size_t count) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    // Each step moves i past one whole character, so the cut never falls inside a multi-byte
    // sequence; a shorter text stops at n and is kept whole.
    for (std::size_t k = 0; k < count && i < n; ++k) U8_FWD_1(reinterpret_cast<const uint8_t*>(s.data()), i, n);
    return std::string(s.substr(0, static_cast<std::size_t>(i)));
}

// Keeps references into the job, so it must not outlive it.
class Shown {
public:
    explicit Shown(const ExportJob& job) : o_(job.options), zone_(job.zone) {}

    // Looked up for each time rather than once, since a zone's offset can differ between two
    // messages, as with daylight saving.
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

PreviewMsg preview_of(const ExportJob& job, const model::Message& m, const Shown& shown) {
    const ExportOptions& o = job.options;
    PreviewMsg p;
    p.call = m.kind == model::MessageKind::call;
    p.event = m.kind == model::MessageKind::event;
    p.number = job.messages.number_of(m);
    p.time = shown.clock(m.date);
    p.full = shown.full(m.date);
    p.day = shown.day(m.date);
    p.from_me = m.is_from_me;
    const auto in_chat = std::ranges::find(job.chats, m.chat_id, &model::ChatSummary::id);
    // A message whose chat is not among the job's chats passes null here, so the end iterator is
    // never dereferenced.
    p.direction = csv::direction(m, in_chat == job.chats.end() ? nullptr : &*in_chat);
    p.sender = job.label_for(m);
    if (!m.is_from_me) p.handle = m.sender_handle;
    if (const auto* chat = job.conversation_named(m)) p.in = *chat;
    p.service = m.service;
    // Only the preview's copy is shortened; the job's message keeps its full text.
    p.text = first_chars(m.text, text_limit);
    for (const auto& a : m.attachments) p.attachments.emplace_back(a.name, a.state == model::AttachmentState::present);
    for (const auto& r : *m.reactions) {
        // An emoji reaction reads like "Reacted 👍 by Ann"; without an emoji, the stored kind
        // stands in its place.
        const std::string what = r.emoji ? "Reacted " + *r.emoji : r.kind;
        const std::string who = r.is_from_me ? o.my_name : job.label_for_name(r.sender_label);
        p.reactions.push_back(fmt::format("{} by {}", what, who));
    }
    p.edited = m.history->edited_at.has_value();
    p.unsent = m.history->unsent_at.has_value();
    // A reply gets a number only when its target has one in the job; otherwise the field stays
    // empty, even though the message is a reply.
    if (m.reply_to)
        if (auto it = job.number_by_guid.find(*m.reply_to); it != job.number_by_guid.end()) p.reply_to = it->second;
    // Either sign is enough: a recorded deletion time, or a place in the recently deleted list
    // without one.
    p.deleted = m.history->deleted_at.has_value() || m.history->in_recently_deleted;
    p.notes = job.notes(m);
    return p;
}

json::Value or_null(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(nullptr); }

json::Value time_plus_zero(const std::optional<time::UtcTime>& t) {
    return t ? json::Value(t->to_rfc3339(time::Suffix::plus_zero)) : json::Value(nullptr);
}

}  // namespace

Preview preview(const ExportJob& job, std::span<const model::Message> loaded) {
    Preview out;
    // Counted by view, each service's text made once.
    std::unordered_map<std::string_view, std::uint64_t> services;
    // The keys are views into the loaded messages' strings, which must stay unchanged until the
    // counts are copied out below.
    for (const auto& m : loaded) ++services[m.service];
    // The target is an ordered map, so services come out sorted by name whatever the hash order.
    for (const auto& [service, n] : services) out.by_service.emplace(service, n);
    out.stats = job.stats;
    out.refusal = job.refusal();
    out.conversation = job.conversation_label();
    out.selected = job.selection_description();

    const auto& list = job.messages;
    const Shown shown(job);
    const std::size_t shown_count = std::min(list.size(), preview_limit);
    out.messages.reserve(shown_count);
    for (std::size_t i = 0; i < shown_count; ++i) out.messages.push_back(preview_of(job, list[i], shown));

    const ExportOptions& o = job.options;
    std::uint64_t images = 0;
    // Counts over the full list, beyond the previewed part, and only images whose file is present.
    // With images turned off the count stays 0 and adds neither pages nor seconds.
    if (o.include_images) {
        for (const auto& m : list)
            for (const auto& a : m.attachments)
                images += a.state == model::AttachmentState::present && a.mime_type && a.mime_type->starts_with("image/");
    }
    const std::uint64_t n = list.size();
    if (std::ranges::find(o.formats, "pdf") != o.formats.end()) {
        // The messages start on a page of their own; an export without any still has that page.
        const auto fixed = pdf::fixed_pages(job);
        // Twelve messages to a page, rounded up, plus one page for every three images: 25 messages
        // and 7 images give 3 + 2 = 5, and no messages still give 1.
        const std::uint64_t message_pages = std::max<std::uint64_t>(1, (n + 11) / 12) + images / 3;
        out.cover_pages = fixed.cover;
        out.est_pages = fixed.cover + message_pages + fixed.comparison + fixed.integrity + fixed.declaration;
        // Page numbers start at 1, hence the last + 1: a cover of 2, 5 message pages and 1
        // comparison page put the record on page 9. Without integrity pages no number is given.
        if (fixed.integrity) out.integrity_page = fixed.cover + message_pages + fixed.comparison + 1;
        // Over the whole estimated range, so that a clash is named while the start is typed.
        out.stamp_clash = job.stamp_clash(out.est_pages);
        // The prefix is dereferenced only once the options say that pages are stamped.
        if (o.stamps_pages()) out.next_stamp = job.ledger.next_stamp(*o.bates_prefix);
    }
    // Whole-number division: 1000 messages and 30 images give 4 + 2 + 2 = 8 seconds, and an empty
    // export gives 2.
    out.est_seconds = n / 250 + 2 + images / 15;
    out.truncated = n > preview_limit;
    // front and back must not be called on an empty list; both dates then stay empty and become
    // null in the JSON.
    if (!list.empty()) {
        out.first = list.front().date;
        out.last = list.back().date;
    }
    for (const SourceSnapshot& s : job.sources) {
        const std::string& name = s.device.label.empty() ? s.label : s.device.label;
        // A linear search keeps the job's order while dropping repeats, so two sources from
        // devices with the same label appear once.
        if (std::ranges::find(out.sources, name) == out.sources.end()) out.sources.push_back(name);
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
    v["direction"] = m.direction;
    v["event"] = m.event;
    v["service"] = m.service;
    v["text"] = m.text;
    json::Value atts = json::Value::array();
    // Each attachment is a two-element array, name then presence, so readers depend on the
    // position.
    for (const auto& [name, present] : m.attachments) atts.push_back(json::Value::array({name, present}));
    v["attachments"] = std::move(atts);
    v["reactions"] = json::list_value(m.reactions, [](const std::string& s) { return json::Value(s); });
    v["edited"] = m.edited;
    v["unsent"] = m.unsent;
    v["reply_to"] = or_null(m.reply_to);
    v["deleted"] = m.deleted;
    v["notes"] = json::list_value(m.notes, [](const std::string& s) { return json::Value(s); });
    v["in"] = json::or_null(m.in);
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
    v["cover_pages"] = p.cover_pages;
    v["integrity_page"] = or_null(p.integrity_page);
    v["refusal"] = json::or_null(p.refusal);
    v["sources"] = json::list_value(p.sources, [](const std::string& s) { return json::Value(s); });
    v["stamp_clash"] = json::or_null(p.stamp_clash);
    v["next_stamp"] = or_null(p.next_stamp);
    v["conversation"] = p.conversation;
    v["selected"] = json::or_null(p.selected);
    return v;
}

}  // namespace tk_core::exporting
