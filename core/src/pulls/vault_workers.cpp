// The threads that one save of the pull store shares out its files and blocks to.
#include "pulls/vault_internal.hpp"

namespace tk_core::vault::detail {

Workers::Workers(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

Workers::~Workers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    // Joins the threads. `run` returns only once both queues are empty, so jobs still queued are
    // done first.
    threads_.clear();
}

void Workers::post_file(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        files_.push_back(std::move(job));
    }
    work_.notify_one();
}

void Workers::post_first(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_front(std::move(job));
    }
    work_.notify_one();
    // Threads inside help_until sleep on `ended_`, not on `work_`, and may take this job too.
    ended_.notify_all();
}

void Workers::post_blocks(std::size_t n, const std::function<void(std::size_t)>& job) {
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < n; ++i) blocks_.emplace_back([job, i] { job(i); });
    }
    work_.notify_all();
    ended_.notify_all();
}

void Workers::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !blocks_.empty() || !files_.empty(); });
        auto& queue = blocks_.empty() ? files_ : blocks_;
        // The wait ended with both queues empty, so the workers are stopping.
        if (queue.empty()) return;
        auto job = std::move(queue.front());
        queue.pop_front();
        ++running_;
        lock.unlock();
        // Runs unlocked so that the job may post further jobs or call help_until.
        job();
        lock.lock();
        if (--running_ == 0 && blocks_.empty() && files_.empty()) ended_.notify_all();
    }
}

void Workers::help_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    // `done` runs with the mutex held, so it must not call a method of Workers.
    while (!done()) {
        if (blocks_.empty()) {
            ended_.wait(lock);
            continue;
        }
        auto job = std::move(blocks_.front());
        blocks_.pop_front();
        lock.unlock();
        // Not counted in `running_`; when a file job is the one waiting, that job is counted, so
        // wait_idle still holds.
        job();
        lock.lock();
    }
}

void Workers::wake() {
    // The lock keeps this call from falling between a waiter's check of `done` and its sleep,
    // where it would be lost.
    std::lock_guard lock(mutex_);
    ended_.notify_all();
}

void Workers::wait_idle() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return blocks_.empty() && files_.empty() && running_ == 0; });
}

}  // namespace tk_core::vault::detail
