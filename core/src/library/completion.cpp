// The messages of chosen chats completed with what the library's change logs kept: messages an
// earlier pull held and this copy no longer holds, and notes on messages that differ between pulls.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "library/chats.hpp"
#include "library/library.hpp"

namespace tk_core::library {

namespace {

model::Message from_log(const changelog::LoggedMessage& logged, std::int64_t chat_id, const changelog::ChangeLog& log) {
    model::Message m;
    m.guid = logged.guid;
    m.chat_id = chat_id;
    m.date = logged.date;
    m.is_from_me = logged.is_from_me;
    m.sender_label = logged.sender_label;
    m.sender_handle = logged.sender_handle;
    m.service = logged.service;
    m.text = logged.text;
    for (const auto& name : logged.attachments) {
        model::Attachment a;
        a.name = name;
        a.state = model::AttachmentState::missing;
        m.attachments.push_back(std::move(a));
    }
    auto& h = m.history.edit();
    h.not_in_newer_copy = model::CopyRef{"change log", log.newer_at};
    h.logged_from = log.older_at;
    return m;
}

}  // namespace

std::expected<std::vector<model::Message>, Error> Library::messages(std::span<const std::int64_t> chat_ids) const {
    const sqlite::MapRelease release(conn());
    auto list = read_messages(chat_ids);
    if (!list || change_logs().empty()) return list;
    auto chats = read_chats();
    if (!chats) return std::unexpected(chats.error());
    const auto placement = log_placement(*this, *chats);
    if (!placement) return std::unexpected(placement.error());
    const std::unordered_set<std::int64_t> wanted(chat_ids.begin(), chat_ids.end());
    std::unordered_set<std::string> added;
    // The first message of each guid, as a search of the list from its start finds it.
    std::unordered_map<std::string, std::size_t> first;
    for (std::size_t i = 0; i < list->size(); ++i) first.emplace((*list)[i].guid, i);
    for (const auto& log : change_logs()) {
        if (!placement->chat_of.empty()) {
            for (const auto& logged : log.removed) {
                const auto placed = placement->chat_of.find(logged.guid);
                if (placed == placement->chat_of.end() || !wanted.contains(placed->second)) continue;
                if (!added.insert(logged.guid).second) continue;
                first.emplace(logged.guid, list->size());
                list->push_back(from_log(logged, placed->second, log));
            }
        }
        for (const auto& change : log.changed) {
            if (const auto m = first.find(change.guid); m != first.end())
                (*list)[m->second].history.edit().copy_notes.push_back({"the earlier pull", log.older_at, change.differences});
        }
    }
    std::ranges::stable_sort(*list, {}, &model::Message::date);
    return list;
}

}  // namespace tk_core::library
