/*
 * Serves reads, number lookups and edits over one shared vector of messages. With kept positions
 * set, an index goes through them and a message's number is its rank among them; without them,
 * both come straight from the vector. edit() turns whatever form the holder has into a vector it
 * alone owns, and later reads use that.
 */
#include "exporting/numbered_messages.hpp"

#include <algorithm>

namespace tk_core::exporting {

NumberedMessages::NumberedMessages(Vector messages) {
    auto own = std::make_shared<Vector>(std::move(messages));
    // Keeps the writable pointer, because messages_ exposes the same vector only as const.
    own_ = own.get();
    messages_ = std::move(own);
}

NumberedMessages::NumberedMessages(std::shared_ptr<const Vector> loaded, std::vector<std::size_t> kept)
    : messages_(std::move(loaded)), kept_(std::make_shared<const std::vector<std::size_t>>(std::move(kept))) {}

const NumberedMessages::Vector& NumberedMessages::all() const {
    static const Vector none;
    return messages_ ? *messages_ : none;
}

std::size_t NumberedMessages::size() const { return kept_ ? kept_->size() : all().size(); }

const model::Message& NumberedMessages::operator[](std::size_t i) const {
    return kept_ ? (*messages_)[(*kept_)[i]] : all()[i];
}

std::uint64_t NumberedMessages::number_of(const model::Message& m) const {
    if (!kept_) return m.number;
    // The address of m gives its position in the loaded vector: with kept {0, 4, 9}, the message
    // at position 4 is found at index 1 and numbered 2.
    const auto at = static_cast<std::size_t>(&m - messages_->data());
    return static_cast<std::uint64_t>(std::lower_bound(kept_->begin(), kept_->end(), at) - kept_->begin()) + 1;
}

const model::Message* NumberedMessages::find_number(std::uint64_t number) const {
    if (kept_) return number >= 1 && number <= kept_->size() ? &(*this)[number - 1] : nullptr;
    const auto found = std::lower_bound(begin(), end(), number,
                                        [](const model::Message& m, std::uint64_t n) { return m.number < n; });
    return found != end() && found->number == number ? &*found : nullptr;
}

// Copying a holder copies own_ too, so a matching pointer alone does not prove sole ownership; the
// use count must also be 1. Replacing the holder ends its hold on the old vector, so views taken
// earlier through it may dangle.
NumberedMessages::Vector& NumberedMessages::edit() {
    if (kept_) {
        Vector copies;
        copies.reserve(kept_->size());
        for (const std::size_t at : *kept_) {
            copies.push_back((*messages_)[at]);
            copies.back().number = copies.size();
        }
        *this = NumberedMessages(std::move(copies));
    } else if (!messages_ || own_ != messages_.get() || messages_.use_count() > 1) {
        *this = NumberedMessages(all());
    }
    return *own_;
}

namespace {

bool same_apart_from_number(const model::Message& x, const model::Message& y) {
    if (x.number == y.number) return x == y;
    model::Message renumbered = y;
    renumbered.number = x.number;
    return x == renumbered;
}

}  // namespace

bool operator==(const NumberedMessages& a, const NumberedMessages& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a.number_of(a[i]) != b.number_of(b[i]) || !same_apart_from_number(a[i], b[i])) return false;
    return true;
}

}  // namespace tk_core::exporting
