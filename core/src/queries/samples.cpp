/*
 * Picks short excerpts of messages: matches grouped by person, samples that meet a set of
 * conditions, or simply the latest texts. Each search first prepares the query, tests messages
 * with contains, and for those it shows finds the match with match_position and cuts the text with
 * around; sample then fills in the rest. Messages are walked from the back for the newest and from
 * the front for the oldest, so the caller must pass them in date order.
 */
#include "queries/samples.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "contacts/contacts.hpp"
#include "queries/reading.hpp"

namespace tk_core::api {

namespace {

// Both are counted in characters, not bytes: how much text precedes a match, and how long an
// excerpt is in total.
constexpr std::size_t lead = 50;
constexpr std::size_t excerpt = 150;
constexpr std::string_view ellipsis = "\u2026";

// At least 1, so that the loops that step through a text move forward even where no length can be
// told.
std::size_t char_at(std::string_view text, std::size_t pos) { return std::max<std::size_t>(1, utf8::char_length(text, pos)); }

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII.
bool is_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The searched text: trimmed and lower-cased; none when nothing is left.
std::optional<std::string> prepared(std::string_view query) {
    const auto trimmed = text::trim_white_space(query);
    if (trimmed.empty()) return std::nullopt;
    return text::to_lower(trimmed);
}

// Where the lower-cased query first occurs, counted in characters of the original text: lower-
// casing may change a text's length (U+0130 becomes two characters), so a position in the
// lower-cased text is walked back to the original one character at a time.
std::optional<std::size_t> match_position(std::string_view original, std::string_view query) {
    // Expects a query that prepared has already lower-cased; one with capitals would not be found.
    const std::string lowered = text::to_lower(original);
    const auto at = lowered.find(query);
    if (at == std::string::npos) return std::nullopt;
    // In ASCII text one byte is one character and lower-casing keeps the length, so the byte
    // position is already the answer.
    if (is_ascii(original)) return at;
    std::size_t pos = 0, lowered_bytes = 0, chars = 0;
    while (lowered_bytes < at && pos < original.size()) {
        const auto n = char_at(original, pos);
        lowered_bytes += text::to_lower(original.substr(pos, n)).size();
        pos += n;
        ++chars;
    }
    return chars;
}

bool contains(std::string_view original, std::string_view query) {
    // Kept per thread and reused, which saves an allocation for each message tested without
    // sharing the buffer between threads.
    thread_local std::string lowered;
    text::to_lower_into(original, lowered);
    return lowered.find(query) != std::string::npos;
}

bool has_text(const model::Message& m) { return !text::trim_white_space(m.text).empty(); }

using Titles = std::unordered_map<std::int64_t, std::string_view>;

// The titles are views into chats, so the map must not outlive them. For an id given twice the
// later title is used.
Titles titles_of(std::span<const model::ChatSummary> chats) {
    Titles out;
    for (const auto& c : chats) out.insert_or_assign(c.id, c.title);
    return out;
}

std::string_view title(const Titles& titles, std::int64_t chat) {
    const auto t = titles.find(chat);
    return t == titles.end() ? std::string_view() : t->second;
}

}  // namespace

// Takes the position in characters, as match_position returns it, and cuts only between
// characters. In a text of 300 characters, position 120 starts the excerpt at 70 and ends it
// before 220, with an ellipsis on both sides.
std::string around(std::string_view text, std::size_t position) {
    const std::size_t start = position >= lead ? position - lead : 0;
    std::size_t pos = 0;
    for (std::size_t n = 0; n < start && pos < text.size(); ++n) pos += char_at(text, pos);
    const std::size_t begin = pos;
    for (std::size_t n = 0; n < excerpt && pos < text.size(); ++n) pos += char_at(text, pos);
    std::string out;
    // True exactly when the start is above 0; at position 50 the excerpt still begins with the
    // text itself and needs no ellipsis.
    if (position > lead) out += ellipsis;
    out += text.substr(begin, pos - begin);
    if (pos < text.size()) out += ellipsis;
    return out;
}

// Leaves group at its default; pick_samples sets it afterwards because only there the group chats
// are known.
Sample sample(const model::Message& m, std::string_view chat_title, std::string shown) {
    Sample s;
    s.date = m.date;
    s.from_me = m.is_from_me;
    s.sender = m.sender_label;
    s.chat = std::string(chat_title);
    s.medium = std::string(medium(m));
    // The whole text is added only when the excerpt differs from it, and not for calls, whose
    // shown line is made up and not cut from the text. The comparison has to come before shown is
    // moved away below.
    if (m.kind == model::MessageKind::message && shown != m.text) s.full = m.text;
    s.text = std::move(shown);
    return s;
}

std::vector<PersonHit> search_people(std::span<const people::Person> persons, std::span<const model::ChatSummary> chats,
                                     std::span<const model::Message> messages, std::string_view query,
                                     std::size_t samples) {
    const auto q = prepared(query);
    if (!q) return {};
    // Two ways to a person: by direct chat, which covers both sides of the conversation, and by
    // handle, for messages received elsewhere. If two persons share a chat or a handle, the later
    // one in the list gets it.
    std::unordered_map<std::int64_t, std::uint64_t> chat_owner;
    std::unordered_map<std::string, std::uint64_t> handle_owner;
    for (const auto& p : persons) {
        for (const auto id : p.direct_chats) chat_owner.insert_or_assign(id, p.id);
        for (const auto& h : p.handles) handle_owner.insert_or_assign(contacts::key(h), p.id);
    }
    const auto titles = titles_of(chats);
    std::vector<PersonHit> hits;
    std::unordered_map<std::uint64_t, std::size_t> hit_of;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto& m = *it;
        if (m.kind != model::MessageKind::message || !contains(m.text, *q)) continue;
        std::uint64_t person = 0;
        // The owner of the chat goes first, so a message the user sent in a direct chat counts for
        // the other person. Elsewhere the user's own messages, those without a handle and those
        // from unknown handles are skipped.
        if (const auto owner = chat_owner.find(m.chat_id); owner != chat_owner.end()) {
            person = owner->second;
        } else {
            if (m.is_from_me || !m.sender_handle) continue;
            const auto owner_of_handle = handle_owner.find(contacts::key(*m.sender_handle));
            if (owner_of_handle == handle_owner.end()) continue;
            person = owner_of_handle->second;
        }
        // Stores an index and not a pointer, because growing the vector may move the hits. For a
        // new person hits.size() is the place that the push_back below fills.
        auto [at, fresh] = hit_of.try_emplace(person, hits.size());
        if (fresh) hits.push_back({person, 0, {}});
        auto& hit = hits[at->second];
        // Counts each match, also once the samples are full: 40 matches with a limit of 3 give
        // count 40 and the three nearest the end of the list.
        ++hit.count;
        if (hit.samples.size() < samples)
            hit.samples.push_back(sample(m, title(titles, m.chat_id), around(m.text, match_position(m.text, *q).value_or(0))));
    }
    // Most matches first, equal counts by ascending person id. The indexes in hit_of no longer fit
    // after this, so it must stay the last step.
    std::ranges::stable_sort(hits, [](const PersonHit& a, const PersonHit& b) {
        return a.count != b.count ? a.count > b.count : a.person < b.person;
    });
    return hits;
}

