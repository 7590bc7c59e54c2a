/*
 * Prints shared texts, supplies the one empty string that blockless texts read as, and finds or
 * makes a pool's single text per distinct value.
 */
#include "foundation/shared_text.hpp"

#include <ostream>

namespace tk_core::model {

const std::string& SharedText::empty_text() noexcept {
    static const std::string none;
    return none;
}

std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.str(); }

std::ostream& operator<<(std::ostream& os, const OptionalSharedText& t) {
    if (!t) return os << "(none)";
    return os << *t;
}

const SharedText& TextPool::get(std::string_view s) {
    // Rows of one read mostly repeat the text before.
    if (last_ && *last_ == s) return *last_;
    auto found = texts_.find(s);
    if (found == texts_.end()) {
        SharedText t(s);
        // Views the heap block's string, which stays put when `t` moves into the map; a view of
        // `s` could outlive the caller's buffer.
        const std::string_view key = t;
        found = texts_.emplace(key, std::move(t)).first;
    }
    // Map elements keep their address through a rehash, so this pointer stays valid.
    last_ = &found->second;
    return *last_;
}

}  // namespace tk_core::model
