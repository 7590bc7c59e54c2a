#pragma once
// A text kept inside its owner when it is short, on the heap only when longer: a message's guid
// (36 characters from most sources) then needs no heap block of its own, and a million messages
// are read at once. Any length is kept whole. Reads like the std::string it replaces (a
// std::string_view, size(), empty(), comparison with any text); a value: copies are deep and
// comparison compares the text.
//
//   InlineText guid = "8C2E5A4B-...";
//   if (guid == other) use(std::string_view(guid));
#include <compare>
#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace tk_core::model {

class InlineText {
public:
    // The longest text kept in place; one byte more holds its length.
    static constexpr std::size_t inline_capacity = 39;

    InlineText() noexcept { set_inline_size(0); }
    InlineText(std::string_view s);
    InlineText(const std::string& s) : InlineText(std::string_view(s)) {}
    InlineText(const char* s) : InlineText(std::string_view(s)) {}
    InlineText(const InlineText& o);
    InlineText(InlineText&& o) noexcept;
    InlineText& operator=(const InlineText& o);
    InlineText& operator=(InlineText&& o) noexcept;
    ~InlineText() { release(); }

    const char* data() const noexcept {
        return is_on_heap() ? heap().data : reinterpret_cast<const char*>(bytes_);
    }
    std::size_t size() const noexcept { return is_on_heap() ? heap().size : bytes_[tag_at]; }
    bool empty() const noexcept { return size() == 0; }
    std::string_view view() const noexcept { return {data(), size()}; }
    operator std::string_view() const noexcept { return view(); }
    bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
    std::string str() const { return std::string(view()); }
    // For the maps and sets keyed by std::string that guids are looked up in.
    operator std::string() const { return str(); }

    friend bool operator==(const InlineText& a, const InlineText& b) noexcept { return a.view() == b.view(); }
    friend std::strong_ordering operator<=>(const InlineText& a, const InlineText& b) noexcept {
        return a.view() <=> b.view();
    }
    template <class T>
        requires(!std::is_same_v<T, InlineText> && std::is_convertible_v<const T&, std::string_view>)
    friend bool operator==(const InlineText& a, const T& b) {
        return a.view() == std::string_view(b);
    }
    template <class T>
        requires(!std::is_same_v<T, InlineText> && std::is_convertible_v<const T&, std::string_view>)
    friend std::strong_ordering operator<=>(const InlineText& a, const T& b) {
        return a.view() <=> std::string_view(b);
    }
    friend std::ostream& operator<<(std::ostream& os, const InlineText& t);

private:
    // The last byte tells which: a length up to inline_capacity, or on_heap, when the first
    // bytes hold the heap block's address and the text's length.
    static constexpr unsigned char on_heap = 0xFF;
    static constexpr std::size_t tag_at = inline_capacity;

    bool is_on_heap() const noexcept { return bytes_[tag_at] == on_heap; }
    void set_inline_size(std::size_t n) noexcept { bytes_[tag_at] = static_cast<unsigned char>(n); }
    struct Heap {
        char* data;
        std::size_t size;
    };
    Heap heap() const noexcept {
        Heap h;
        std::memcpy(&h, bytes_, sizeof h);
        return h;
    }
    void init(std::string_view s);
    void release() noexcept;

    alignas(char*) unsigned char bytes_[inline_capacity + 1];
};

}  // namespace tk_core::model
