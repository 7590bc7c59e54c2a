#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "command_args_input.hpp"

// Arguments come from the page: any JSON must read cleanly, and the commands that only read must
// answer it with a result or a sentence.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto fault = fuzz::command_args(std::string_view(reinterpret_cast<const char*>(data), size))) {
        std::fprintf(stderr, "%s\n", fault->c_str());
        std::abort();
    }
    return 0;
}
