#pragma once
// A file or folder named from outside as JSON text (the page's arguments and the records it sends).
// A relative path would depend on the working folder, and a NUL would cut the path short where the
// system reads it, so only an absolute path of valid UTF-8 without NUL is read.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tk_core::json {

// The string, or a type error naming `expected`, or "invalid value: ..., expected an absolute path".
[[nodiscard]] Result<std::string> read_absolute_path_expecting(const Value& v, std::string_view expected);
[[nodiscard]] Result<std::string> read_absolute_path(const Value& v);  // "a string"

}  // namespace tk_core::json
