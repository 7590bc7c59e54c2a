#include <algorithm>

#include "library/library.hpp"

namespace tk_core::library {

std::expected<LoadedHistory, Error> Library::load(std::span<const std::int64_t> chat_ids) const {
    auto list = messages(chat_ids);
    if (!list) return std::unexpected(std::move(list.error()));
    // Stable, so messages of one instant keep the reader's order.
    std::ranges::stable_sort(*list, {}, &model::Message::date);
    return LoadedHistory{std::move(*list), 0};
}

}  // namespace tk_core::library
