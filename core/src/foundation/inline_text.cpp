/*
 * Creates, copies, moves and frees the two storage forms of a text. A heap block has one owner at
 * a time: copying allocates a new block, and moving leaves the source empty.
 */
#include "foundation/inline_text.hpp"

#include <cstring>
#include <ostream>

namespace tk_core::model {

InlineText::InlineText(std::string_view s) { init(s); }

void InlineText::init(std::string_view s) {
    if (s.size() <= inline_capacity) {
        // An empty view may hold a null pointer, which memcpy must not be given.
        if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
        set_inline_size(s.size());
        return;
    }
    const Heap h{new char[s.size()], s.size()};
    std::memcpy(h.data, s.data(), s.size());
    std::memcpy(bytes_, &h, sizeof h);
    // A text of 39 bytes stays in place, one of 40 comes here. The tag lies behind the copied
    // pair, so neither overwrites the other.
    bytes_[tag_at] = on_heap;
}

InlineText::InlineText(const InlineText& o) {
    if (o.is_on_heap()) {
        init(o.view());
    } else {
        std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    }
}

InlineText::InlineText(InlineText&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    // Without this both destructors would free the same block.
    o.set_inline_size(0);
}

InlineText& InlineText::operator=(const InlineText& o) {
    // The copy is made before the old text is released, so a failed allocation leaves this one
    // unchanged.
    if (this != &o) *this = InlineText(o);
    return *this;
}

InlineText& InlineText::operator=(InlineText&& o) noexcept {
    if (this != &o) {
        release();
        std::memcpy(bytes_, o.bytes_, sizeof bytes_);
        o.set_inline_size(0);
    }
    return *this;
}

void InlineText::release() noexcept {
    if (is_on_heap()) delete[] heap().data;
    set_inline_size(0);
}

std::ostream& operator<<(std::ostream& os, const InlineText& t) { return os << t.view(); }

}  // namespace tk_core::model
