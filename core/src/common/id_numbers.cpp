/*
 * Numbers texts through an open-addressing table with linear probing. Nothing is ever removed, so
 * the first unused slot ends a search and takes the new text. hashes_, ends_ and text_ grow
 * together in number order, and rehash() refills the table from the stored hashes alone.
 */
#include "common/id_numbers.hpp"

#include <algorithm>
#include <functional>

namespace tk_core::ids {

// For 1000 more in an empty table, 4000 > 3072, so 1024 doubles to 2048.
void IdNumbers::reserve(std::size_t more) {
    std::size_t capacity = std::max<std::size_t>(slots_.size(), 1024);
    while ((size() + more) * 4 > capacity * 3) capacity *= 2;
    if (capacity != slots_.size()) rehash(capacity);
    hashes_.reserve(size() + more);
    ends_.reserve(size() + more);
}

void IdNumbers::prefetch(std::string_view id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[std::hash<std::string_view>{}(id) & (slots_.size() - 1)]);
}

std::uint32_t IdNumbers::of(std::string_view id) {
    // Keeps a slot free, without which the probe for a new text would never end; it also allocates
    // the first table.
    if ((size() + 1) * 4 > slots_.size() * 3) reserve(1);
    const std::uint64_t h = std::hash<std::string_view>{}(id);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (!slot.used) {
            // size() counts hashes_, so the number is taken before the push.
            slot = {tag, static_cast<std::uint32_t>(size()), true};
            hashes_.push_back(h);
            text_.append(id);
            ends_.push_back(text_.size());
            return slot.number;
        }
        if (slot.tag == tag && text(slot.number) == id) return slot.number;
    }
}

std::string_view IdNumbers::text(std::uint32_t number) const {
    const std::size_t start = number == 0 ? 0 : ends_[number - 1];
    return std::string_view(text_).substr(start, ends_[number] - start);
}

void IdNumbers::rehash(std::size_t capacity) {
    slots_.assign(capacity, Slot{});
    const std::size_t mask = capacity - 1;
    for (std::size_t n = 0; n < hashes_.size(); ++n) {
        std::size_t i = hashes_[n] & mask;
        while (slots_[i].used) i = (i + 1) & mask;
        slots_[i] = {static_cast<std::uint32_t>(hashes_[n] >> 32), static_cast<std::uint32_t>(n), true};
    }
}

}  // namespace tk_core::ids
