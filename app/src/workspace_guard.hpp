#pragma once
// The open sources as every command reaches them. Commands that only read share them and a
// change takes them alone, so a long reader (an export writing its files) keeps no other reader
// waiting. The sources' databases serve one thread at a time, so a reader holds them as well until
// it is done with them; an export is done once its job is built, and from then on only keeps the
// sources open.
//
//   auto ws = guard.read();              // shared, the workspace read-only
//   auto ws = guard.lock();              // alone, for a change; waits for every holder
//   auto ws = guard.lock_unless_long();  // none while an export holds the sources
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "workspace/workspace.hpp"

namespace threadkeep {

class WorkspaceGuard {
public:
    using Workspace = tk_core::workspace::Workspace;

    // The workspace held alone: the sources may change.
    class Changing {
    public:
        Workspace& operator*() const { return *value_; }
        Workspace* operator->() const { return value_; }
        // Releases the lock early; the handle must not be used afterwards.
        void unlock() { lock_.unlock(); }

    private:
        friend class WorkspaceGuard;
        Changing(std::unique_lock<std::shared_timed_mutex> lock, Workspace& value)
            : lock_(std::move(lock)), value_(&value) {}
        std::unique_lock<std::shared_timed_mutex> lock_;
        Workspace* value_;
    };

    // The workspace shared with other readers: the sources stay as they are, and their databases
    // are this reader's until done().
    class Reading {
    public:
        Reading(Reading&& other) noexcept;
        Reading& operator=(Reading&&) = delete;
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
        ~Reading() { unlock(); }

        // Only before done().
        const Workspace& operator*() const { return *value_; }
        const Workspace* operator->() const { return value_; }
        // Gives the databases back; the sources stay open until the handle goes.
        void done();
        // Releases everything early; the handle must not be used afterwards.
        void unlock();

    private:
        friend class WorkspaceGuard;
        Reading(WorkspaceGuard& guard, bool long_reader);

        std::shared_lock<std::shared_timed_mutex> sources_;
        std::atomic<int>* long_readers_ = nullptr;  // counted in while this is a long reader
        std::unique_lock<std::mutex> databases_;
        const Workspace* value_;
    };

    WorkspaceGuard() = default;
    WorkspaceGuard(const WorkspaceGuard&) = delete;
    WorkspaceGuard& operator=(const WorkspaceGuard&) = delete;

    Changing lock();
    Reading read();
    // As read(), for a reader that keeps the sources for long (an export): while it does,
    // lock_unless_long() refuses.
    Reading read_long();
    // The workspace alone, waiting for ordinary holders; none at once, or as soon as one appears
    // while it waits, when a long reader holds the sources. For changes asked for by the user,
    // which refuse rather than wait for an export to end.
    std::optional<Changing> lock_unless_long();

private:
    std::shared_timed_mutex sources_;
    std::mutex databases_;
    std::atomic<int> long_readers_{0};
    Workspace value_;
};

}  // namespace threadkeep
