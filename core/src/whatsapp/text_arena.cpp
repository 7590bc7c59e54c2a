/*
 * Copies bytes into heap blocks of 1 MiB, filled front to back.
 */
#include "whatsapp/text_arena.hpp"

#include <cstring>

namespace tk_core::whatsapp {

namespace {

std::string_view copy(char* to, std::string_view bytes) {
    std::memcpy(to, bytes.data(), bytes.size());
    return {to, bytes.size()};
}

}  // namespace

std::string_view TextArena::keep(std::string_view bytes) {
    constexpr std::size_t block = std::size_t{1} << 20;
    if (bytes.empty()) return {};
    // Above 131,072 bytes a text gets its own block, and the current block stays in use.
    if (bytes.size() > block / 8) return copy(blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(bytes.size())).get(), bytes);
    // The old block's remainder is given up, at most 131,071 bytes.
    if (room_ < bytes.size()) {
        free_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(block)).get();
        room_ = block;
    }
    const auto kept = copy(free_, bytes);
    free_ += bytes.size();
    room_ -= bytes.size();
    return kept;
}

}  // namespace tk_core::whatsapp
