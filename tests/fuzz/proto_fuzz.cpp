#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "decoders/proto.hpp"

namespace {

// Walks nested payloads too, as the readers do, with a bounded depth.
void walk(std::string_view bytes, int depth) {
    auto list = tk_core::proto::fields(bytes);
    if (!list) return;
    for (const auto& f : *list) {
        if (f.number == 0) std::abort();
        if (auto text = tk_core::proto::string(*list, f.number); text && text->size() > bytes.size()) std::abort();
        if (const auto* b = std::get_if<tk_core::proto::Bytes>(&f.value)) {
            // Every payload lies inside the input.
            if (b->value.data() < bytes.data() || b->value.data() + b->value.size() > bytes.data() + bytes.size()) {
                std::abort();
            }
            if (depth < 8) walk(b->value, depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    walk(std::string_view(reinterpret_cast<const char*>(data), size), 0);
    return 0;
}