std::vector<Sample> pick_samples(std::span<const model::ChatSummary> chats, std::span<const model::Message> messages,
                                 const SamplePick& pick) {
    return pick_samples(chats, messages, pick, platform::Zone::local());
}

std::vector<Sample> pick_samples(std::span<const model::ChatSummary> chats, std::span<const model::Message> messages,
                                 const SamplePick& pick, const platform::Zone& zone) {
    std::vector<Sample> out;
    if (pick.count == 0) return out;
    // A blank query becomes none, and then no word test applies.
    const auto q = pick.query ? prepared(*pick.query) : std::nullopt;
    const std::unordered_set<std::int64_t> groups(pick.group_chats.begin(), pick.group_chats.end());
    std::unordered_set<std::string> handle_keys;
    for (const auto& h : pick.handles) handle_keys.insert(contacts::key(h));
    const auto titles = titles_of(chats);

    // Decides whether a message qualifies. In the listed group chats only messages received from
    // one of the handles do; in other chats both directions do and handles are not looked at, so
    // the caller limits those by the messages passed in.
    const auto take = [&](const model::Message& m) -> bool {
        const bool in_group = groups.contains(m.chat_id);
        if (in_group && (m.is_from_me || !m.sender_handle || !handle_keys.contains(contacts::key(*m.sender_handle))))
            return false;
        const bool is_call = m.kind == model::MessageKind::call;
        // Calls need no text, ordinary messages need more than white space, and events are left
        // out.
        if (!is_call && !(m.kind == model::MessageKind::message && has_text(m))) return false;
        // No list lets every medium through, whereas an empty list lets none through.
        if (pick.mediums && std::ranges::find(*pick.mediums, medium(m)) == pick.mediums->end()) return false;
        if (pick.from || pick.to) {
            // Only a bound on the days excludes undated messages; without one they qualify like
            // the others.
            if (m.date.unix_seconds() == time::apple_epoch_unix && m.date.nanos() == 0) return false;
            const auto day = zone.day(m.date);
            // Both bounds are inclusive. They are compared with the result of zone.day as given,
            // without parsing, so they must be written in the same form.
            if (pick.from && day < *pick.from) return false;
            if (pick.to && day > *pick.to) return false;
        }
        // A word search is about what was written: a call has no words, whatever its record holds.
        if (q && (is_call || !contains(m.text, *q))) return false;
        return true;
    };
    const auto add = [&](const model::Message& m) {
        // A call shows its duration line. Other entries are cut around the match, or from the
        // beginning when there is no query.
        std::string shown = m.kind == model::MessageKind::call
                                ? call_text(m)
                                : around(m.text, q ? match_position(m.text, *q).value_or(0) : 0);
        auto s = sample(m, title(titles, m.chat_id), std::move(shown));
        s.group = groups.contains(m.chat_id);
        out.push_back(std::move(s));
    };
    // The direction of the walk is also the order of the result: oldest first or newest first.
    // Both loops stop as soon as enough samples are found.
    if (pick.oldest) {
        for (auto it = messages.begin(); it != messages.end() && out.size() < pick.count; ++it)
            if (take(*it)) add(*it);
    } else {
        for (auto it = messages.rbegin(); it != messages.rend() && out.size() < pick.count; ++it)
            if (take(*it)) add(*it);
    }
    return out;
}

