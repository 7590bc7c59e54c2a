/*
 * Reduces a handle to its contact key, so that "+1 555-0100" and "001 555 0100" both give
 * "15550100".
 */
#include "foundation/contact_key.hpp"

#include "common/text.hpp"

namespace tk_core::contacts {

std::string key(std::string_view handle) {
    if (handle.find('@') != std::string_view::npos) return text::to_lower(text::trim_white_space(handle));
    std::string digits;
    for (char c : handle) {
        // Zeros are dropped only until the first digit is kept; later ones stay.
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits.push_back(c);
    }
    return digits;
}

}  // namespace tk_core::contacts
