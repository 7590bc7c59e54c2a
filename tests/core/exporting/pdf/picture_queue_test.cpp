/*
 * Checks that pictures converted through a queue are the same as those converted one at a time on
 * the calling thread. The test images are made in memory as JPEG data and written to a temporary
 * directory.
 */
#include "exporting/pdf/picture_queue.hpp"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <algorithm>

#include "temp_dir.hpp"

namespace {

using namespace tk_core::exporting::pdf;

void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string jpeg(int w, int h, unsigned char shade) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(shade + i % 97);
    std::string out;
    stbi_write_jpg_to_func(append_bytes, &out, w, h, 3, px.data(), 90);
    return out;
}

// Pictures taken from the queue, in any order and on any number of threads, are those the layout's own
// thread makes of each file: the PDF is the same byte for byte.
TEST(PictureQueue, GivesWhatConvertingOnTheLayoutsThreadGives) {
    tk_test::TempDir dir;
    std::vector<std::string> paths;
    // Sizes run from 700x300 to 900x350 and shades from 0 to 100, so a picture handed out for the
    // wrong path shows up.
    for (int i = 0; i < 6; ++i) paths.push_back(dir.write("in" + std::to_string(i) + ".jpg", jpeg(700 + 40 * i, 300 + 10 * i, 20 * i)).string());
    paths.push_back(dir.write("broken.jpg", "not a picture").string());
    paths.push_back((dir / "missing.jpg").string());
    std::vector<std::optional<Picture>> one_by_one;
    // One scratch path serves every call, which works because each result carries its own JPEG
    // bytes.
    for (const std::string& p : paths) one_by_one.push_back(convert_picture(p, dir / "one.jpg"));
    // Without this, a converter that failed on everything would match a queue that failed on
    // everything.
    ASSERT_TRUE(one_by_one.front());

    struct Case {
        const char* name;
        unsigned threads;
        bool reversed;
    };
    const Case cases[] = {{"no threads", 0, false}, {"three threads, in order", 3, false},
                          {"three threads, last first", 3, true}, {"more threads than pictures", 20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scratch = dir / c.name;
        std::filesystem::create_directory(scratch);
        PictureQueue queue(paths, scratch, c.threads);
        EXPECT_FALSE(queue.holds((dir / "other.jpg").string()));
        std::vector<std::size_t> order(paths.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = c.reversed ? order.size() - 1 - i : i;
        for (std::size_t i : order) {
            ASSERT_TRUE(queue.holds(paths[i]));
            std::optional<Picture> got = queue.take(paths[i]);
            // The broken and the missing file come back empty on both sides; the loop then skips
            // the content checks.
            ASSERT_EQ(got.has_value(), one_by_one[i].has_value()) << paths[i];
            if (!got) continue;
            EXPECT_EQ(got->jpeg, one_by_one[i]->jpeg) << paths[i];
            EXPECT_EQ(std::pair(got->width, got->height), std::pair(one_by_one[i]->width, one_by_one[i]->height));
        }
        // The queue is still alive here, so the files must have gone when taken, not in its
        // destructor.
        EXPECT_TRUE(std::filesystem::is_empty(scratch)) << "converted files are read back and removed";
    }
}

TEST(PictureQueue, StopsWithPicturesNeverTaken) {
    tk_test::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) paths.push_back(dir.write("in" + std::to_string(i) + ".jpg", jpeg(1200, 900, 10)).string());
    {
        // The inner scope destroys the queue, with eleven pictures untaken, before the directory
        // is listed.
        PictureQueue queue(paths, dir.path(), 3);
        EXPECT_TRUE(queue.take(paths[0]));
    }
    // The inputs share this directory and start with "in", so only names starting with "img" count
    // as leftovers.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(e.path().filename().string().starts_with("img")) << e.path();
    }
}

}  // namespace
