#pragma once
// The contact key: the one normal form of a handle under which messages, calls, address-book
// names, persons and change logs meet.
#include <string>
#include <string_view>

namespace tk_core::contacts {

// The normalised form of a handle that joins it with contacts and persons: an
// e-mail address trimmed and in lower case, or a number's ASCII digits without
// leading zeros. Empty when the handle holds neither.
std::string key(std::string_view handle);

}  // namespace tk_core::contacts
