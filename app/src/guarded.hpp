#pragma once
// A value that is reached only while its own lock is held.
//
//   Guarded<std::optional<Demo>> demo;
//   { auto d = demo.lock(); if (d->has_value()) ... }   // unlocked at the end of the scope
#include <mutex>
#include <utility>

namespace threadkeep {

template <class T>
class Guarded {
public:
    class Locked {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        // Releases the lock early; the handle must not be used afterwards.
        void unlock() { lock_.unlock(); }

    private:
        friend class Guarded;
        Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Locked lock() { return Locked(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace threadkeep
