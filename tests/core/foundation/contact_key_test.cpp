#include "foundation/contact_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tk_core::contacts {
namespace {

TEST(ContactKey, NormalisesHandles) {
    struct Case {
        std::string handle, key;
    };
    const std::vector<Case> cases = {
        // E-mail: trimmed of every White_Space character, fully lower-cased, inner blanks kept.
        {"  John.Doe@Example.COM\u00A0", "john.doe@example.com"},
        {"\u3000\tMAIL@X.ORG\n\u2029", "mail@x.org"},
        {"a B@C", "a b@c"},
        {"\u00C4RGER@B\u00DCRO.DE", "\u00E4rger@b\u00FCro.de"},
        {"\u0130@x", "i\u0307@x"},                 // full mapping: one letter becomes two
        {"\u200BA@B\u200B", "\u200Ba@b\u200B"},    // zero width space is not White_Space
        {"\xFF" "A@B", "\xFF" "a@b"},              // ill-formed bytes pass through unchanged
        {"@", "@"},
        // Numbers: ASCII digits only, leading zeros removed.
        {"+1 (555) 010-0199", "15550100199"},
        {"0015550100199", "15550100199"},
        {"tel:+1555", "1555"},
        {"007", "7"},
        {"00", ""},
        {"000", ""},
        {"", ""},
        {"Unknown caller", ""},
        {"\uFF0B\uFF11\uFF15\uFF15\uFF15", ""},     // full-width plus and digits
        {"\u0661\u0662\u0663", ""},                 // Arabic-Indic digits
        {"+4\uFF19 30 1234", "4301234"},
        {"0 0 12", "12"},
    };
    for (const auto& c : cases) EXPECT_EQ(key(c.handle), c.key) << "handle: " << c.handle;
}

}  // namespace
}  // namespace tk_core::contacts
