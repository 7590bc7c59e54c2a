#include "library/messages.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/memory.hpp"
#include "common/text.hpp"
#include "library/attachments.hpp"
#include "library/deleted_parts.hpp"
#include "library/handles.hpp"
#include "library/message_rows.hpp"
#include "library/library.hpp"
#include "foundation/snapshot_files.hpp"
#include "decoders/summary.hpp"
#include "decoders/typedstream.hpp"

namespace tk_core::library {

namespace {

using model::Message;
using time::UtcTime;

// Fewer messages, or tapbacks to place, than these are not worth a thread of their own.
constexpr std::size_t min_share_messages = 50'000;
constexpr std::size_t min_share_tapbacks = 1'000;

// Removes every U+FFFC and U+FFFD, then trims white space.
std::string clean_text(std::string_view text) {
    // Both characters start with the byte EF; most texts hold neither.
    if (text.find('\xEF') == std::string_view::npos) return std::string(text::trim_white_space(text));
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "\xEF\xBF\xBC") == 0 || text.compare(i, 3, "\xEF\xBF\xBD") == 0) {
            i += 3;
            continue;
        }
        kept += text[i++];
    }
    return std::string(text::trim_white_space(kept));
}

// The text of a row, copied once from the engine's memory; `cut` is set when it is the readable
// start of a body stored cut short.
std::string text_of(const MessageRow& r, bool* cut = nullptr) {
    if (r.text) {
        // A text that is not blank is kept (cleaned) even when cleaning leaves nothing.
        const auto trimmed = text::trim_white_space(*r.text);
        if (!trimmed.empty()) return trimmed.find('\xEF') == std::string_view::npos ? std::string(trimmed) : clean_text(*r.text);
    }
    if (r.body) {
        if (auto decoded = typedstream::body_text(*r.body)) {
            if (cut) *cut = decoded->cut;
            return clean_text(decoded->text);
        }
    }
    return {};
}

// Shared by every message of the sender, so that a read keeps one copy of each text.
struct Sender {
    model::SharedText label;
    model::OptionalSharedText handle;
};

// Sender labels by handle row id, looked up once per read: the contact name, else the handle's
// id, else "Unknown sender". A sender given stays in place while others are looked up. Each
// thread of a read has its own, so that the texts' counts are not contended.
class Senders {
public:
    Senders(const Library& lib, const HandleMap& handles) : lib_(lib), handles_(handles) {}
    Senders(const Senders& o) : lib_(o.lib_), handles_(o.handles_) {}

    const Sender& of_handle(std::int64_t handle_id) {
        // Handle row ids are mostly small: those are found by place, without hashing.
        if (handle_id >= 0 && handle_id < by_place_limit) {
            const auto i = static_cast<std::size_t>(handle_id);
            if (i >= by_place_.size()) by_place_.resize(i + 1);
            if (!by_place_[i]) by_place_[i] = std::make_unique<Sender>(look_up(handle_id));
            return *by_place_[i];
        }
        auto [at, fresh] = cache_.try_emplace(handle_id);
        if (fresh) at->second = look_up(handle_id);
        return at->second;
    }

    const Sender& of(const MessageRow& r) { return r.is_from_me ? me_ : of_handle(r.handle_id); }

    // The service texts, shared alike.
    const model::SharedText& service(std::string_view s) { return services_.get(s); }

private:
    Sender look_up(std::int64_t handle_id) const {
        const auto found = handles_.find(handle_id);
        if (found == handles_.end()) return {"Unknown sender", std::nullopt};
        auto name = lib_.contacts().lookup_detail(found->second.id).first;
        return {name ? std::move(*name) : found->second.id, found->second.id};
    }

    static constexpr std::int64_t by_place_limit = 1 << 16;
    const Library& lib_;
    const HandleMap& handles_;
    Sender me_{"Me", std::nullopt};
    std::vector<std::unique_ptr<Sender>> by_place_;
    std::unordered_map<std::int64_t, Sender> cache_;
    model::TextPool services_;
};

std::string event_text(Senders& senders, const MessageRow& r, const std::string& sender_label) {
    const std::string actor = r.is_from_me ? "You" : r.handle_id != 0 ? sender_label : "Someone";
    const std::string other = r.other_handle != 0 ? senders.of_handle(r.other_handle).label.str() : "someone";
    switch (r.item_type) {
        case 1:
            return r.group_action_type == 1 ? fmt::format("{} removed {} from the conversation", actor, other)
                                            : fmt::format("{} added {} to the conversation", actor, other);
        case 2: return fmt::format("{} named the conversation \"{}\"", actor, r.group_title.value_or(""));
        case 3:
            if (r.group_action_type == 0) return fmt::format("{} left the conversation", actor);
            if (r.group_action_type == 1) return fmt::format("{} changed the group photo", actor);
            return fmt::format("{} changed a conversation setting (event 3.{})", actor, r.group_action_type);
        default: return fmt::format("Conversation event (type {})", r.item_type);
    }
}

