// Which addresses the window takes for its own page: exactly app://localhost, never one that only
// starts like it.
#include <gtest/gtest.h>

#include <string>

#include "shell/page_origin.hpp"

namespace threadkeep::shell {
namespace {

TEST(PageOrigin, OnlyTheExactSchemeAndHostAreThePage) {
    struct Case {
        std::string uri;
        bool ours;
    };
    const Case cases[] = {
        {"app://localhost/index.html", true},
        {"app://localhost/", true},
        {"app://localhost", true},
        {"app://localhost/fonts/IBMPlexSans.woff2?v=1#x", true},
        {"app://localhost.evil/index.html", false},
        {"app://localhost@evil/index.html", false},
        {"app://localhost\\@evil/", false},
        {"app://localhost%2eevil/", false},
        {"app://user@localhost/", false},
        {"app://localhost:8080/", false},
        {"app://localhostevil/", false},
        {"app://evil/localhost", false},
        {"app:localhost", false},
        {"app:///localhost/", false},
        {"apps://localhost/", false},
        {"http://localhost/", false},
        {"https://app://localhost/", false},
        {" app://localhost/", false},
        {std::string("app://localhost\0.evil/", 22), false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Names the address in a failure, since one assertion serves all rows.
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_page_uri(c.uri), c.ours);
    }
}

}  // namespace
}  // namespace threadkeep::shell
