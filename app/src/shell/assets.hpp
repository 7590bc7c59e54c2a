#pragma once
// The page's files and the bundle icons, stored compressed inside the program when it is built
// and given back decompressed. Keys are paths under the page's folder ("/index.html",
// "/fonts/IBMPlexSans.woff2") or under the icons' folder ("/icons/32x32.png").
#include <optional>
#include <string>
#include <string_view>

namespace threadkeep::shell {

// The embedded page file's bytes, or none when there is no such file. A key that is not a plain
// absolute path ("..", "//", a backslash) names no file.
std::optional<std::string> page_file(std::string_view key);

// The embedded bundle icon's bytes ("/32x32.png"), or none.
std::optional<std::string> icon_file(std::string_view key);

// The content type the page file is served with, by its extension.
std::string_view content_type(std::string_view key);

// The resource path of an embedded bundle icon, for toolkits that load resources themselves.
std::string icon_resource(std::string_view key);

}  // namespace threadkeep::shell