// A tapback row waiting to be placed on its target.
struct PendingReaction {
    RowOrder order;
    std::string target;
    model::Reaction reaction;
    std::int64_t type = 0;
};

bool is_reaction(const MessageRow& r) {
    return r.associated_guid && r.associated_type >= 1000 && r.associated_type <= 3999;
}

std::string reaction_target(std::string_view associated) {
    if (const auto slash = associated.rfind('/'); slash != std::string_view::npos) associated.remove_prefix(slash + 1);
    while (associated.starts_with("bp:")) associated.remove_prefix(3);
    return std::string(associated);
}

std::string reaction_kind(std::int64_t type) {
    switch (type % 1000) {
        case 0: return type == 1000 ? "Sticker" : "Loved";
        case 1: return "Liked";
        case 2: return "Disliked";
        case 3: return "Laughed";
        case 4: return "Emphasized";
        case 5: return "Questioned";
        case 6: return "Emoji";
        case 7: return "Sticker";
        default: return "Reaction";
    }
}

// The last message of each guid a tapback names.
using GuidIndex = std::unordered_map<std::string_view, std::size_t>;

void place_reaction(Message& m, PendingReaction& p) {
    auto& on = m.reactions.edit();
    const auto& r = p.reaction;
    if (p.type >= 3000) {
        // A removal takes away the last matching reaction of the same sender, only that one.
        const auto last = std::find_if(on.rbegin(), on.rend(), [&](const model::Reaction& x) {
            return x.kind == r.kind && x.sender_label == r.sender_label;
        });
        if (last != on.rend()) on.erase(std::next(last).base());
        return;
    }
    // A sender keeps one tapback on a message; stickers stack.
    std::erase_if(on, [&](const model::Reaction& x) {
        return x.sender_label == r.sender_label && x.kind != "Sticker" && r.kind != "Sticker";
    });
    on.push_back(std::move(p.reaction));
}

// Tapbacks are placed in their order, each message's by one thread: the messages are shared among
// the threads by place.
void place_reactions(std::vector<Message>& messages, const GuidIndex& by_guid, std::vector<PendingReaction>& pending) {
    constexpr auto none = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> target(pending.size(), none);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (const auto found = by_guid.find(pending[i].target); found != by_guid.end()) target[i] = found->second;
    }
    const auto parts = static_cast<unsigned>(std::clamp<std::size_t>(pending.size() / min_share_tapbacks, 1, most_threads()));
    auto place = [&](unsigned k) {
        const std::size_t from = messages.size() * k / parts, to = messages.size() * (k + 1) / parts;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (target[i] >= from && target[i] < to) place_reaction(messages[target[i]], pending[i]);
        }
    };
    std::vector<std::jthread> threads;
    for (unsigned k = 1; k < parts; ++k) threads.emplace_back(place, k);
    place(0);
}

