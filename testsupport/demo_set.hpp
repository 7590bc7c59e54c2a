#pragma once
// Demo mode's sample set as a fixture: built once per test program, in a temporary folder that
// goes at exit. Tests only read it.
#include <filesystem>
#include <string_view>

#include "demo/demo.hpp"

namespace tk_test {

const tk_core::demo::Demo& demo_set();

// The backup folder of a sample's first source ("today", "march", "ruvik").
std::filesystem::path demo_backup(std::string_view sample);

}  // namespace tk_test
