#include "common/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace tk_core::deflate {

std::string compress(std::string_view data, int level) {
    z_stream z{};
    if (deflateInit(&z, level) != Z_OK) throw std::runtime_error("zlib deflate unavailable");
    std::string out;
    out.resize(deflateBound(&z, static_cast<uLong>(std::min<std::size_t>(data.size(), UINT_MAX))) + 64);
    std::size_t in_done = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        // zlib counts in 32 bits: feed and drain in bounded pieces.
        std::size_t in_left = data.size() - in_done;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_done));
        z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX / 2));
        if (z.total_out >= out.size()) out.resize(out.size() * 2);
        std::size_t out_at = z.total_out;
        z.next_out = reinterpret_cast<Bytef*>(out.data() + out_at);
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - out_at, UINT_MAX / 2));
        std::size_t before = z.total_in;
        rc = ::deflate(&z, z.avail_in == in_left ? Z_FINISH : Z_NO_FLUSH);
        in_done += z.total_in - before;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            deflateEnd(&z);
            throw std::runtime_error("zlib deflate failed");
        }
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace tk_core::deflate