// A stored count of parts as the message keeps it; no real message comes near the cap.
std::uint32_t part_count_of(std::uint64_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Edits and unsends recorded in the message summary. Most summaries record neither, and the
// history is made only for one that does.
void apply_summary(Message& m, const summary::Summary& s, std::int64_t stored_part_count) {
    if (!s.versions.empty()) m.history.edit().versions = s.versions;
    const bool fully_unsent = s.fully_unsent();
    if (!m.history->unsent_at && fully_unsent) {
        auto& h = m.history.edit();
        if (h.edited_at) h.unsent_time_is_last_change = true;
        h.unsent_at = h.edited_at;
        if (s.edited_parts.empty()) h.edited_at.reset();
    } else if (!fully_unsent && !s.retracted_parts.empty()) {
        auto& h = m.history.edit();
        h.unsent_parts.assign(s.retracted_parts.begin(), s.retracted_parts.end());
        h.last_change_at = h.edited_at;
        if (s.edited_parts.empty()) h.edited_at.reset();
    }
    if (stored_part_count <= 0) m.part_count = part_count_of(s.message_parts.size());
}

bool worth_keeping(const Message& m, bool has_attachments, bool summary_fully_unsent) {
    const auto& h = *m.history;
    return !m.text.empty() || m.kind == model::MessageKind::event || has_attachments || h.unsent_at ||
           !h.unsent_parts.empty() || summary_fully_unsent || !h.versions.empty() || h.in_recently_deleted ||
           !h.deleted_parts.empty();
}

// Fills a new message from a row that is not a tapback, without what depends on its link (chat,
// Recently Deleted, attachments). Gives whether its summary says the whole message was unsent.
bool fill_message(Message& m, Senders& senders, const MessageRow& r, const Sender& sender, UtcTime date) {
    m.guid = r.guid;
    m.row_id = r.rowid;
    m.date = date;
    m.is_from_me = r.is_from_me;
    m.service = senders.service(r.service);
    if (r.item_type != 0) {
        m.kind = model::MessageKind::event;
        m.text = event_text(senders, r, sender.label);
    } else {
        bool cut = false;
        m.text = text_of(r, &cut);
        if (cut) m.history.edit().text_cut = true;
    }
    m.sender_label = sender.label;
    m.sender_handle = sender.handle;
    m.link_preview = r.balloon_bundle_id && r.balloon_bundle_id->find("URLBalloonProvider") != std::string_view::npos;
    if (r.thread_originator && !r.thread_originator->empty()) m.reply_to = std::string(*r.thread_originator);
    // The history is made only for a message that has one.
    if (const auto edited = apple_time(r.date_edited)) m.history.edit().edited_at = edited;
    if (const auto unsent = apple_time(r.date_retracted)) m.history.edit().unsent_at = unsent;
    if (const auto recovered = apple_time(r.date_recovered)) m.history.edit().recovered_at = recovered;
    if (r.part_count > 0) m.part_count = part_count_of(static_cast<std::uint64_t>(r.part_count));
    if (r.summary_info && !r.summary_info->empty()) {
        if (auto s = summary::parse(*r.summary_info, apple_time(r.date.value_or(0)))) {
            apply_summary(m, *s, r.part_count);
            return s->fully_unsent();
        }
    }
    return false;
}

// What one share of the rows gives besides its messages, which go straight into the result's
// slots (one slot per link): the slots it kept, in row id order, each with its place in
// statement order, its tapbacks, and the slots that take the attachments of a row once read.
struct Share {
    std::vector<std::size_t> kept;
    std::vector<RowOrder> order;
    std::vector<PendingReaction> pending;
    std::vector<std::pair<std::size_t, std::int64_t>> attached;  // slot, message row id
};

// Makes the rows of one message: one message or tapback per link, a message into the link's slot.
// `attached` holds the messages that have attachments.
void add_rows(Share& out, std::span<Message> slots, Senders& senders, const std::unordered_set<std::int64_t>& attached,
              const DeletedParts& deleted, const MessageRow& r, std::span<const Link> links, std::size_t place) {
    const UtcTime date = apple_time(r.date.value_or(0)).value_or(UtcTime::apple_epoch());
    const auto& sender = senders.of(r);
    if (is_reaction(r)) {
        for (const auto& link : links) {
            out.pending.push_back({RowOrder(r, link),
                                   reaction_target(*r.associated_guid),
                                   {reaction_kind(r.associated_type),
                                    r.associated_emoji ? std::optional<std::string>(*r.associated_emoji) : std::nullopt,
                                    sender.label, date, r.is_from_me},
                                   r.associated_type});
        }
        return;
    }
    // Made in place; a second link copies the first. A slot not kept is left for the caller.
    const auto mine = slots.subspan(place, links.size());
    const bool fully_unsent = fill_message(mine[0], senders, r, sender, date);
    for (std::size_t i = 1; i < links.size(); ++i) mine[i] = mine[0];
    const auto parts = deleted.find(r.rowid);
    for (std::size_t i = 0; i < links.size(); ++i) {
        const auto& link = links[i];
        auto& m = mine[i];
        m.chat_id = link.chat_id;
        if (link.deleted) {
            auto& h = m.history.edit();
            h.in_recently_deleted = true;
            if (link.delete_date) h.deleted_at = apple_time(*link.delete_date);
        }
        // Only the first row of a message linked to two chats gets its attachments.
        const bool has_attachments = i == 0 && attached.contains(r.rowid);
        if (has_attachments) out.attached.emplace_back(place, r.rowid);
        if (parts != deleted.end()) m.history.edit().deleted_parts = parts->second;
        if (!worth_keeping(m, has_attachments, fully_unsent)) continue;
        out.kept.push_back(place + i);
        out.order.push_back(RowOrder(r, link));
    }
}

// The result: the messages in row id order, each with its place in statement order (the
// places of the shares one after the other).
struct Rows {
    std::vector<Message> messages;
    std::vector<std::vector<RowOrder>> orders;
    std::vector<PendingReaction> pending;
};

bool in_order(const std::vector<std::vector<RowOrder>>& orders) {
    const RowOrder* last = nullptr;
    for (const auto& o : orders) {
        if (o.empty()) continue;
        if ((last && o.front() < *last) || !std::ranges::is_sorted(o)) return false;
        last = &o.back();
    }
    return true;
}

// Statement order from row id order: rows are mostly in date order already.
void into_statement_order(Rows& rows) {
    if (!in_order(rows.orders)) {
        std::vector<RowOrder> order;
        order.reserve(rows.messages.size());
        for (const auto& o : rows.orders) order.insert(order.end(), o.begin(), o.end());
        std::vector<std::size_t> from(order.size());
        for (std::size_t i = 0; i < from.size(); ++i) from[i] = i;
        std::ranges::sort(from, [&](std::size_t a, std::size_t b) { return order[a] < order[b]; });
        memory::permute(rows.messages, from);
    }
    std::ranges::sort(rows.pending, {}, &PendingReaction::order);
}

// The kept slots moved together in share order, the rest dropped; the shares' orders and
// tapbacks joined alike. Every slot moves towards the front: share k's kept slots go to
// [start[k], start[k + 1]). The shares move theirs at once, each on a thread of its own. Moving
// in order within a share never overwrites a kept slot of its own not yet moved; other shares
// write only below start[k] (earlier ones) or from start[k + 1] on (later ones), so a share's
// kept slots from start[k + 1] on are set aside first and put in place last.
Rows join(std::vector<Message> slots, std::vector<Share> shares) {
    const std::size_t n = shares.size();
    std::vector<std::size_t> start(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) start[k + 1] = start[k] + shares[k].kept.size();
    std::vector<std::size_t> aside_from(n);
    std::vector<std::vector<Message>> aside(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto& kept = shares[k].kept;
        aside_from[k] = k + 1 == n ? kept.size()
                                   : static_cast<std::size_t>(std::ranges::lower_bound(kept, start[k + 1]) - kept.begin());
        aside[k].reserve(kept.size() - aside_from[k]);
        for (std::size_t i = aside_from[k]; i < kept.size(); ++i) aside[k].push_back(std::move(slots[kept[i]]));
    }
    auto move_share = [&](std::size_t k) {
        const auto& kept = shares[k].kept;
        for (std::size_t i = 0; i < aside_from[k]; ++i) {
            if (kept[i] != start[k] + i) slots[start[k] + i] = std::move(slots[kept[i]]);
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 1; k < n; ++k) threads.emplace_back(move_share, k);
        if (n > 0) move_share(0);
    }
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t j = 0; j < aside[k].size(); ++j) slots[start[k] + aside_from[k] + j] = std::move(aside[k][j]);
    }
    aside = {};
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(start[n]), slots.end());

    Rows out;
    std::size_t pending = 0;
    for (const auto& s : shares) pending += s.pending.size();
    out.pending.reserve(pending);
    for (auto& s : shares) {
        out.orders.push_back(std::move(s.order));
        std::ranges::move(s.pending, std::back_inserter(out.pending));
        s = Share{};
    }
    out.messages = std::move(slots);
    return out;
}

