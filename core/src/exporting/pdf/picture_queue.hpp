#pragma once
// Pictures converted ahead of the layout that draws them. The pages' pictures are known before they are
// laid out; a few threads convert them, in the order the pages will draw them, while the pages are laid
// out on the caller's thread, which takes each picture when it gets to it. Converting is most of the
// time of a PDF with photos, and each picture converts on its own.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "exporting/pdf/layout.hpp"

namespace tk_core::exporting::pdf {

// The converted picture of the file at `source`, written through `out` (a new file in a private folder,
// gone again when this returns); nothing when it cannot be converted or measured.
std::optional<Picture> convert_picture(const std::string& source, const std::filesystem::path& out);

class PictureQueue {
public:
    // Converts `paths` (distinct) into files "img{n}.jpg" of `scratch`, on up to `threads` threads; none
    // when `threads` is 0 (each picture is then converted when it is taken).
    PictureQueue(std::vector<std::string> paths, std::filesystem::path scratch, unsigned threads);
    // Lets each thread finish the picture it is converting, and waits for them.
    ~PictureQueue();
    PictureQueue(const PictureQueue&) = delete;
    PictureQueue& operator=(const PictureQueue&) = delete;

    bool holds(const std::string& path) const { return index_.contains(path); }

    // The picture of a path the queue holds, once: waits while a thread converts it, and converts it on
    // this thread when no thread has begun it. Nothing when it cannot be converted.
    std::optional<Picture> take(const std::string& path);

    // The threads a PDF export converts its pictures on: one less than the machine's processors, as the
    // layout keeps one busy (at least one, at most seven: each holds a whole decoded photo).
    static unsigned threads_for(std::size_t pictures);

private:
    enum class State { waiting, converting, done };
    struct Item {
        std::string path;
        State state = State::waiting;
        std::optional<Picture> picture;
    };

    void work();
    // Converts item i, which the caller has marked converting, with the lock released.
    void convert(std::size_t i, std::unique_lock<std::mutex>& lock);

    std::filesystem::path scratch_;
    std::vector<Item> items_;
    std::unordered_map<std::string, std::size_t> index_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t next_ = 0;  // no item before it is waiting
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace tk_core::exporting::pdf
