/*
 * Both classes queue work under a mutex and run it on threads that sleep on a condition variable.
 * The mutex is released while an item runs, so an item may post more work. They differ at the end:
 * WorkerPool hands its waiting jobs back as cancelled, while SerialExecutor still runs what is
 * queued before its thread is joined.
 */
#include "pool.hpp"

#include <utility>

namespace threadkeep {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::post(Job job) {
    {
        std::unique_lock lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(job));
            // Idle threads are weighed against the queue, not against zero, because a woken thread
            // counts as idle until it holds the mutex. With one idle thread and two queued jobs, 1
            // < 2 starts another.
            if (idle_ < queue_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
            lock.unlock();
            wake_.notify_one();
            return;
        }
    }
    job(true);
}

void WorkerPool::shutdown() {
    std::deque<Job> pending;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending.swap(queue_);
        // Emptying both containers under the lock leaves a second call nothing to cancel or join.
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& job : pending) {
        job(true);
        job = nullptr;
    }
    for (auto& t : threads) t.join();
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job(false);
        job = nullptr;  // whatever the job held goes before the thread waits again
        lock.lock();
    }
}

// The thread member is declared last, so the mutex, queue and flag exist before loop() uses them.
SerialExecutor::SerialExecutor() : thread_([this] { loop(); }) {}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialExecutor::post(Item item) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
    }
    wake_.notify_one();
}

bool SerialExecutor::on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialExecutor::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        item();
        item = nullptr;
        lock.lock();
    }
}

}  // namespace threadkeep