std::vector<Sample> latest_samples(std::span<const model::ChatSummary> chats, std::span<const model::Message> messages,
                                   std::size_t n) {
    std::vector<Sample> out;
    const auto titles = titles_of(chats);
    // Takes ordinary messages with visible text only, newest first; fewer than n come back when
    // the list runs out.
    for (auto it = messages.rbegin(); it != messages.rend() && out.size() < n; ++it) {
        if (it->kind != model::MessageKind::message || !has_text(*it)) continue;
        out.push_back(sample(*it, title(titles, it->chat_id), around(it->text, 0)));
    }
    return out;
}

json::Value to_json(const Sample& s) {
    json::Value v = json::Value::object();
    v["date"] = json::time_value(s.date);
    v["from_me"] = s.from_me;
    v["sender"] = s.sender;
    v["chat"] = s.chat;
    v["text"] = s.text;
    v["medium"] = s.medium;
    v["group"] = s.group;
    // Null tells the reader that text is already complete or that the entry is a call.
    v["full"] = json::or_null(s.full);
    return v;
}

json::Value to_json(const PersonHit& h) {
    json::Value v = json::Value::object();
    v["person"] = h.person;
    v["count"] = h.count;
    v["samples"] = json::list_value(h.samples, [](const Sample& s) { return to_json(s); });
    return v;
}

json::Result<SamplePick> read_sample_pick(const json::Value& v) {
    SamplePick pick;
    const auto trailing = [](json::Field f) {
        f.missing = json::Missing::defaulted;
        return f;
    };
    const auto strings = [](const json::Value& x) { return json::read_list(x, json::read_string); };
    const auto ids = [](const json::Value& x) { return json::read_list(x, json::read_i64); };
    // The order is that of the array form. Only count is required; the other fields keep the
    // defaults of SamplePick when left out.
    const json::Field fields[] = {
        json::required_field("count", pick.count, json::read_u64),
        json::default_field("oldest", pick.oldest, json::read_bool),
        trailing(json::optional_field("from", pick.from, json::read_string)),
        trailing(json::optional_field("to", pick.to, json::read_string)),
        trailing(json::optional_field("mediums", pick.mediums, strings)),
        trailing(json::optional_field("query", pick.query, json::read_string)),
        json::default_field("group_chats", pick.group_chats, ids),
        json::default_field("handles", pick.handles, strings),
    };
    if (auto r = json::read_record(v, "struct SamplePick", fields); !r) return std::unexpected(r.error());
    return pick;
}

}  // namespace tk_core::api
