/*
 * Decides message by message whether a selection keeps it, and totals what the kept ones hold.
 * Both apply and select build one Tests from the filter, ask it about the messages in the order
 * given and run count over the survivors, so their counters agree for the same input; apply
 * compacts the list it was handed, while select only records positions. The remaining functions
 * turn filters and counters into JSON and read filters back, with the same word tables serving
 * both directions.
 */
#include "queries/filter.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"
#include "contacts/contacts.hpp"

namespace tk_core::filter {

namespace {

// The words must stand in the order of the enumerators: word() indexes the table with the enum
// value and read_word casts the index back, so "sent" at index 1 is Direction::sent.
constexpr std::array<std::string_view, 3> direction_words = {"all", "sent", "received"};
constexpr std::array<std::string_view, 3> choice_words = {"include", "exclude", "only"};

// Compares exactly, case included, and returns the index of the match as the enum value. A value
// that is no string and an unknown word give different errors; the second is built from the
// allowed words.
template <class E, std::size_t N>
json::Result<E> read_word(const json::Value& v, const std::array<std::string_view, N>& words, std::string_view name) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, name));
    const auto& text = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == text) return static_cast<E>(i);
    return std::unexpected(json::unknown_variant(text, words));
}

// "include", "exclude" or "only" applied to whether a message has the property.
bool passes(DeletedFilter choice, bool has) {
    switch (choice) {
        case DeletedFilter::include: return true;
        case DeletedFilter::exclude: return !has;
        case DeletedFilter::only: return has;
    }
    // Reached only by a value outside the three enumerators, which then acts like include.
    return true;
}

// Either sign is enough, a deletion date or the flag. The deleted filter and the deleted counter
// share this test, so under DeletedFilter::only the counter equals included.
bool is_deleted(const model::Message& m) { return m.history->deleted_at.has_value() || m.history->in_recently_deleted; }

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Folds A to Z alone, without the locale; the bytes of other letters must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// What is prepared once per call.
struct Tests {
    // Held by reference, so the filter must outlive this object; apply and select keep both within
    // one call.
    const Filter& f;
    std::optional<std::string> keyword;
    std::vector<std::string> sender_keys;

    explicit Tests(const Filter& filter) : f(filter) {
        // A keyword of white space alone stays unset and drops nothing. " Hi " becomes "hi", ready
        // for a search in lower-cased text.
        if (filter.keyword) {
            const auto trimmed = text::trim_white_space(*filter.keyword);
            if (!trimmed.empty()) keyword = text::to_lower(trimmed);
        }
        // Made with the same function as the key of a message's handle in keeps, so both sides
        // compare in one form.
        for (const auto& s : filter.senders) sender_keys.push_back(contacts::key(s));
    }

    // All tests must pass, and the first failure drops the message. The keyword comes last because
    // it alone has to build and lower-case a text for the message.
    bool keeps(const model::Message& m) const {
        const bool is_call = m.kind == model::MessageKind::call;
        if (m.kind == model::MessageKind::event && !f.include_events) return false;
        if (f.calls == CallsFilter::exclude && is_call) return false;
        if (f.calls == CallsFilter::only && !is_call) return false;
        if (!passes(f.deleted, is_deleted(m))) return false;
        if (!passes(f.unsent, m.history->unsent_at.has_value())) return false;
        if (!passes(f.not_in_newer, m.history->not_in_newer_copy.has_value())) return false;
        if (f.start && m.date < *f.start) return false;
        if (f.end && m.date > *f.end) return false;
        if (f.direction == Direction::sent && !m.is_from_me) return false;
        if (f.direction == Direction::received && m.is_from_me) return false;
        // The sender list narrows received messages only: the user's own pass whatever it holds,
        // so a conversation keeps both sides. A received message without a handle cannot match and
        // is dropped.
        if (!sender_keys.empty() && !m.is_from_me) {
            if (!m.sender_handle) return false;
            if (std::ranges::find(sender_keys, contacts::key(*m.sender_handle)) == sender_keys.end()) return false;
        }
        // An empty list means every service; otherwise one match is enough.
        if (!f.services.empty() &&
            std::ranges::none_of(f.services, [&](const std::string& s) { return same_ascii_case_insensitive(s, m.service); }))
            return false;
        if (f.only_with_attachments && m.attachments.empty()) return false;
        if (keyword && !contains_keyword(m)) return false;
        return true;
    }

