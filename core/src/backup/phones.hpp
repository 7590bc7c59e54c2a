#pragma once
// The iPhones attached by cable, with what each tells about itself.
#include <string>
#include <string_view>

namespace tk_core::backup {

// "iPhone 15 Pro (iPhone16,1)" for a known product identifier; any other text unchanged.
std::string marketing_name(std::string_view product_type);

}  // namespace tk_core::backup
