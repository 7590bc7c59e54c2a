/*
 * Builds one page of a conversation and the display form of its entries. read_page scans the
 * messages once for order and date range, makes a list of positions in reading order, chooses the
 * start of the page, and turns the messages of that window into entries through read_entry. Page
 * start, focus and search hits are all indexes into that list of positions, not into the messages
 * as given. The JSON functions read the request and write the result.
 */
#include "queries/reading.hpp"

#include <algorithm>
#include <tuple>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.hpp"
#include "foundation/model.hpp"

namespace tk_core::api {

namespace {

// Limits of one answer: entries per page, entries shown before the target of a jump, and search
// hits returned.
constexpr std::uint64_t max_page = 2000;
constexpr std::uint64_t jump_lead = 20;
constexpr std::size_t max_hits = 5000;

// A date exactly at the Apple epoch, to the nanosecond, stands for no date; one nanosecond later
// already counts as dated.
bool is_undated(const model::Message& m) { return m.date.unix_seconds() == time::apple_epoch_unix && m.date.nanos() == 0; }

// Reading order: by date, then row id; equal ones keep their order.
bool reads_before(const model::Message& a, const model::Message& b) {
    return a.date != b.date ? a.date < b.date : a.row_id < b.row_id;
}

// One walk over the messages: whether they are already in reading order (the store gives them by
// date), and the first and last dates of the dated ones.
struct Scan {
    bool in_order = true;
    std::optional<time::UtcTime> first;
    std::optional<time::UtcTime> last;
};

Scan scan(std::span<const model::Message> messages) {
    Scan s;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& m = messages[i];
        // Only neighbours are compared, which is enough to prove the whole list ordered. Equal
        // neighbours do not break the order.
        if (i > 0 && s.in_order && reads_before(m, messages[i - 1])) s.in_order = false;
        // Comes after the order test on purpose: undated messages still have a place in the
        // reading order and are left out of the first and last dates only.
        if (is_undated(m)) continue;
        if (!s.first || m.date < *s.first) s.first = m.date;
        if (!s.last || m.date > *s.last) s.last = m.date;
    }
    return s;
}

// Positions of the messages in reading order; only these references are sorted.
std::vector<std::uint32_t> reading_order(std::span<const model::Message> messages, bool in_order) {
    // Positions are 32 bits wide, so the list must hold fewer than 2^32 messages.
    std::vector<std::uint32_t> order(messages.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort is skipped for a list already in order, and is stable so that messages with the
    // same date and row id stay as given.
    if (!in_order)
        std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) { return reads_before(messages[a], messages[b]); });
    return order;
}

// 0 becomes 1 and 5000 becomes 2000, so a page of a list that is not empty holds at least one
// entry.
std::uint64_t page_size(std::uint64_t count) { return std::clamp<std::uint64_t>(count, 1, max_page); }

// The first position whose local day is on or after the day; the last one when none is.
std::uint64_t focus_of(std::span<const model::Message> messages, const std::vector<std::uint32_t>& order,
                       const time::Civil& day, const platform::Zone& zone) {
    // Tuples compare year, then month, then day. With messages on 3, 5 and 5 May, a jump to 4 May
    // lands on index 1 and a jump to 6 May on index 2, the last.
    const auto target = std::tuple(day.year, day.month, day.day);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto c = zone.civil(messages[order[i]].date);
        if (std::tuple(c.year, c.month, c.day) >= target) return i;
    }
    return order.empty() ? 0 : order.size() - 1;
}

// A blank query counts as none, so the page then carries no hit list at all instead of an empty
// one.
std::optional<std::string> search_text(const std::optional<std::string>& query) {
    if (!query) return std::nullopt;
    const auto trimmed = text::trim_white_space(*query);
    if (trimmed.empty()) return std::nullopt;
    return text::to_lower(trimmed);
}

}  // namespace

