/*
 * Loads the files kept for one fuzz target into memory, sorted by name so that the order does not
 * depend on the file system.
 */
#include "fuzz_findings.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tk_test {

std::vector<FuzzFinding> fuzz_findings(std::string_view target) {
    const std::filesystem::path dir = std::filesystem::path(TK_TEST_DATA_DIR) / "fuzz" / target;
    std::vector<FuzzFinding> out;
    std::error_code ec;
    // With an error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        out.push_back({entry.path().filename().string(), bytes.str()});
    }
    std::ranges::sort(out, {}, &FuzzFinding::name);
    return out;
}

}  // namespace tk_test
