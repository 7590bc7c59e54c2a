/*
 * Hands converted pictures to one consumer while worker threads work ahead of it. Each item goes
 * from waiting to converting to done under one mutex, and whoever makes the first step, a worker
 * in work() or the caller in take(), converts it with the lock released. A condition variable
 * announces every finished item, and the destructor stops and joins the workers before the fields
 * they share are destroyed.
 */
#include "exporting/pdf/picture_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/files.hpp"
#include "platform/picture.hpp"

namespace tk_core::exporting::pdf {

namespace {

// The converted picture file is ours, written a moment ago; a cap still keeps a surprise from filling memory.
constexpr std::uint64_t converted_cap = std::uint64_t{16} << 20;

constexpr unsigned most_threads = 7;

}  // namespace

std::optional<Picture> convert_picture(const std::string& source, const std::filesystem::path& out) {
    if (!platform::convert_picture(source, out)) return std::nullopt;
    auto jpeg = files::read_file(out, converted_cap);
    std::error_code ignored;
    std::filesystem::remove(out, ignored);  // the bytes are kept in memory; the name may be used again
    if (!jpeg) return std::nullopt;
    auto size = platform::jpeg_size(*jpeg);
    if (!size) return std::nullopt;
    return Picture{std::move(*jpeg), size->width, size->height};
}

PictureQueue::PictureQueue(std::vector<std::string> paths, std::filesystem::path scratch, unsigned threads)
    : scratch_(std::move(scratch)) {
    items_.reserve(paths.size());
    for (std::string& p : paths) {
        // The key is copied here because the next line moves the string away. Should a path come
        // twice, the index keeps its first item.
        index_.emplace(p, items_.size());
        items_.push_back(Item{std::move(p), State::waiting, std::nullopt});
    }
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, items_.size()));
    threads_.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
}

PictureQueue::~PictureQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The lock must be free again by now: a worker finishing its picture takes it once more in
    // convert().
    threads_.clear();  // joins
}

unsigned PictureQueue::threads_for(std::size_t pictures) {
    if (pictures == 0) return 0;
    // The processor count may be reported as 0, and 2 as the floor still gives one thread; 4
    // processors give 3 threads and 12 give 7.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    return std::min(cores - 1, most_threads);
}

void PictureQueue::convert(std::size_t i, std::unique_lock<std::mutex>& lock) {
    const std::string path = items_[i].path;
    lock.unlock();
    std::optional<Picture> picture;
    try {
        picture = convert_picture(path, scratch_ / fmt::format("img{}.jpg", i));
    } catch (const std::exception&) {
        // Out of memory for this picture: it is left out, as one that cannot be converted.
    }
    lock.lock();
    items_[i].picture = std::move(picture);
    items_[i].state = State::done;
    done_.notify_all();
}

void PictureQueue::work() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        while (next_ < items_.size() && items_[next_].state != State::waiting) ++next_;
        if (next_ == items_.size()) return;
        items_[next_].state = State::converting;
        // The index goes by value, since other workers move next_ on while the lock is released.
        convert(next_, lock);
    }
}

std::optional<Picture> PictureQueue::take(const std::string& path) {
    const auto found = index_.find(path);
    if (found == index_.end()) return std::nullopt;
    const std::size_t i = found->second;
    std::unique_lock lock(mutex_);
    if (items_[i].state == State::waiting) {
        items_[i].state = State::converting;
        convert(i, lock);
    }
    done_.wait(lock, [&] { return items_[i].state == State::done; });
    // Taking the picture out frees the queue of its bytes, so a second take of the same path gives
    // nothing.
    return std::exchange(items_[i].picture, std::nullopt);
}

}  // namespace tk_core::exporting::pdf