std::string_view medium(const model::Message& m) {
    // The kind decides before the service does, so a call made through any app is listed under
    // "Calls".
    if (m.kind == model::MessageKind::call) return "Calls";
    const auto app = model::app_of(m.service);
    if (app == "Calls" || app == "Voicemail") return "Calls";
    return app;
}

std::string call_text(const model::Message& m) {
    if (!m.call) return "Call";
    const double d = m.call->duration_s;
    // Written as a negation so that NaN, for which every comparison is false, also ends here along
    // with zero and negative durations.
    if (!(d > 0)) return "Call";
    // The unit is chosen before rounding: 90 seconds gives "2 min", and 59.6 seconds gives "60
    // sec".
    if (d >= 60) return fmt::format("Call, {} min", static_cast<std::int64_t>(std::round(d / 60)));
    return fmt::format("Call, {} sec", static_cast<std::int64_t>(std::round(d)));
}

std::string reaction_line(const model::Reaction& r) {
    // An emoji that is present but empty falls back to the kind, so the line does not start with a
    // blank.
    const std::string_view what = r.emoji && !r.emoji->empty() ? std::string_view(*r.emoji) : std::string_view(r.kind);
    return fmt::format("{} by {}", what, r.is_from_me ? std::string_view("you") : std::string_view(r.sender_label));
}

ReadEntry read_entry(const model::Message& m, const model::ChatSummary* chat) {
    ReadEntry e;
    e.date = m.date;
    e.from_me = m.is_from_me;
    e.sender = m.sender_label;
    // Without a chat the title stays empty and the entry is not marked as a group.
    if (chat != nullptr) {
        e.chat = chat->title;
        e.group = chat->is_group;
    }
    e.medium = std::string(medium(m));
    e.kind = std::string(model::word(m.kind));
    e.text = m.kind == model::MessageKind::call ? call_text(m) : m.text;
    for (const auto& a : m.attachments) {
        e.attachments.push_back(a.name);
        // Every state other than present counts as missing here. The name stands in both lists, so
        // attachments remains complete.
        if (a.state != model::AttachmentState::present) e.missing.push_back(a.name);
    }
    for (const auto& r : *m.reactions) e.reactions.push_back(reaction_line(r));
    // The number of changes between versions: three versions are two edits. The empty case is
    // tested first because the unsigned subtraction would wrap around.
    e.edits = m.history->versions.empty() ? 0 : m.history->versions.size() - 1;
    // Taking back a part is enough to mark the whole entry as unsent.
    e.unsent = m.history->unsent_at.has_value() || !m.history->unsent_parts.empty();
    e.in_recently_deleted = m.history->in_recently_deleted;
    e.deleted_parts = m.history->deleted_parts.size();
    e.not_in_newer_copy = m.history->not_in_newer_copy.has_value();
    return e;
}

ReadPage read_page(std::span<const model::ChatSummary> chats, std::span<const model::Message> messages,
                   const ReadAsk& ask) {
    return read_page(chats, messages, ask, platform::Zone::local());
}