// Every message's guid is looked for, the shares of the messages on threads of their own; the
// finds are then taken in message order, so that the last message of a guid stays.
GuidIndex targets_of(const Rows& rows) {
    constexpr auto none = std::numeric_limits<std::size_t>::max();
    GuidIndex out;
    out.reserve(rows.pending.size());
    for (const auto& p : rows.pending) out.try_emplace(p.target, none);
    if (out.empty()) return out;
    const auto& targets = out;
    const std::size_t n = rows.messages.size();
    const auto parts = static_cast<unsigned>(std::clamp<std::size_t>(n / min_share_messages, 1, most_threads()));
    std::vector<std::vector<std::pair<std::string_view, std::size_t>>> found(parts);
    auto look = [&](unsigned k) {
        for (std::size_t i = n * k / parts; i < n * (k + 1) / parts; ++i) {
            if (const auto at = targets.find(rows.messages[i].guid); at != targets.end()) found[k].emplace_back(at->first, i);
        }
    };
    {
        std::vector<std::jthread> threads;
        for (unsigned k = 1; k < parts; ++k) threads.emplace_back(look, k);
        look(0);
    }
    for (const auto& share : found)
        for (const auto& [guid, i] : share) out.find(guid)->second = i;
    std::erase_if(out, [](const auto& entry) { return entry.second == none; });
    return out;
}

