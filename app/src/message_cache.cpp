#include "message_cache.hpp"

#include <algorithm>

namespace threadkeep {

std::vector<std::int64_t> MessageCache::key_of(std::span<const std::int64_t> chat_ids) {
    std::vector<std::int64_t> key(chat_ids.begin(), chat_ids.end());
    std::sort(key.begin(), key.end());
    return key;
}

MessageCache::Found MessageCache::find(std::span<const std::int64_t> key) const {
    std::lock_guard lock(mutex_);
    Found found{generation_, nullptr};
    if (entry_ && std::ranges::equal(entry_->key, key)) found.messages = entry_->messages;
    return found;
}

std::uint64_t MessageCache::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool MessageCache::store(std::vector<std::int64_t> key, Messages messages, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    entry_ = Entry{std::move(key), std::move(messages)};
    return true;
}

void MessageCache::clear() {
    std::lock_guard lock(mutex_);
    ++generation_;
    entry_.reset();
}

bool MessageCache::empty() const {
    std::lock_guard lock(mutex_);
    return !entry_.has_value();
}

}  // namespace threadkeep
