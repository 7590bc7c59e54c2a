#pragma once
// The inputs a fuzz target once failed on, kept under tests/data/fuzz/TARGET
// so that the ordinary tests replay them.
#include <string>
#include <string_view>
#include <vector>

namespace tk_test {

struct FuzzFinding {
    std::string name;
    std::string bytes;
};

// Empty when the target has no kept inputs.
std::vector<FuzzFinding> fuzz_findings(std::string_view target);

}  // namespace tk_test
