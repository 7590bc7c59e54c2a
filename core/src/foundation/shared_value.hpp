#pragma once
// An immutable value shared by the messages that carry the same one, at the size of a pointer:
// every message of a combined read names the copy it came from, and a million messages are read
// at once. std::optional's reading interface; a copy only counts a reference, safely from any
// thread; comparison compares the values.
//
//   const SharedValue<CopyRef> from(CopyRef{label, taken});   // made once per copy
//   m.source_copy = from;
//   if (m.source_copy) use(m.source_copy->label);
#include <atomic>
#include <optional>
#include <utility>

namespace tk_core::model {

template <class T>
class SharedValue {
public:
    SharedValue() noexcept = default;
    SharedValue(std::nullopt_t) noexcept {}
    SharedValue(T value) : p_(new Block{{1}, std::move(value)}) {}
    SharedValue(const SharedValue& o) noexcept : p_(o.p_) {
        if (p_) p_->count.fetch_add(1, std::memory_order_relaxed);
    }
    SharedValue(SharedValue&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    SharedValue& operator=(SharedValue o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~SharedValue() { reset(); }

    bool has_value() const noexcept { return p_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const T& operator*() const noexcept { return p_->value; }
    const T* operator->() const noexcept { return &p_->value; }
    void reset() noexcept {
        if (p_ && p_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
        p_ = nullptr;
    }

    friend bool operator==(const SharedValue& a, const SharedValue& b) {
        return a.p_ == b.p_ || (a.p_ && b.p_ && a.p_->value == b.p_->value);
    }
    friend bool operator==(const SharedValue& a, std::nullopt_t) noexcept { return !a.p_; }
    friend bool operator==(const SharedValue& a, const T& b) { return a.p_ && a.p_->value == b; }

private:
    struct Block {
        std::atomic<long> count;
        T value;
    };
    Block* p_ = nullptr;
};

}  // namespace tk_core::model
