#pragma once
// An optional value kept on the heap: std::optional's interface at the size of a pointer, for
// the large parts of a message that most messages lack (a million messages are read at once,
// and every byte of a message is paid a million times). A value: copies are deep and
// comparison compares what is held.
//
//   HeapOptional<CallInfo> call;
//   if (m.call) use(m.call->duration_s);
//   m.call = CallInfo{...};
#include <memory>
#include <optional>
#include <utility>

namespace tk_core::model {

template <class T>
class HeapOptional {
public:
    HeapOptional() = default;
    HeapOptional(std::nullopt_t) {}
    HeapOptional(T value) : p_(std::make_unique<T>(std::move(value))) {}
    HeapOptional(const HeapOptional& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    HeapOptional(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(const HeapOptional& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    HeapOptional& operator=(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(std::nullopt_t) {
        p_.reset();
        return *this;
    }
    HeapOptional& operator=(T value) {
        if (p_) {
            *p_ = std::move(value);
        } else {
            p_ = std::make_unique<T>(std::move(value));
        }
        return *this;
    }
    ~HeapOptional() = default;

    bool has_value() const { return p_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    T& value() {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    const T& value() const {
        if (!p_) throw std::bad_optional_access();
        return *p_;
    }
    template <class... Args>
    T& emplace(Args&&... args) {
        p_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *p_;
    }
    void reset() { p_.reset(); }
    std::optional<T> as_optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

    friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
        return a.has_value() == b.has_value() && (!a.p_ || *a.p_ == *b.p_);
    }
    friend bool operator==(const HeapOptional& a, std::nullopt_t) { return !a.p_; }
    friend bool operator==(const HeapOptional& a, const T& b) { return a.p_ && *a.p_ == b; }

private:
    std::unique_ptr<T> p_;
};

}  // namespace tk_core::model
