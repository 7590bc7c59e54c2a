#pragma once
// The message cache of the reading commands: the messages loaded for a selection of chats, keyed
// by the sorted chat ids, and the answers the commands computed from them. Chat ids carry their
// source's position, so a cached list is only right for the workspace it was loaded from: every
// change of the open sources, the owners or demo mode starts a new generation, and a result
// computed in an older generation is never stored or served.
//
// It holds the newest selection and the largest one before it: the page reads the whole history
// (statistics, activity, people search) between the pages of one conversation, and a heavy user's
// whole history takes seconds to load again.
//
// The reading commands use it under the workspace lock (taken first; the cache's own lock is a
// leaf held only to compare, copy or replace):
//
//   auto key = MessageCache::key_of(chat_ids);
//   auto ws = state.workspace->lock();
//   auto found = state.message_cache.find(key);        // generation matches *ws
//   MessageCache::Messages messages = found.messages;
//   if (!messages) { auto h = ws->load(key); ...; messages = std::make_shared<...>(std::move(h->messages)); }
//   ws.unlock();
//   state.message_cache.store(std::move(key), messages, found.generation);  // dropped if changed since
//
// and every change does its clear() while it still holds the workspace lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "foundation/model.hpp"
#include "library/store.hpp"

namespace threadkeep {

class MessageCache {
public:
    using Messages = std::shared_ptr<const std::vector<tk_core::model::Message>>;

    // An answer as compact JSON text: a fraction of the memory of its parsed form, which for a
    // heavy user's master view runs to hundreds of megabytes.
    using Answer = std::shared_ptr<const std::string>;

    using Chats = std::shared_ptr<const std::vector<tk_core::model::ChatSummary>>;
    using Snapshots = std::shared_ptr<const std::vector<tk_core::library::SourceSnapshot>>;

    struct Found {
        std::uint64_t generation = 0;  // the generation this answer belongs to
        Messages messages;             // null on a miss
        std::uint64_t combined = 0;    // copies the load merged away
    };

    // A sorted copy of the ids: the key of a selection, whatever order the page sent.
    static std::vector<std::int64_t> key_of(std::span<const std::int64_t> chat_ids);

    // The stored messages when `key` is the stored key; with the current generation either way.
    Found find(std::span<const std::int64_t> key) const;
    std::uint64_t generation() const;
    // Stores the entry when `generation` is still the current one, keeping beside it the largest
    // earlier one; otherwise drops the pair and answers false.
    bool store(std::vector<std::int64_t> key, Messages messages, std::uint64_t generation,
               std::uint64_t combined = 0);

    // A command's answer computed in the current generation, by its key (the command and its
    // arguments); null when there is none.
    Answer find_answer(const std::string& key) const;
    // Keeps the answer when `generation` is still the current one (a few at a time, the oldest
    // dropped first); otherwise drops it and answers false.
    bool store_answer(std::string key, Answer answer, std::uint64_t generation);

    // The workspace's chats as read in `generation`, null when that is not the current one or they
    // were not kept yet.
    Chats find_chats(std::uint64_t generation) const;
    // Keeps the chats when `generation` is still the current one; otherwise answers false.
    bool store_chats(Chats chats, std::uint64_t generation);
    // The same for the open sources' snapshots, which the export preview describes.
    Snapshots find_snapshots(std::uint64_t generation) const;
    bool store_snapshots(Snapshots snapshots, std::uint64_t generation);

    // Empties the cache and starts a new generation.
    void clear();
    bool empty() const;

private:
    struct Entry {
        std::vector<std::int64_t> key;
        Messages messages;
        std::uint64_t combined = 0;
    };
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::vector<Entry> entries_;  // newest first, at most two
    std::map<std::string, Answer> answers_;
    std::vector<std::string> answer_order_;  // oldest first
    Chats chats_;
    Snapshots snapshots_;
};

}  // namespace threadkeep
