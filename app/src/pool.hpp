#pragma once
// Where the application's work runs off the main thread. WorkerPool runs long commands: a
// thread is started whenever every thread is busy, up to a cap, so a long pull or export never
// makes a quick read wait behind it; beyond the cap jobs wait in order. SerialExecutor runs
// posted work one item at a time on one thread of its own: the development bridge and the tests
// use it where the window has its main loop.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace threadkeep {

class WorkerPool {
public:
    // Called with false to run, or with true when the pool shuts down before it ran.
    using Job = std::move_only_function<void(bool cancelled)>;

    explicit WorkerPool(std::size_t max_threads = 64);
    ~WorkerPool();  // shutdown()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the job; after shutdown it is cancelled at once, on the caller's thread.
    void post(Job job);
    // Cancels the jobs not yet started and waits for the running ones to end. Idempotent.
    void shutdown();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t max_threads_;
    bool stopping_ = false;
};

class SerialExecutor {
public:
    using Item = std::move_only_function<void()>;

    SerialExecutor();
    ~SerialExecutor();  // runs what was posted before, then stops
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(Item item);
    // Whether the caller runs on the executor's thread.
    bool on_thread() const;

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace threadkeep
