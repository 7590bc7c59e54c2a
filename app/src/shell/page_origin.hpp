#pragma once
// The window's own origin, app://localhost, and the one test of whether an address belongs to it.
// Every door of the window (the page's messages, the scheme handler, navigation) asks this test,
// so that a look-alike such as app://localhost.evil/ or app://localhost@evil/ is a stranger.
#include <string_view>

namespace threadkeep::shell {

inline constexpr std::string_view page_scheme = "app";
inline constexpr std::string_view page_host = "localhost";

// Whether the address parses as a URI whose scheme is exactly "app" and whose host is exactly
// "localhost", with no user part and no port. Anything unparsable is not.
bool is_page_uri(std::string_view uri);

}  // namespace threadkeep::shell
