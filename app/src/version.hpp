#pragma once
#include <string_view>

namespace threadkeep {

// The application's version, as app_info and the updater report it.
inline constexpr std::string_view app_version = "0.1.0";

}  // namespace threadkeep
