#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/hashing.hpp"

// Decoding and re-encoding must agree on every accepted input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = tk_core::hashing::base64_decode(text)) {
        if (tk_core::hashing::base64_encode(*decoded) != text) std::abort();
    }
    return 0;
}
