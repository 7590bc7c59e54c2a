/*
 * Narrows the plain JSON string reader to absolute paths: a type error keeps the caller's wording,
 * while a string that fails the path checks gets a fixed one.
 */
#include "common/path_arg.hpp"

#include "common/utf8.hpp"

namespace tk_core::json {

Result<std::string> read_absolute_path_expecting(const Value& v, std::string_view expected) {
    auto s = read_string_expecting(v, expected);
    if (!s) return s;
    if (!s->starts_with('/') || s->find('\0') != std::string::npos || !utf8::is_valid(*s))
        return std::unexpected(invalid_value(v, "an absolute path"));
    return s;
}

Result<std::string> read_absolute_path(const Value& v) { return read_absolute_path_expecting(v, "a string"); }

}  // namespace tk_core::json
