#pragma once
// The messages of an export in export order, read-only, each with its number in the export.
//
// An export of every loaded message in load order holds the loaded vector itself, numbered as
// loaded; an export of some of them holds the loaded vector and the kept positions, numbered
// 1..n in that order; any other (reordered or renumbered) holds its own numbered copy. The
// messages always live behind shared pointers that copies share, so views into them survive
// copying and moving the holder, but not replacing or editing them.
//
//   NumberedMessages kept(loaded, {0, 4, 9});
//   for (const auto& m : kept) out << kept.number_of(m);   // 1, 2, 3
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "foundation/model.hpp"

namespace tk_core::exporting {

class NumberedMessages {
public:
    using Vector = std::vector<model::Message>;
    using value_type = model::Message;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = model::Message;
        using difference_type = std::ptrdiff_t;
        using pointer = const model::Message*;
        using reference = const model::Message&;

        const_iterator() = default;
        const_iterator(const NumberedMessages* owner, std::size_t at) : owner_(owner), at_(at) {}
        reference operator*() const { return (*owner_)[at_]; }
        pointer operator->() const { return &(*owner_)[at_]; }
        reference operator[](difference_type n) const { return (*owner_)[at_ + static_cast<std::size_t>(n)]; }
        const_iterator& operator++() { return *this += 1; }
        const_iterator operator++(int) { auto was = *this; ++*this; return was; }
        const_iterator& operator--() { return *this -= 1; }
        const_iterator operator--(int) { auto was = *this; --*this; return was; }
        const_iterator& operator+=(difference_type n) { at_ += static_cast<std::size_t>(n); return *this; }
        const_iterator& operator-=(difference_type n) { at_ -= static_cast<std::size_t>(n); return *this; }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

    private:
        const NumberedMessages* owner_ = nullptr;
        std::size_t at_ = 0;
    };

    NumberedMessages() = default;
    NumberedMessages(Vector messages);
    NumberedMessages(std::initializer_list<model::Message> messages) : NumberedMessages(Vector(messages)) {}
    // Holds `loaded` as it stands, without a copy; its numbers must be the export's.
    explicit NumberedMessages(std::shared_ptr<const Vector> loaded) : messages_(std::move(loaded)) {}
    // The messages of `loaded` at `kept` (ascending positions), numbered 1..n, without a copy.
    NumberedMessages(std::shared_ptr<const Vector> loaded, std::vector<std::size_t> kept);

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const model::Message& operator[](std::size_t i) const;
    const model::Message& front() const { return (*this)[0]; }
    const model::Message& back() const { return (*this)[size() - 1]; }

    // The number in the export of `m`, which must be one of these messages (not a copy of one).
    std::uint64_t number_of(const model::Message& m) const;
    // The message numbered `number`, or null; numbers rise through the export.
    const model::Message* find_number(std::uint64_t number) const;
    // Whether these are `loaded`'s own messages rather than a copy of them.
    bool views(const Vector& loaded) const { return messages_.get() == &loaded; }

    // The messages to change, with their export numbers written in: copied first unless this
    // holder owns them alone.
    Vector& edit();

    // The same messages with the same numbers, in the same order.
    friend bool operator==(const NumberedMessages& a, const NumberedMessages& b);

private:
    const Vector& all() const;

    std::shared_ptr<const Vector> messages_;
    std::shared_ptr<const std::vector<std::size_t>> kept_;  // null: every message, numbered as it says
    Vector* own_ = nullptr;  // messages_ when this holder made it, so it may change it
};

}  // namespace tk_core::exporting
