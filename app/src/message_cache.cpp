/*
 * Keeps the results of reading commands in memory and refuses those computed before the last
 * clear. A caller gets the generation number with its lookup, works without the cache's lock, and
 * hands the number back when storing; a number that no longer matches means a clear came in
 * between, and the result is dropped. Answers are looked up by key alone, which is enough because
 * a clear empties them in the same locked step that raises the number.
 */
#include "message_cache.hpp"

#include <algorithm>

namespace threadkeep {

namespace {

// Answers kept at a time: the page asks a handful of commands after each change.
constexpr std::size_t answer_limit = 16;

}  // namespace

std::vector<std::int64_t> MessageCache::key_of(std::span<const std::int64_t> chat_ids) {
    std::vector<std::int64_t> key(chat_ids.begin(), chat_ids.end());
    std::sort(key.begin(), key.end());
    return key;
}

MessageCache::Found MessageCache::find(std::span<const std::int64_t> key) const {
    std::lock_guard lock(mutex_);
    // The generation is read under the same lock as the entries, so a miss still gives the caller
    // the number it must pass to store.
    Found found{generation_, nullptr, 0};
    for (const auto& e : entries_) {
        if (!std::ranges::equal(e.key, key)) continue;
        found.messages = e.messages;
        found.combined = e.combined;
        break;
    }
    return found;
}

std::uint64_t MessageCache::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool MessageCache::store(std::vector<std::int64_t> key, Messages messages, std::uint64_t generation,
                         std::uint64_t combined) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    // An older entry for the same key goes first, so it can't be picked as the largest and kept
    // twice.
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
    const auto size = [](const Entry& e) { return e.messages ? e.messages->size() : 0; };
    // With A of 10 messages and B of 500 held, storing C of 50 keeps C and B and drops A. Null
    // messages count as 0, and on a tie the entry nearer the front wins.
    const auto largest = std::ranges::max_element(entries_, {}, size);
    std::vector<Entry> kept;
    kept.push_back(Entry{std::move(key), std::move(messages), combined});
    if (largest != entries_.end()) kept.push_back(std::move(*largest));
    entries_ = std::move(kept);
    return true;
}

MessageCache::Answer MessageCache::find_answer(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto at = answers_.find(key);
    return at == answers_.end() ? nullptr : at->second;
}

bool MessageCache::store_answer(std::string key, Answer answer, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    // The key is copied into the map first and moved only afterwards. Replacing an answer adds no
    // second order entry, so it keeps its old place and each key is listed once; a 17th key pushes
    // out the first.
    if (answers_.insert_or_assign(key, std::move(answer)).second) answer_order_.push_back(std::move(key));
    if (answer_order_.size() > answer_limit) {
        answers_.erase(answer_order_.front());
        answer_order_.erase(answer_order_.begin());
    }
    return true;
}

MessageCache::Chats MessageCache::find_chats(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return generation == generation_ ? chats_ : nullptr;
}

bool MessageCache::store_chats(Chats chats, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    chats_ = std::move(chats);
    return true;
}

MessageCache::Snapshots MessageCache::find_snapshots(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return generation == generation_ ? snapshots_ : nullptr;
}

bool MessageCache::store_snapshots(Snapshots snapshots, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    snapshots_ = std::move(snapshots);
    return true;
}

void MessageCache::clear() {
    std::lock_guard lock(mutex_);
    ++generation_;
    entries_.clear();
    chats_.reset();
    snapshots_.reset();
    answers_.clear();
    answer_order_.clear();
}

bool MessageCache::empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty() && answers_.empty() && !chats_ && !snapshots_;
}

}  // namespace threadkeep
