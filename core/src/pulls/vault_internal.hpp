#pragma once
// Helpers that the pull store's sources share; not for use outside the store.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <string_view>
#include <system_error>

#include "common/fd.hpp"
#include "pulls/vault.hpp"

namespace tk_core::vault::detail {

Error sys_error(const std::filesystem::path& path, std::error_code ec);
Error sys_error(const std::filesystem::path& path, int errnum);

// The store's lock file held for the object's life: exclusive for saving and deleting, shared
// for rebuilding, so a clean-up never removes an object that a save is about to name or that a
// rebuild is reading.
class StoreLock {
public:
    StoreLock(const std::filesystem::path& root, bool exclusive);
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    fd::Fd fd_;
};

struct TempFile {
    std::filesystem::path path;
    fd::Fd fd;
};

// A new file in the folder named "<pid>-<n>-<name>", created exclusively.
[[nodiscard]] std::expected<TempFile, Error> create_temp(const std::filesystem::path& tmp_dir, std::string_view final_name);
// The bytes in a new temporary file (as create_temp), synced and closed; nothing left on failure.
[[nodiscard]] std::expected<std::filesystem::path, Error> synced_temp(const std::filesystem::path& tmp_dir,
                                                                      std::string_view final_name,
                                                                      std::string_view bytes);
// Renames the temporary file onto the target; removes it when that fails.
[[nodiscard]] std::expected<void, Error> put_in_place(const std::filesystem::path& temp,
                                                      const std::filesystem::path& target);
bool exists_no_follow(const std::filesystem::path& p);
// The bytes of a record file of the store. Records are the store's own and may list millions of
// files, so the cap only keeps out what cannot be a record at all.
[[nodiscard]] std::expected<std::string, Error> read_record_text(const std::filesystem::path& file);
// "Saved pull record {file name} cannot be read: {reason}"
std::string unreadable_sentence(const std::filesystem::path& file, std::string_view reason);
std::string relative_text(const std::filesystem::path& folder, const std::filesystem::path& file);
bool is_hash(std::string_view h);

// The threads of one save. Block jobs (one block's hash and, when new, its compression) run
// before file jobs, and a file job that waits for its blocks runs queued block jobs itself, so a
// wait never holds up the threads. The destructor finishes every queued job.
class Workers {
public:
    explicit Workers(std::size_t threads);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers();

    void post_file(std::function<void()> job);
    // Runs before every queued job.
    void post_first(std::function<void()> job);
    // Posts job(0) .. job(n - 1).
    void post_blocks(std::size_t n, const std::function<void(std::size_t)>& job);
    // Runs queued block jobs until `done` holds; it is checked again whenever a job is posted,
    // `wake` is called or the workers fall idle.
    void help_until(const std::function<bool()>& done);
    void wake();
    // Returns when no job is queued or running.
    void wait_idle();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> blocks_;
    std::deque<std::function<void()>> files_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace tk_core::vault::detail
