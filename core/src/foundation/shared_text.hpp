#pragma once
// An immutable text shared by the messages that repeat it, at the size of a pointer: most
// messages of a read carry one of a handful of sender labels, handles and services, and a
// million messages are read at once. A reader makes one per distinct value (TextPool) and copies
// it; a copy only counts a reference, safely from any thread. Reads like the std::string it
// replaces (a const std::string&, a std::string_view, size(), empty(), comparison with any text);
// a value: comparison compares the text, and the empty text needs no block.
//
//   SharedText service = pool.get("iMessage");
//   m.service = service;
//   if (m.service == "SMS") use(std::string_view(m.service));
//
// OptionalSharedText is std::optional<std::string>'s interface at the same size: no block means
// no value, and an empty value has a block of its own.
#include <atomic>
#include <compare>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace tk_core::model {

class SharedText {
public:
    SharedText() noexcept = default;
    SharedText(std::string_view s) : SharedText(std::string(s)) {}
    SharedText(const std::string& s) : SharedText(std::string(s)) {}
    SharedText(std::string&& s) : p_(s.empty() ? nullptr : new Block{{1}, std::move(s)}) {}
    SharedText(const char* s) : SharedText(std::string(s)) {}
    SharedText(const SharedText& o) noexcept : p_(o.p_) { hold(); }
    SharedText(SharedText&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    SharedText& operator=(const SharedText& o) noexcept {
        SharedText(o).swap(*this);
        return *this;
    }
    SharedText& operator=(SharedText&& o) noexcept {
        SharedText(std::move(o)).swap(*this);
        return *this;
    }
    ~SharedText() { drop(); }

    const std::string& str() const noexcept { return p_ ? p_->text : empty_text(); }
    operator const std::string&() const noexcept { return str(); }
    operator std::string_view() const noexcept { return str(); }
    const char* data() const noexcept { return str().data(); }
    const char* c_str() const noexcept { return str().c_str(); }
    std::size_t size() const noexcept { return str().size(); }
    bool empty() const noexcept { return size() == 0; }
    void swap(SharedText& o) noexcept { std::swap(p_, o.p_); }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.p_ == b.p_ || a.str() == b.str();
    }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
        return std::string_view(a) <=> std::string_view(b);
    }
    template <class T>
        requires(!std::is_same_v<T, SharedText> && std::is_convertible_v<const T&, std::string_view>)
    friend bool operator==(const SharedText& a, const T& b) {
        return std::string_view(a) == std::string_view(b);
    }
    template <class T>
        requires(!std::is_same_v<T, SharedText> && std::is_convertible_v<const T&, std::string_view>)
    friend std::strong_ordering operator<=>(const SharedText& a, const T& b) {
        return std::string_view(a) <=> std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& os, const SharedText& t);

private:
    friend class OptionalSharedText;
    struct Block {
        std::atomic<std::size_t> count;
        std::string text;
    };
    // A text with a block even when empty.
    static SharedText with_block(std::string s) {
        SharedText t;
        t.p_ = new Block{{1}, std::move(s)};
        return t;
    }
    static const std::string& empty_text() noexcept;
    void hold() const noexcept {
        if (p_) p_->count.fetch_add(1, std::memory_order_relaxed);
    }
    void drop() noexcept {
        if (p_ && p_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
    }

    Block* p_ = nullptr;
};

class OptionalSharedText {
public:
    OptionalSharedText() noexcept = default;
    OptionalSharedText(std::nullopt_t) noexcept {}
    OptionalSharedText(SharedText t) : t_(t.p_ ? std::move(t) : SharedText::with_block({})) {}
    OptionalSharedText(std::string_view s) : t_(SharedText::with_block(std::string(s))) {}
    OptionalSharedText(const std::string& s) : t_(SharedText::with_block(s)) {}
    OptionalSharedText(std::string&& s) : t_(SharedText::with_block(std::move(s))) {}
    OptionalSharedText(const char* s) : t_(SharedText::with_block(s)) {}
    OptionalSharedText(const std::optional<std::string>& s) {
        if (s) t_ = SharedText::with_block(*s);
    }
    OptionalSharedText& operator=(std::nullopt_t) noexcept {
        reset();
        return *this;
    }

    bool has_value() const noexcept { return t_.p_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const SharedText& operator*() const noexcept { return t_; }
    const SharedText* operator->() const noexcept { return &t_; }
    const SharedText& value() const {
        if (!has_value()) throw std::bad_optional_access();
        return t_;
    }
    std::string value_or(std::string_view other) const { return std::string(has_value() ? std::string_view(t_) : other); }
    void reset() noexcept { t_ = SharedText(); }
    std::optional<std::string> as_optional() const {
        return has_value() ? std::optional<std::string>(t_.str()) : std::nullopt;
    }
    operator std::optional<std::string>() const { return as_optional(); }

    friend bool operator==(const OptionalSharedText& a, const OptionalSharedText& b) noexcept {
        return a.has_value() == b.has_value() && a.t_ == b.t_;
    }
    friend bool operator==(const OptionalSharedText& a, std::nullopt_t) noexcept { return !a.has_value(); }
    template <class T>
        requires(std::is_convertible_v<const T&, std::string_view>)
    friend bool operator==(const OptionalSharedText& a, const T& b) {
        return a.has_value() && std::string_view(a.t_) == std::string_view(b);
    }
    friend bool operator==(const OptionalSharedText& a, const std::optional<std::string>& b) {
        return a.has_value() == b.has_value() && (!b || a.t_ == *b);
    }
    friend std::ostream& operator<<(std::ostream& os, const OptionalSharedText& t);

private:
    SharedText t_;
};

// One shared text per distinct value, for a reader that gives many messages the same few texts.
// Not for use by several threads at once: each thread keeps a pool of its own.
class TextPool {
public:
    const SharedText& get(std::string_view s);

private:
    // Keys view the texts held by their values.
    std::unordered_map<std::string_view, SharedText> texts_;
    const SharedText* last_ = nullptr;
};

}  // namespace tk_core::model
