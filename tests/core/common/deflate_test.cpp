/*
 * Checks the compressor by letting zlib unpack its output, at three levels and for empty, tiny,
 * random and very repetitive input.
 */
#include "common/deflate.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

// zlib itself reads back what we wrote.
std::string inflate_with_zlib(const std::string& packed, std::size_t size) {
    std::string out(size, '\0');
    // Goes in as the room available and comes out as the number of bytes written, which is why out
    // is sized beforehand and trimmed afterwards.
    uLongf n = size;
    int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(packed.data()),
                        packed.size());
    EXPECT_EQ(rc, Z_OK);
    out.resize(n);
    return out;
}

TEST(Deflate, ZlibReadsItBack) {
    // A fixed seed gives the same noise on every run.
    std::mt19937 rng(7);
    std::string noise(300'000, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    std::string text;
    for (int i = 0; i < 20'000; ++i) text += "BT\n0.08 0.08 0.1 rg\n/F0 10 Tf\n";
    for (const std::string& data : {std::string(), std::string("x"), noise, text}) {
        SCOPED_TRACE(data.size());
        for (int level : {1, 6, 12}) {
            std::string packed = tk_core::deflate::compress(data, level);
            EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);  // zlib header, deflate, 32 KiB window
            EXPECT_EQ(inflate_with_zlib(packed, data.size()), data);
        }
    }
    // The text is 20,000 copies of 30 bytes, 600,000 in all, so it must pack into fewer than
    // 12,000.
    EXPECT_LT(tk_core::deflate::compress(text).size(), text.size() / 50);
}

}  // namespace
