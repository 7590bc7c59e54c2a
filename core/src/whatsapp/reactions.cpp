/*
 * Turns a message's receipt blob into reactions in three steps: nested protobuf fields are walked
 * into raw candidates, these are reduced to what stands for each sender, and names and dates are
 * then filled in. Entries with a sender but no text skip the reduction and are appended at the
 * end, so they neither replace nor cancel a readable reaction. A missing sender stands for the
 * owner at every step.
 */
#include "whatsapp/reactions.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "decoders/proto.hpp"

namespace tk_core::whatsapp {

namespace {

using Fields = std::vector<proto::Field>;

struct Candidate {
    std::optional<std::string> sender;  // none: the owner
    std::string text;                   // empty: the sender withdrew their reaction
    std::optional<std::uint64_t> at;    // milliseconds since 1970
};

struct Unreadable {
    std::string sender;
    std::optional<std::uint64_t> at;
};

// The nested messages of every length-delimited field with this number, skipping those that do
// not parse.
template <class F>
void each_nested(const Fields& fields, std::uint32_t number, F&& fn) {
    for (const auto& f : fields) {
        if (f.number != number) continue;
        const auto* bytes = std::get_if<proto::Bytes>(&f.value);
        if (!bytes) continue;
        if (auto inner = proto::fields(bytes->value)) fn(*inner);
    }
}

// A field with the right number but another wire type is passed over and the search goes on.
std::optional<std::uint64_t> first_varint(const Fields& fields, std::uint32_t number) {
    for (const auto& f : fields) {
        if (f.number != number) continue;
        if (const auto* v = std::get_if<proto::Varint>(&f.value)) return v->value;
    }
    return std::nullopt;
}

// An empty sender counts as a missing one, so such an entry is taken as the owner's.
std::optional<std::string> sender_of(const Fields& entry) {
    auto s = proto::string(entry, 2);
    if (s && s->empty()) return std::nullopt;
    return s;
}

// Too long, an address, or a Latin letter: not an emoji.
bool could_be_emoji(std::string_view text) {
    // The limit is in bytes: a family emoji of four people and three joiners takes 4*4 + 3*3 = 25
    // and passes.
    if (text.size() > 40 || text.find('@') != std::string_view::npos) return false;
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// The reaction's own time unless it is missing, impossible or more than a day before the message.
time::UtcTime date_of(std::optional<std::uint64_t> at, const time::UtcTime& message_date) {
    if (!at) return message_date;
    auto t = time::UtcTime::from_unix_millis(static_cast<std::int64_t>(*at));
    if (!t) return message_date;
    // For a message at noon on the 10th, a reaction stamped 11:00 on the 9th gets the message's
    // date, while one stamped 13:00 keeps its own.
    auto earliest = message_date.plus(-86'400);
    if (earliest && *t < *earliest) return message_date;
    return *t;
}

// The current reactions: at most one per sender, the latest set last.
std::vector<Candidate> current(std::vector<Candidate> candidates) {
    // A missing time sorts as 0, before dated entries; equal times keep blob order, so the later
    // entry wins.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.at.value_or(0) < b.at.value_or(0); });
    std::vector<Candidate> list;
    for (auto& c : candidates) {
        // Must come before the erase: a text that is no emoji then leaves the sender's earlier
        // reaction standing.
        if (!c.text.empty() && !could_be_emoji(c.text)) continue;
        // Erasing and appending moves a sender to the end: A, B, then A again gives B, A. An empty
        // text only erases, which is how a withdrawal works.
        std::erase_if(list, [&](const Candidate& e) { return e.sender == c.sender; });
        if (!c.text.empty()) list.push_back(std::move(c));
    }
    return list;
}

}  // namespace

std::vector<model::Reaction> reactions(std::string_view receipt_info, const time::UtcTime& message_date,
                                       const Directory& directory, const contacts::Contacts& contacts) {
    std::vector<model::Reaction> out;
    auto top = proto::fields(receipt_info);
    if (!top) return out;

    std::vector<Candidate> candidates;
    std::vector<Unreadable> unreadable;
    each_nested(*top, 7, [&](const Fields& group) {
        each_nested(group, 1, [&](const Fields& entry) {
            auto text = proto::string(entry, 3);
            auto sender = sender_of(entry);
            // Missing text differs from empty text, which goes on as a withdrawal. With no sender
            // either, the entry is dropped.
            if (!text) {
                if (sender) unreadable.push_back({std::move(*sender), first_varint(entry, 4)});
                return;
            }
            candidates.push_back({std::move(sender), std::move(*text), first_varint(entry, 4)});
        });
        // These entries are read without a sender, which marks them as the owner's; text and time
        // sit one field number lower than above.
        each_nested(group, 2, [&](const Fields& entry) {
            auto text = proto::string(entry, 2);
            if (text) candidates.push_back({std::nullopt, std::move(*text), first_varint(entry, 3)});
        });
    });

    auto name_of = [&](const std::string& jid) {
        return directory.resolve(jid, std::nullopt, std::nullopt, contacts).name;
    };
    for (auto& c : current(std::move(candidates))) {
        model::Reaction r;
        r.kind = "Reaction";
        r.sender_label = c.sender ? name_of(*c.sender) : "Me";
        r.emoji = std::move(c.text);
        r.date = date_of(c.at, message_date);
        r.is_from_me = !c.sender;
        out.push_back(std::move(r));
    }
    // One person may appear here several times, and also beside their readable reaction.
    for (const auto& u : unreadable) {
        model::Reaction r;
        r.kind = std::string(unreadable_reaction);
        r.sender_label = name_of(u.sender);
        r.date = date_of(u.at, message_date);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tk_core::whatsapp
