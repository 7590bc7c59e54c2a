#include "library/messages.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.hpp"
#include "library/attachments.hpp"
#include "library/deleted_parts.hpp"
#include "library/handles.hpp"
#include "library/library.hpp"
#include "foundation/snapshot_files.hpp"
#include "decoders/summary.hpp"
#include "decoders/typedstream.hpp"

namespace tk_core::library {

namespace {

using model::Message;
using time::UtcTime;

// One message row of the main statement.
struct Raw {
    std::int64_t rowid = 0;
    std::string guid;
    std::optional<std::string> text;
    std::optional<std::string> body;
    std::int64_t handle_id = 0;
    bool is_from_me = false;
    std::string service;
    std::int64_t date = 0;
    std::int64_t chat_id = 0;
    std::optional<std::string> associated_guid;
    std::int64_t associated_type = 0;
    std::optional<std::string> associated_emoji;
    std::optional<std::string> thread_originator;
    std::int64_t date_edited = 0;
    std::int64_t date_retracted = 0;
    std::int64_t item_type = 0;
    std::int64_t group_action_type = 0;
    std::optional<std::string> group_title;
    std::optional<std::string> balloon_bundle_id;
    std::int64_t other_handle = 0;
    std::optional<std::string> summary_info;
    std::int64_t date_recovered = 0;
    std::int64_t part_count = 0;
    std::int64_t deleted = 0;
    std::optional<std::int64_t> delete_date;
};

// Optional columns of "message" (9 to 22) with the constant selected when a table lacks them.
constexpr std::pair<std::string_view, std::string_view> optional_columns[] = {
    {"associated_message_guid", "NULL"}, {"associated_message_type", "0"}, {"associated_message_emoji", "NULL"},
    {"thread_originator_guid", "NULL"},  {"date_edited", "0"},             {"date_retracted", "0"},
    {"item_type", "0"},                  {"group_action_type", "0"},       {"group_title", "NULL"},
    {"balloon_bundle_id", "NULL"},       {"other_handle", "0"},            {"message_summary_info", "NULL"},
    {"date_recovered", "0"},             {"part_count", "0"},
};

std::string main_statement(const Library& lib, std::span<const std::int64_t> chat_ids) {
    std::vector<std::string> cols;
    for (const auto& [name, absent] : optional_columns)
        cols.push_back(lib.message_columns().contains(name) ? fmt::format("m.{}", name) : std::string(absent));
    return fmt::format(
        "select m.ROWID, m.guid, m.text, m.attributedBody, m.handle_id, m.is_from_me, coalesce(m.service,''), m.date, j.chat_id,\n"
        "                    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},\n"
        "                    {}, {}, {}, j.deleted, j.delete_date\n"
        "             from message m join ({}) j on j.message_id = m.ROWID\n"
        "             where j.chat_id in ({}) order by m.date, m.ROWID, j.deleted",
        cols[0], cols[1], cols[2], cols[3], cols[4], cols[5], cols[6], cols[7], cols[8], cols[9], cols[10], cols[11],
        cols[12], cols[13], chat_links(lib), fmt::join(chat_ids, ","));
}

// Reads every column as its own storage class; a value of another class (or text that is not
// UTF-8) makes the row unreadable.
std::optional<Raw> read_raw(const sqlite::Statement& st) {
    bool ok = true;
    auto need = [&]<class T>(sqlite::Read<T> read) -> T {
        if (!read) {
            ok = false;
            return T{};
        }
        return std::move(*read);
    };
    auto int_or_0 = [&](int col) { return need(st.opt_integer(col)).value_or(0); };
    Raw r;
    r.rowid = need(st.integer(0));
    r.guid = need(st.utf8_text(1));
    r.text = need(st.opt_utf8_text(2));
    r.body = need(st.opt_blob(3));
    r.handle_id = int_or_0(4);
    r.is_from_me = int_or_0(5) != 0;
    r.service = need(st.utf8_text(6));
    r.date = int_or_0(7);
    r.chat_id = need(st.integer(8));
    r.associated_guid = need(st.opt_utf8_text(9));
    r.associated_type = int_or_0(10);
    r.associated_emoji = need(st.opt_utf8_text(11));
    r.thread_originator = need(st.opt_utf8_text(12));
    r.date_edited = int_or_0(13);
    r.date_retracted = int_or_0(14);
    r.item_type = int_or_0(15);
    r.group_action_type = int_or_0(16);
    r.group_title = need(st.opt_utf8_text(17));
    r.balloon_bundle_id = need(st.opt_utf8_text(18));
    r.other_handle = int_or_0(19);
    r.summary_info = need(st.opt_blob(20));
    r.date_recovered = int_or_0(21);
    r.part_count = int_or_0(22);
    r.deleted = need(st.integer(23));
    r.delete_date = need(st.opt_integer(24));
    if (!ok) return std::nullopt;
    return r;
}

// Removes every U+FFFC and U+FFFD, then trims white space.
std::string clean_text(std::string&& text) {
    // Both characters start with the byte EF; most texts hold neither.
    if (text.find('\xEF') == std::string::npos) {
        const auto trimmed = text::trim_white_space(text);
        if (trimmed.size() == text.size()) return std::move(text);
        return std::string(trimmed);
    }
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

std::string text_of(Raw& r) {
    if (r.text && !text::is_blank(*r.text)) return clean_text(std::move(*r.text));
    if (r.body) {
        if (auto decoded = typedstream::decode_text(*r.body)) return clean_text(std::move(*decoded));
    }
    return {};
}

struct Sender {
    std::string label;
    std::optional<std::string> handle;
};

// The label of a handle row id: the contact name, else the handle's id, else "Unknown sender".
Sender sender_of_handle(const Library& lib, const HandleMap& handles, std::int64_t handle_id) {
    const auto found = handles.find(handle_id);
    if (found == handles.end()) return {"Unknown sender", std::nullopt};
    auto name = lib.contacts().lookup_detail(found->second.id).first;
    return {name ? std::move(*name) : found->second.id, found->second.id};
}

Sender sender_of(const Library& lib, const HandleMap& handles, const Raw& r) {
    if (r.is_from_me) return {"Me", std::nullopt};
    return sender_of_handle(lib, handles, r.handle_id);
}

std::string event_text(const Library& lib, const HandleMap& handles, const Raw& r, const std::string& sender_label) {
    const std::string actor = r.is_from_me ? "You" : r.handle_id != 0 ? sender_label : "Someone";
    const std::string other = r.other_handle != 0 ? sender_of_handle(lib, handles, r.other_handle).label : "someone";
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
    std::string target;
    model::Reaction reaction;
    std::int64_t type = 0;
};

bool is_reaction(const Raw& r) {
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

void place_reactions(std::vector<Message>& messages, const std::unordered_map<std::string, std::size_t>& by_guid,
                     std::vector<PendingReaction>& pending) {
    for (auto& p : pending) {
        const auto found = by_guid.find(p.target);
        if (found == by_guid.end()) continue;
        auto& on = messages[found->second].reactions;
        const auto& r = p.reaction;
        if (p.type >= 3000) {
            // A removal takes away the last matching reaction of the same sender, only that one.
            const auto last = std::find_if(on.rbegin(), on.rend(), [&](const model::Reaction& x) {
                return x.kind == r.kind && x.sender_label == r.sender_label;
            });
            if (last != on.rend()) on.erase(std::next(last).base());
            continue;
        }
        // A sender keeps one tapback on a message; stickers stack.
        std::erase_if(on, [&](const model::Reaction& x) {
            return x.sender_label == r.sender_label && x.kind != "Sticker" && r.kind != "Sticker";
        });
        on.push_back(std::move(p.reaction));
    }
}

// Edits and unsends recorded in the message summary.
void apply_summary(Message& m, const summary::Summary& s, std::int64_t stored_part_count) {
    auto& h = m.history;
    h.versions = s.versions;
    const bool fully_unsent = s.fully_unsent();
    if (!m.unsent_at && fully_unsent) {
        h.unsent_time_is_last_change = m.edited_at.has_value();
        m.unsent_at = m.edited_at;
        if (s.edited_parts.empty()) m.edited_at.reset();
    } else if (!fully_unsent && !s.retracted_parts.empty()) {
        h.unsent_parts.assign(s.retracted_parts.begin(), s.retracted_parts.end());
        h.last_change_at = m.edited_at;
        if (s.edited_parts.empty()) m.edited_at.reset();
    }
    if (stored_part_count <= 0) h.part_count = s.message_parts.size();
}

bool worth_keeping(const Message& m, bool summary_fully_unsent) {
    const auto& h = m.history;
    return !m.text.empty() || m.kind == model::MessageKind::event || !m.attachments.empty() || m.unsent_at ||
           !h.unsent_parts.empty() || summary_fully_unsent || !h.versions.empty() || h.in_recently_deleted ||
           !h.deleted_parts.empty();
}

// The message of a row that is not a tapback, without what is read after the rows (attachments
// and deleted parts). Sets `fully_unsent` when its summary says the whole message was unsent.
Message make_message(const Library& lib, const HandleMap& handles, Raw& r, Sender sender, UtcTime date,
                     bool& fully_unsent) {
    Message m;
    m.guid = std::move(r.guid);
    m.chat_id = r.chat_id;
    m.row_id = r.rowid;
    m.date = date;
    m.is_from_me = r.is_from_me;
    m.service = std::move(r.service);
    if (r.item_type != 0) {
        m.kind = model::MessageKind::event;
        m.text = event_text(lib, handles, r, sender.label);
    } else {
        m.text = text_of(r);
    }
    m.sender_label = std::move(sender.label);
    m.sender_handle = std::move(sender.handle);
    m.link_preview = r.balloon_bundle_id && r.balloon_bundle_id->find("URLBalloonProvider") != std::string::npos;
    if (r.thread_originator && !r.thread_originator->empty()) m.reply_to = std::move(r.thread_originator);
    m.edited_at = apple_time(r.date_edited);
    m.unsent_at = apple_time(r.date_retracted);
    auto& h = m.history;
    h.recovered_at = apple_time(r.date_recovered);
    h.part_count = r.part_count > 0 ? static_cast<std::uint64_t>(r.part_count) : 0;
    if (r.deleted != 0) {
        h.in_recently_deleted = true;
        if (r.delete_date) h.deleted_at = apple_time(*r.delete_date);
    }
    fully_unsent = false;
    if (r.summary_info && !r.summary_info->empty()) {
        if (auto s = summary::parse(*r.summary_info, apple_time(r.date))) {
            fully_unsent = s->fully_unsent();
            apply_summary(m, *s, r.part_count);
        }
    }
    return m;
}

// What the rows give before attachments and deleted parts are read: the messages in statement
// order (not yet checked against the keep rule), the tapbacks, and every kept row's id.
struct FirstPass {
    std::vector<Message> messages;
    std::vector<bool> fully_unsent;  // per message
    std::vector<PendingReaction> pending;
    std::vector<std::int64_t> ids;
};

// An upper bound of the rows the main statement gives, so that the result is allocated once.
std::size_t row_estimate(const Library& lib, std::span<const std::int64_t> chat_ids) {
    auto st = lib.conn().prepare(
        fmt::format("select count(*) from ({}) j where j.chat_id in ({})", chat_links(lib), fmt::join(chat_ids, ",")));
    if (!st || st->step() != sqlite::Step::row) return 0;
    const auto n = st->integer(0);
    return n && *n > 0 ? static_cast<std::size_t>(*n) : 0;
}

// Reads the rows in statement order and turns each into a message or a pending tapback at once,
// so that the rows are never held all together beside the messages.
std::expected<FirstPass, Error> first_pass(const Library& lib, const HandleMap& handles,
                                           std::span<const std::int64_t> chat_ids) {
    auto st = lib.conn().prepare(main_statement(lib, chat_ids));
    if (!st) return std::unexpected(Error::from_database(st.error()));
    FirstPass out;
    const auto estimate = row_estimate(lib, chat_ids);
    out.messages.reserve(estimate);
    out.ids.reserve(estimate);
    // Rows of one message are adjacent (ordered by date, then row id): a message is kept once per
    // chat, from its first row (the stored link before the Recently Deleted one).
    std::int64_t current = 0;
    std::vector<std::int64_t> chats_of_current;
    st->for_each([&](const sqlite::Statement& row) {
        auto raw = read_raw(row);
        if (!raw) return;
        auto& r = *raw;
        if (out.ids.empty() || r.rowid != current) {
            current = r.rowid;
            chats_of_current.clear();
        } else if (std::ranges::find(chats_of_current, r.chat_id) != chats_of_current.end()) {
            return;
        }
        chats_of_current.push_back(r.chat_id);
        out.ids.push_back(r.rowid);
        const UtcTime date = apple_time(r.date).value_or(UtcTime::apple_epoch());
        auto sender = sender_of(lib, handles, r);
        if (is_reaction(r)) {
            out.pending.push_back({reaction_target(*r.associated_guid),
                                   {reaction_kind(r.associated_type), std::move(r.associated_emoji),
                                    std::move(sender.label), date, r.is_from_me},
                                   r.associated_type});
            return;
        }
        bool fully_unsent = false;
        out.messages.push_back(make_message(lib, handles, r, std::move(sender), date, fully_unsent));
        out.fully_unsent.push_back(fully_unsent);
    });
    return out;
}

}  // namespace

std::expected<std::vector<Message>, Error> read_messages_database(const Library& lib,
                                                                  std::span<const std::int64_t> chat_ids) {
    if (chat_ids.empty()) return std::vector<Message>{};
    auto handle_map = handles(lib);
    if (!handle_map) return std::unexpected(handle_map.error());
    auto pass = first_pass(lib, *handle_map, chat_ids);
    if (!pass) return std::unexpected(pass.error());
    auto attachments = attachments_for(lib, pass->ids);
    if (!attachments) return std::unexpected(attachments.error());
    auto deleted = deleted_parts(lib.conn(), lib.tables().contains("recoverable_message_part"), pass->ids);
    if (!deleted) return std::unexpected(deleted.error());

    // Complete each message and keep those worth showing, in place.
    auto& out = pass->messages;
    std::unordered_map<std::string, std::size_t> by_guid;
    by_guid.reserve(out.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& m = out[i];
        // Only the first row of a message linked to two chats gets its attachments.
        if (auto group = attachments->extract(m.row_id)) m.attachments = std::move(group.mapped());
        if (const auto parts = deleted->find(m.row_id); parts != deleted->end()) m.history.deleted_parts = parts->second;
        if (!worth_keeping(m, pass->fully_unsent[i])) continue;
        if (kept != i) out[kept] = std::move(m);
        by_guid.insert_or_assign(out[kept].guid, kept);
        ++kept;
    }
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
    place_reactions(out, by_guid, pass->pending);
    return std::move(out);
}

}  // namespace tk_core::library
