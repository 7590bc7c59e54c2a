/*
 * Compresses and inflates zlib streams in one call each, through libdeflate objects that every
 * thread creates on first use and reuses until it ends. No such object is shared between threads,
 * so no lock is needed. Output is allocated at its largest possible size first and cut to the real
 * length afterwards.
 */
#include "common/deflate.hpp"

#include <libdeflate.h>

#include <array>
#include <memory>
#include <new>
#include <stdexcept>

namespace tk_core::deflate {

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A compressor holds about a megabyte of tables: each thread keeps one per level it used.
libdeflate_compressor* compressor(int level) {
    // Indexed by the level itself, so slot 0 stays empty; the range check has to come before the
    // lookup.
    thread_local std::array<std::unique_ptr<libdeflate_compressor, CompressorFree>, 13> by_level;
    if (level < 1 || level > 12) throw std::invalid_argument("deflate level out of range");
    auto& c = by_level[static_cast<std::size_t>(level)];
    if (!c) c.reset(libdeflate_alloc_compressor(level));
    if (!c) throw std::bad_alloc();
    return c.get();
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

std::string compress(std::string_view data, int level) {
    libdeflate_compressor* c = compressor(level);
    std::string out(libdeflate_zlib_compress_bound(c, data.size()), '\0');
    std::size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size());
    // The bound always suffices; 0 would mean it did not.
    if (n == 0) throw std::logic_error("deflate output larger than its bound");
    out.resize(n);
    return out;
}

std::optional<std::string> inflate(std::string_view data, std::size_t cap) {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    if (!d) throw std::bad_alloc();
    // The whole cap is allocated and zeroed on each call, however small the result, so callers
    // should keep it close to what they expect.
    std::string out(cap, '\0');
    std::size_t in_used = 0, out_size = 0;
    auto r = libdeflate_zlib_decompress_ex(d.get(), data.data(), data.size(), out.data(), out.size(), &in_used,
                                           &out_size);
    // A result over the cap fails as insufficient space. Bytes left after the stream's end count
    // as damage too.
    if (r != LIBDEFLATE_SUCCESS || in_used != data.size()) return std::nullopt;
    out.resize(out_size);
    return out;
}

}  // namespace tk_core::deflate
