#pragma once
// The page's content-security policy: the application context's policy with one SHA-256 hash
// source for each of the page's three scripts (country-codes.js, api.js, app.js), computed when
// the program is built. The window and the development bridge both serve the page under it.
#include <string_view>

namespace threadkeep {

std::string_view page_policy();

}  // namespace threadkeep
