/*
 * Matches two opened copies message by message on guid and records the outcome as a ChangeLog.
 * Each copy goes through all_messages, which filters and normalises it, before compare indexes
 * both sides. The older messages then yield the removed and changed entries, while the newer ones
 * give only a count. The lookup tables hold views and pointers into the two loaded results, so
 * those results must stay alive and unmodified until the log is built.
 */
#include "workspace/compare.hpp"

#include <unordered_map>
#include <unordered_set>

#include "workspace/workspace.hpp"

namespace tk_core::changelog {

namespace {

// A call is dropped by its kind whatever its id. Other messages are dropped by a case-sensitive id
// prefix, so "vm:7" goes but "x-vm:7" stays. If these stayed in, an id that differs between copies
// would be logged as one removal plus one addition.
bool never_logged(const model::Message& m) {
    const std::string_view id = m.guid;
    return m.kind == model::MessageKind::call || id.starts_with("wa-row:") || id.starts_with("wa-call-row:") ||
           id.starts_with("call-row:") || id.starts_with("vm:");
}

// A null chat is allowed: the title, key and handles then stay empty and is_group stays false. Of
// the attachments only the names are kept.
LoggedMessage removed_entry(const model::Message& m, const model::ChatSummary* chat) {
    LoggedMessage out{
        .guid = m.guid,
        .date = m.date,
        .is_from_me = m.is_from_me,
        .sender_label = m.sender_label,
        .sender_handle = m.sender_handle,
        .service = m.service,
        .text = m.text,
        .attachments = {},
        .chat_title = {},
        .chat_key = {},
        .chat_handles = {},
        .is_group = false,
    };
    for (const auto& a : m.attachments) out.attachments.push_back(a.name);
    if (chat != nullptr) {
        out.chat_title = chat->title;
        out.chat_key = chat_key(*chat);
        for (const auto& p : chat->participants) out.chat_handles.push_back(p.handle);
        out.is_group = chat->is_group;
    }
    return out;
}

}  // namespace

std::expected<std::pair<std::vector<model::ChatSummary>, std::vector<model::Message>>, library::Error>
all_messages(const library::Library& lib) {
    auto chats = lib.read_chats();
    if (!chats) return std::unexpected(std::move(chats.error()));
    std::vector<std::int64_t> ids;
    ids.reserve(chats->size());
    for (const auto& c : *chats) ids.push_back(c.id);
    auto messages = lib.read_stored(ids);
    if (!messages) return std::unexpected(std::move(messages.error()));
    // The load options belong to this copy alone, so each side of a comparison is normalised by
    // its own. Names survive, which lets removed_entry still list them.
    if (!lib.load_options().attachments) {
        for (auto& m : *messages) {
            for (auto& a : m.attachments) {
                a.state = model::AttachmentState::left_out;
                a.path.reset();
            }
        }
    }
    std::erase_if(*messages, never_logged);
    return std::pair{std::move(*chats), std::move(*messages)};
}

std::expected<ChangeLog, library::Error> compare(const library::Library& older, const library::Library& newer) {
    auto old_copy = all_messages(older);
    if (!old_copy) return std::unexpected(std::move(old_copy.error()));
    auto new_copy = all_messages(newer);
    if (!new_copy) return std::unexpected(std::move(new_copy.error()));
    const auto& [old_chats, old_messages] = *old_copy;
    const auto& new_messages = new_copy->second;

    std::unordered_map<std::int64_t, const model::ChatSummary*> chat_by_id;
    for (const auto& c : old_chats) chat_by_id.try_emplace(c.id, &c);
    std::unordered_map<std::string_view, const model::Message*> newer_by_id;
    newer_by_id.reserve(new_messages.size());
    // A repeated guid resolves to the last message here, whereas a repeated conversation id above
    // keeps the first.
    for (const auto& m : new_messages) newer_by_id.insert_or_assign(m.guid, &m);
    std::unordered_set<std::string_view> older_ids;
    older_ids.reserve(old_messages.size());
    for (const auto& m : old_messages) older_ids.insert(m.guid);

    ChangeLog log;
    for (const auto& m : old_messages) {
        const auto found = chat_by_id.find(m.chat_id);
        const model::ChatSummary* chat = found == chat_by_id.end() ? nullptr : found->second;
        if (const auto now = newer_by_id.find(m.guid); now != newer_by_id.end()) {
            const model::Message& n = *now->second;
            // The newer message is the first argument. The entry takes its guid, date, sender and
            // text from the newer message but its title from the older copy's conversation.
            auto notes = workspace::differences(n, m);
            if (notes.empty()) continue;
            log.changed.push_back(LoggedChange{n.guid, n.date, n.sender_label, chat ? chat->title : std::string(), n.text,
                                               std::move(notes)});
        } else {
            log.removed.push_back(removed_entry(m, chat));
        }
    }
    // With older ids A, B, C and newer ids B, C, D, A is removed, B and C are checked for
    // differences, and added becomes 1.
    for (const auto& m : new_messages)
        if (!older_ids.contains(m.guid)) ++log.added;
    log.older_at = workspace::copy_time(older);
    log.newer_at = workspace::copy_time(newer);
    log.kind = std::string(library::kind_word(library::kind_of(newer.source())));
    log.device_key = newer.device().key;
    // The id is derived from newer_at and kind, so both must be filled in first.
    log.id = log_id(log.newer_at, log.kind);
    return log;
}

}  // namespace tk_core::changelog