// Room for every link's message, backed at once.
void make_slots(std::vector<Message>& slots, std::size_t links) {
    slots.reserve(links);
    memory::prefer_large_pages(slots);
    memory::back_now(slots, most_threads());
    slots.resize(links);
}

}  // namespace

unsigned most_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

RowKeep row_keep(const MessageRow& r) {
    if (is_reaction(r)) return RowKeep::never;
    if (r.item_type != 0 || apple_time(r.date_retracted)) return RowKeep::always;
    // A text with neither U+FFFC nor U+FFFD that is not blank stays when cleaned.
    if (r.text && !text::is_blank(*r.text) && r.text->find('\xEF') == std::string_view::npos) return RowKeep::always;
    if (!text_of(r).empty()) return RowKeep::always;
    if (!r.summary_info || r.summary_info->empty()) return RowKeep::when_marked;
    const auto s = summary::parse(*r.summary_info, apple_time(r.date.value_or(0)));
    return s && (s->fully_unsent() || !s->retracted_parts.empty() || !s->versions.empty()) ? RowKeep::always : RowKeep::when_marked;
}

bool keeps(RowKeep keep, const Link& link, bool first_link, bool has_attachments, bool has_deleted_parts) {
    if (keep != RowKeep::when_marked) return keep == RowKeep::always;
    return link.deleted || has_deleted_parts || (first_link && has_attachments);
}

std::expected<std::vector<Message>, Error> read_messages_database(const Library& lib,
                                                                  std::span<const std::int64_t> chat_ids) {
    if (chat_ids.empty()) return std::vector<Message>{};
    auto handle_map = handles(lib);
    if (!handle_map) return std::unexpected(handle_map.error());
    auto rows = MessageRows::of_chats(lib, chat_ids);
    if (!rows) return std::unexpected(rows.error());
    const auto& ids = rows->message_ids();
    auto deleted = deleted_parts(lib.conn(), lib.tables().contains("recoverable_message_part"), ids);
    if (!deleted) return std::unexpected(deleted.error());

    // Shares of the rows are made into messages on several threads, each into the slots of its
    // links in one result, then moved together in row id order. Which messages have attachments
    // is known before the scan; the attachments themselves, whose files are looked for, are read
    // beside it, on a connection of their own as every share of the scan but the first has.
    const unsigned parts = rows->parts_worth(most_threads());
    std::expected<std::unordered_map<std::int64_t, std::int64_t>, Error> counts;
    std::expected<AttachmentsByMessage, Error> attachments;
    std::jthread side;
    std::vector<Message> slots;
    if (parts == 1) {
        counts = attachment_counts(lib, ids);
        if (counts && !counts->empty()) attachments = attachments_for(lib, ids);
        make_slots(slots, rows->link_count());
    } else {
        auto conn = lib.reader();
        if (!conn) return std::unexpected(conn.error());
        side = std::jthread([&, conn = std::move(*conn)]() mutable { attachments = attachments_for(lib, conn, ids); });
        std::jthread counting([&] { counts = attachment_counts(lib, ids); });
        make_slots(slots, rows->link_count());
    }
    if (!counts) return std::unexpected(counts.error());
    std::unordered_set<std::int64_t> attached;
    attached.reserve(counts->size());
    for (const auto& entry : *counts) attached.insert(entry.first);
    counts = {};
    std::vector<Share> made(parts);
    for (auto& p : made) {
        p.kept.reserve(rows->link_count() / parts + 1);
        p.order.reserve(rows->link_count() / parts + 1);
    }
    std::vector<Senders> senders(parts, Senders(lib, *handle_map));
    auto scanned = rows->scan_parts(parts, [&](unsigned k, const MessageRow& r, std::span<const Link> links) {
        add_rows(made[k], slots, senders[k], attached, *deleted, r, links, rows->place_of(links));
    });
    if (side.joinable()) side.join();
    if (!scanned) return std::unexpected(scanned.error());
    if (!attachments) return std::unexpected(attachments.error());
    for (const auto& share : made) {
        for (const auto& [slot, rowid] : share.attached) {
            if (const auto group = attachments->find(rowid); group != attachments->end())
                slots[slot].attachments = std::move(group->second);
        }
    }
    Rows out = join(std::move(slots), std::move(made));
    into_statement_order(out);
    out.orders = {};
    place_reactions(out.messages, targets_of(out), out.pending);
    return std::move(out.messages);
}

}  // namespace tk_core::library
