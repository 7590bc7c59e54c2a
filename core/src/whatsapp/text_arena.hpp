#pragma once
// Texts and blobs read from a statement, kept in blocks that never move, so that views into them
// stay valid while more rows are read and while other threads use the rows read before.
//
//   whatsapp::TextArena arena;
//   std::string_view kept = arena.keep(row_text);   // valid as long as the arena
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace tk_core::whatsapp {

class TextArena {
public:
    std::string_view keep(std::string_view bytes);

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t room_ = 0;
};

}  // namespace tk_core::whatsapp