    // Searches the text and the attachment names as one string joined by spaces. Text "see" with
    // the attachment "plan.pdf" becomes "see plan.pdf", so the keyword "see plan" matches across
    // the join.
    bool contains_keyword(const model::Message& m) const {
        search_.assign(m.text);
        search_ += ' ';
        for (std::size_t i = 0; i < m.attachments.size(); ++i) {
            if (i > 0) search_ += ' ';
            search_ += m.attachments[i].name;
        }
        text::to_lower_into(search_, lowered_);
        return lowered_.find(*keyword) != std::string::npos;
    }

    // Reused for every message of the call.
    mutable std::string search_;
    // Mutable because the const tests write to it, which means one Tests must not be used by two
    // threads at once.
    mutable std::string lowered_;
};

// Adds one kept message to the totals. The true or false results add as 1 or 0, so those counters
// count messages, whereas the attachment counters and reactions count items: a message with three
// reactions adds 3.
void count(FilterStats& s, const model::Message& m) {
    s.attachments += m.attachments.size();
    for (const auto& a : m.attachments) {
        if (a.state == model::AttachmentState::missing) ++s.attachments_missing;
        if (a.state == model::AttachmentState::left_out) ++s.attachments_left_out;
    }
    s.reactions += m.reactions->size();
    s.edited += m.history->edited_at.has_value();
    s.unsent += m.history->unsent_at.has_value();
    s.calls += m.kind == model::MessageKind::call;
    s.deleted += is_deleted(m);
    s.recovered += m.history->recovered_at.has_value();
    s.edit_histories += !m.history->versions.empty();
    s.partly_unsent += !m.history->unsent_parts.empty();
    s.deleted_parts += !m.history->deleted_parts.empty();
    s.not_in_newer_copy += m.history->not_in_newer_copy.has_value();
    s.copies_differ += !m.history->copy_notes.empty();
}

json::Result<std::vector<std::string>> read_strings(const json::Value& v) { return json::read_list(v, json::read_string); }
json::Result<std::vector<std::int64_t>> read_ids(const json::Value& v) { return json::read_list(v, json::read_i64); }

// An optional field that the array form may leave out at its end.
json::Field trailing(json::Field f) {
    f.missing = json::Missing::defaulted;
    return f;
}

json::Value strings(const std::vector<std::string>& items) {
    return json::list_value(items, [](const std::string& s) { return json::Value(s); });
}

}  // namespace

// Events are what a default Filter drops, so setting this one flag is enough to keep everything.
Filter keep_all() {
    Filter f;
    f.include_events = true;
    return f;
}

std::string_view word(Direction d) { return direction_words[static_cast<std::size_t>(d)]; }
std::string_view word(CallsFilter c) { return choice_words[static_cast<std::size_t>(c)]; }
std::string_view word(DeletedFilter d) { return choice_words[static_cast<std::size_t>(d)]; }

json::Result<Direction> read_direction(const json::Value& v) {
    return read_word<Direction>(v, direction_words, "enum Direction");
}
json::Result<CallsFilter> read_calls_filter(const json::Value& v) {
    return read_word<CallsFilter>(v, choice_words, "enum CallsFilter");
}
json::Result<DeletedFilter> read_deleted_filter(const json::Value& v) {
    return read_word<DeletedFilter>(v, choice_words, "enum DeletedFilter");
}

