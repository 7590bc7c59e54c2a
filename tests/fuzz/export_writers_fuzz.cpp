#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "export_writers_input.hpp"

// Message fields are anything a sender or a database held: the CSV must stay RFC 4180 and give
// them back as they were.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path folder = [] {
        std::string name = (std::filesystem::temp_directory_path() / "tk-fuzz-writers-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        return std::filesystem::path(name);
    }();
    if (auto fault = fuzz::export_writers(std::string_view(reinterpret_cast<const char*>(data), size), folder)) {
        std::fprintf(stderr, "%s\n", fault->c_str());
        std::abort();
    }
    return 0;
}