ReadPage read_page(std::span<const model::ChatSummary> chats, std::span<const model::Message> messages,
                   const ReadAsk& ask, const platform::Zone& zone) {
    const auto seen = scan(messages);
    const auto order = reading_order(messages, seen.in_order);
    ReadPage page;
    page.first = seen.first;
    page.last = seen.last;
    page.total = order.size();
    const auto size = page_size(ask.count);
    const std::uint64_t last = order.empty() ? 0 : order.size() - 1;

    std::optional<time::Civil> day;
    // A day that does not parse leaves this empty, and the request is then treated as if it had no
    // jump.
    if (ask.at) day = time::parse_ymd(*ask.at);
    std::uint64_t start = 0;
    // A jump wins over a given start, and with neither the newest page is shown. A focus of 130
    // starts the page at 110, a focus of 12 at 0; 950 messages in pages of 200 open at 750.
    if (day) {
        page.focus = focus_of(messages, order, *day, zone);
        start = *page.focus >= jump_lead ? *page.focus - jump_lead : 0;
    } else if (ask.start) {
        start = *ask.start;
    } else {
        start = page.total > size ? page.total - size : 0;
    }
    // A start past the end is pulled back to the last message. For an empty list both start and
    // end are 0 and the loop below does not run.
    page.start = std::min(start, last);

    std::unordered_map<std::int64_t, const model::ChatSummary*> chat_of;
    // Points into chats, which outlives the map. When an id occurs twice, the later chat wins.
    for (const auto& c : chats) chat_of.insert_or_assign(c.id, &c);
    const auto end = std::min<std::uint64_t>(page.total, page.start + size);
    for (auto i = page.start; i < end; ++i) {
        const auto& m = messages[order[i]];
        const auto c = chat_of.find(m.chat_id);
        page.entries.push_back(read_entry(m, c == chat_of.end() ? nullptr : c->second));
    }

    // Searches the stored text of the whole conversation, not just this page, and leaves out
    // attachment names. The list is created before the loop so that a query without matches gives
    // an empty list, distinct from none.
    if (const auto query = search_text(ask.query)) {
        page.hits.emplace();
        std::string lowered;
        for (std::size_t i = 0; i < order.size() && page.hits->size() < max_hits; ++i) {
            text::to_lower_into(messages[order[i]].text, lowered);
            if (lowered.find(*query) != std::string::npos) page.hits->push_back(i);
        }
    }
    return page;
}

json::Value to_json(const ReadEntry& e) {
    const auto strings = [](const std::vector<std::string>& items) {
        return json::list_value(items, [](const std::string& s) { return json::Value(s); });
    };
    json::Value v = json::Value::object();
    v["date"] = json::time_value(e.date);
    v["from_me"] = e.from_me;
    v["sender"] = e.sender;
    v["chat"] = e.chat;
    v["group"] = e.group;
    v["medium"] = e.medium;
    v["kind"] = e.kind;
    v["text"] = e.text;
    v["attachments"] = strings(e.attachments);
    v["missing"] = strings(e.missing);
    v["reactions"] = strings(e.reactions);
    v["edits"] = e.edits;
    v["unsent"] = e.unsent;
    v["in_recently_deleted"] = e.in_recently_deleted;
    v["deleted_parts"] = e.deleted_parts;
    v["not_in_newer_copy"] = e.not_in_newer_copy;
    return v;
}

json::Value to_json(const ReadPage& p) {
    json::Value v = json::Value::object();
    v["total"] = p.total;
    v["start"] = p.start;
    v["entries"] = json::list_value(p.entries, [](const ReadEntry& e) { return to_json(e); });
    v["first"] = json::time_or_null(p.first);
    v["last"] = json::time_or_null(p.last);
    // Tests for presence, not value, because index 0 is a valid focus.
    v["focus"] = p.focus ? json::Value(*p.focus) : json::Value(nullptr);
    v["hits"] = p.hits ? json::list_value(*p.hits, [](std::uint64_t i) { return json::Value(i); }) : json::Value(nullptr);
    return v;
}

json::Result<ReadAsk> read_ask(const json::Value& v) {
    ReadAsk ask;
    const auto trailing = [](json::Field f) {
        f.missing = json::Missing::defaulted;
        return f;
    };
    // The entries stand in the order of the array form and write straight into ask. A count that
    // is left out keeps its default of 200.
    const json::Field fields[] = {
        trailing(json::optional_field("start", ask.start, json::read_u64)),
        json::default_field("count", ask.count, json::read_u64),
        trailing(json::optional_field("at", ask.at, json::read_string)),
        trailing(json::optional_field("query", ask.query, json::read_string)),
    };
    if (auto r = json::read_record(v, "struct ReadAsk", fields); !r) return std::unexpected(r.error());
    return ask;
}

}  // namespace tk_core::api
