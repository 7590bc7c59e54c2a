#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/plist.hpp"

// Reading must never crash, hang or run away with memory; whatever reads must also write, and
// the binary form must read back to the same value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tk_core::plist;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (bool strict : {false, true}) {
        auto v = read(bytes, {.refuse_duplicate_keys = strict});
        if (!v) continue;
        auto binary = write_binary(*v);
        if (!binary) std::abort();
        auto back = read_binary(*binary, {.refuse_duplicate_keys = true});
        if (!back || !(*back == *v)) {
            // NaN never equals itself; compare the bytes written instead.
            if (!back || write_binary(*back).value() != *binary) std::abort();
        }
        (void)write_xml(*v);
    }
    return 0;
}
