#include "shell/page_origin.hpp"

#include <glib.h>

#include <string>

namespace threadkeep::shell {

bool is_page_uri(std::string_view uri) {
    // A NUL would end the text GLib reads early: what follows it would go unchecked.
    if (uri.find('\0') != std::string_view::npos) return false;
    const std::string text(uri);
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const bool ours = scheme != nullptr && scheme == page_scheme && host != nullptr && host == page_host &&
                      g_uri_get_userinfo(parsed) == nullptr && g_uri_get_port(parsed) == -1;
    g_uri_unref(parsed);
    return ours;
}

}  // namespace threadkeep::shell
