#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pdf_text_input.hpp"

// Message texts are anything a sender typed: every one must lay out and render.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto fault = fuzz::pdf_text(std::string_view(reinterpret_cast<const char*>(data), size))) {
        std::fprintf(stderr, "%s\n", fault->c_str());
        std::abort();
    }
    return 0;
}
