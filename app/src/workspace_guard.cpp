#include "workspace_guard.hpp"

#include <chrono>

namespace threadkeep {

namespace {

// How long a change waits at a time before it looks again for a long reader.
constexpr std::chrono::milliseconds look_again{20};

}  // namespace

WorkspaceGuard::Reading::Reading(WorkspaceGuard& guard, bool long_reader)
    : sources_(guard.sources_), value_(&guard.value_) {
    // Counted only once the sources are held: a change that holds them alone sees none.
    if (long_reader) {
        long_readers_ = &guard.long_readers_;
        long_readers_->fetch_add(1);
    }
    databases_ = std::unique_lock(guard.databases_);
}

WorkspaceGuard::Reading::Reading(Reading&& other) noexcept
    : sources_(std::move(other.sources_)),
      long_readers_(std::exchange(other.long_readers_, nullptr)),
      databases_(std::move(other.databases_)),
      value_(other.value_) {}

void WorkspaceGuard::Reading::done() {
    if (databases_.owns_lock()) databases_.unlock();
}

void WorkspaceGuard::Reading::unlock() {
    done();
    if (long_readers_ != nullptr) std::exchange(long_readers_, nullptr)->fetch_sub(1);
    if (sources_.owns_lock()) sources_.unlock();
}

WorkspaceGuard::Changing WorkspaceGuard::lock() { return Changing(std::unique_lock(sources_), value_); }

WorkspaceGuard::Reading WorkspaceGuard::read() { return Reading(*this, false); }

WorkspaceGuard::Reading WorkspaceGuard::read_long() { return Reading(*this, true); }

std::optional<WorkspaceGuard::Changing> WorkspaceGuard::lock_unless_long() {
    for (;;) {
        if (long_readers_.load() != 0) return std::nullopt;
        std::unique_lock lock(sources_, look_again);
        if (lock.owns_lock()) return Changing(std::move(lock), value_);
    }
}

}  // namespace threadkeep
