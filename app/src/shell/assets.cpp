/*
 * Finds files built into the program as GLib resources and returns their bytes as strings the
 * caller owns. page_file and icon_file differ only in the prefix they pass to lookup, which checks
 * the key, registers the resources and copies the data out. content_type and icon_resource work on
 * the key's text alone and do not tell whether the file exists.
 */
#include "shell/assets.hpp"

#include <gio/gio.h>

#include <array>
#include <mutex>
#include <utility>

extern "C" void tk_resources_register_resource(void);

namespace threadkeep::shell {

namespace {

// The files are registered on first use, which also keeps them in the program when it is
// linked from a static library.
void register_files() {
    static std::once_flag once;
    std::call_once(once, [] { tk_resources_register_resource(); });
}

constexpr std::string_view page_prefix = "/com/larkspire/threadkeep/ui";
constexpr std::string_view icon_prefix = "/com/larkspire/threadkeep/icons";

bool plain_key(std::string_view key) {
    if (key.empty() || key.front() != '/' || key.find('\\') != std::string_view::npos) return false;
    // The path is later passed as a C string, which a NUL would cut short.
    if (key.find("//") != std::string_view::npos || key.find('\0') != std::string_view::npos) return false;
    std::size_t start = 1;
    while (start <= key.size()) {
        std::size_t end = key.find('/', start);
        if (end == std::string_view::npos) end = key.size();
        std::string_view part = key.substr(start, end - start);
        // Only whole parts are refused: "/fonts/../app.js" fails, while "/a..b.js" passes.
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> lookup(std::string_view prefix, std::string_view key) {
    if (!plain_key(key)) return std::nullopt;
    register_files();
    std::string path = std::string(prefix) + std::string(key);
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // GLib may give a null pointer for empty data, so an empty file comes back as an empty string
    // and not as a missing one.
    std::string out(data == nullptr ? "" : std::string(data, size));
    g_bytes_unref(bytes);
    return out;
}

}  // namespace

std::optional<std::string> page_file(std::string_view key) {
    return lookup(page_prefix, key);
}

std::optional<std::string> icon_file(std::string_view key) {
    return lookup(icon_prefix, key);
}

std::string icon_resource(std::string_view key) {
    // Joins the strings without checking the key or registering the resources; that happens in
    // lookup.
    return std::string(icon_prefix) + std::string(key);
}

std::string_view content_type(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".woff2", "font/woff2"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
    }};
    for (const auto& [ext, type] : types) {
        if (key.ends_with(ext)) return type;
    }
    return "application/octet-stream";
}

}  // namespace threadkeep::shell