Filtered apply(std::vector<model::Message> messages, const Filter& filter) {
    const Tests tests(filter);
    Filtered out;
    out.stats.loaded = messages.size();
    // Both the number kept so far and the next free place. If positions 0, 2 and 3 of five pass,
    // message 2 moves to place 1 and message 3 to place 2, and the erase below removes the last
    // two places.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!tests.keeps(messages[i])) continue;
        // The free place is never ahead of i, so only messages already tested are overwritten. The
        // comparison avoids moving a message onto itself.
        if (kept != i) messages[kept] = std::move(messages[i]);
        ++kept;
    }
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(kept), messages.end());
    // Runs after the erase so that each number follows the final position; whatever number a
    // message carried before is replaced.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        messages[i].number = i + 1;
        count(out.stats, messages[i]);
    }
    out.stats.included = messages.size();
    out.stats.excluded = out.stats.loaded - out.stats.included;
    out.messages = std::move(messages);
    return out;
}

// Counts while it walks, since nothing moves, and leaves the messages' own numbers as they are.
Selection select(std::span<const model::Message> messages, const Filter& filter) {
    const Tests tests(filter);
    Selection out;
    out.stats.loaded = messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!tests.keeps(messages[i])) continue;
        out.kept.push_back(i);
        count(out.stats, messages[i]);
    }
    out.stats.included = out.kept.size();
    out.stats.excluded = out.stats.loaded - out.stats.included;
    return out;
}

json::Value to_json(const FilterStats& s) {
    json::Value v = json::Value::object();
    v["loaded"] = s.loaded;
    v["included"] = s.included;
    v["excluded"] = s.excluded;
    v["attachments"] = s.attachments;
    v["attachments_missing"] = s.attachments_missing;
    v["attachments_left_out"] = s.attachments_left_out;
    v["reactions"] = s.reactions;
    v["edited"] = s.edited;
    v["unsent"] = s.unsent;
    v["calls"] = s.calls;
    v["deleted"] = s.deleted;
    v["recovered"] = s.recovered;
    v["edit_histories"] = s.edit_histories;
    v["partly_unsent"] = s.partly_unsent;
    v["deleted_parts"] = s.deleted_parts;
    v["not_in_newer_copy"] = s.not_in_newer_copy;
    v["copies_differ"] = s.copies_differ;
    return v;
}

json::Value to_json(const Filter& f) {
    json::Value v = json::Value::object();
    v["chat_ids"] = json::list_value(f.chat_ids, [](std::int64_t id) { return json::Value(id); });
    v["start"] = json::time_or_null(f.start);
    v["end"] = json::time_or_null(f.end);
    v["direction"] = word(f.direction);
    v["senders"] = strings(f.senders);
    v["services"] = strings(f.services);
    v["keyword"] = json::or_null(f.keyword);
    v["only_with_attachments"] = f.only_with_attachments;
    v["include_events"] = f.include_events;
    v["calls"] = word(f.calls);
    v["deleted"] = word(f.deleted);
    v["unsent"] = word(f.unsent);
    v["not_in_newer"] = word(f.not_in_newer);
    return v;
}

json::Result<Filter> read_filter(const json::Value& v) {
    Filter f;
    // The order of the entries is the order of the array form, so inserting one in the middle
    // would shift the meaning of the elements after it. The entries write into f, which has to
    // stay in place until the record is read.
    const json::Field fields[] = {
        json::default_field("chat_ids", f.chat_ids, read_ids),
        trailing(json::optional_field("start", f.start, json::read_time)),
        trailing(json::optional_field("end", f.end, json::read_time)),
        json::default_field("direction", f.direction, read_direction),
        json::default_field("senders", f.senders, read_strings),
        json::default_field("services", f.services, read_strings),
        trailing(json::optional_field("keyword", f.keyword, json::read_string)),
        json::default_field("only_with_attachments", f.only_with_attachments, json::read_bool),
        json::default_field("include_events", f.include_events, json::read_bool),
        json::default_field("calls", f.calls, read_calls_filter),
        json::default_field("deleted", f.deleted, read_deleted_filter),
        json::default_field("unsent", f.unsent, read_deleted_filter),
        json::default_field("not_in_newer", f.not_in_newer, read_deleted_filter),
    };
    if (auto r = json::read_record(v, "struct Filter", fields); !r) return std::unexpected(r.error());
    return f;
}

}  // namespace tk_core::filter
