#pragma once
// A part of a message that most messages leave empty, kept on the heap at the size of a pointer
// (a million messages are read at once, and every byte of a message is paid a million times).
// Reading never allocates: a part never written reads as the empty default. Writing goes through
// edit(), which makes the part on first use. A value: copies are deep, and comparison compares
// what is read, so a part never written equals a part written empty.
//
//   OutOfLine<History> history;
//   if (!m.history->versions.empty()) use(m.history->versions);
//   m.history.edit().versions.push_back(v);
#include <memory>
#include <utility>

namespace tk_core::model {

template <class T>
class OutOfLine {
public:
    OutOfLine() = default;
    OutOfLine(T value) : p_(std::make_unique<T>(std::move(value))) {}
    OutOfLine(const OutOfLine& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    OutOfLine(OutOfLine&&) noexcept = default;
    OutOfLine& operator=(const OutOfLine& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    OutOfLine& operator=(OutOfLine&&) noexcept = default;
    ~OutOfLine() = default;

    const T& operator*() const { return p_ ? *p_ : empty(); }
    const T* operator->() const { return &**this; }
    // The part for writing, made empty on first use.
    T& edit() {
        if (!p_) p_ = std::make_unique<T>();
        return *p_;
    }
    // Back to the empty default, giving the memory back.
    void reset() { p_.reset(); }

    friend bool operator==(const OutOfLine& a, const OutOfLine& b) { return *a == *b; }

private:
    static const T& empty() {
        static const T none{};
        return none;
    }
    std::unique_ptr<T> p_;
};

}  // namespace tk_core::model
