/*
 * Checks the data the shell builds its window from, the page files and icons it serves by key, its
 * version check and the script that carries events to the page. The expected policy hashes and
 * page contents are computed from the ui folder when the test runs, so embedded content that
 * differs from the files on disk fails.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/window.hpp"

namespace fs = std::filesystem;
using namespace threadkeep;

namespace {

// The root is two levels above the test data folder. A trailing slash in the macro would use up
// one of the two steps.
const fs::path source_root = fs::path(TK_TEST_DATA_DIR).parent_path().parent_path();

std::string read_file(const fs::path& path) {
    // Binary mode keeps the bytes as they are, which the hashes depend on. A file that cannot be
    // opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    // The 32 bytes of a SHA-256 digest become 44 base64 characters plus a closing NUL, which fits;
    // the returned length leaves the NUL out.
    unsigned char b64[64] = {};
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace

TEST(AppContext, HoldsTheProductWindowAndPolicy) {
    auto ctx = shell::build_context();
    ASSERT_TRUE(ctx.has_value()) << ctx.error();
    EXPECT_EQ(ctx->product_name, "Threadkeep");
    EXPECT_EQ(ctx->version, "0.1.0");
    EXPECT_EQ(ctx->bundle_id, "com.larkspire.threadkeep");
    EXPECT_EQ(ctx->package_name, "threadkeep");
    EXPECT_EQ(ctx->window.title, "Threadkeep");
    EXPECT_EQ(ctx->window.label, "main");
    EXPECT_EQ(ctx->window.page, "index.html");
    EXPECT_EQ(std::pair(ctx->window.width, ctx->window.height), std::pair(1180, 800));
    EXPECT_EQ(std::pair(ctx->window.min_width, ctx->window.min_height), std::pair(980, 640));
    EXPECT_EQ(ctx->window_icon.width, 32);
    // 32 by 32 pixels with four bytes each make 4096.
    EXPECT_EQ(ctx->window_icon.rgba.size(), 4096u);
    EXPECT_EQ(ctx->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.png"}));

    // The policy as written, then the hash source of each script in the order
    // country-codes.js, api.js, app.js, computed from the files as they are now.
    std::string want = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self';"
                       " script-src 'self'";
    for (const char* script : {"country-codes.js", "api.js", "app.js"}) {
        want += " " + sha256_source(read_file(source_root / "ui" / script));
    }
    EXPECT_EQ(ctx->policy, want);
    EXPECT_EQ(ctx->policy.find("unsafe-eval"), std::string::npos);
}

TEST(AppContext, EmbedsEveryPageFileAsItIs) {
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source_root / "ui")) {
        if (!entry.is_regular_file()) continue;
        // Keys start with a slash and use forward slashes on every platform: ui/fonts/a.woff2
        // becomes "/fonts/a.woff2".
        const std::string key = "/" + fs::relative(entry.path(), source_root / "ui").generic_string();
        SCOPED_TRACE(key);
        auto embedded = shell::page_file(key);
        ASSERT_TRUE(embedded.has_value());
        EXPECT_EQ(*embedded, read_file(entry.path()));
        ++files;
    }
    for (auto key : shell::asset_keys) EXPECT_TRUE(shell::page_file(key).has_value()) << key;
    // The loop above proves that each file is embedded; this count covers the other direction. If
    // every file has its own key, one more key for a file no longer on disk makes the count too
    // small.
    EXPECT_GE(files, static_cast<int>(shell::asset_keys.size()));
}

TEST(AppContext, OnlyPlainKeysNameFiles) {
    // Some of these would lead to a real page file once normalised, such as
    // "/fonts/../index.html". They are refused all the same, because a key has to match as
    // written.
    for (const char* key : {"/../CMakeLists.txt", "//index.html", "index.html", "/fonts/../index.html", "/./index.html",
                            "/fonts\\IBMPlexSans.woff2", "", "/", "/fonts/"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(shell::page_file(key).has_value());
    }
    EXPECT_TRUE(shell::page_file("/fonts/IBMPlexSans.woff2").has_value());
    EXPECT_FALSE(shell::icon_file("/../ui/index.html").has_value());
}

TEST(AppContext, SemanticVersions) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The refused forms include a leading zero, a hyphen or plus with nothing after it, a missing
    // or empty part and a part that is not a number.
    const Case cases[] = {
        {"0.1.0", true},  {"1.2.3-beta.1+build.5", true}, {"10.20.30", true}, {"1.2", false},
        {"01.2.3", false}, {"1.2.3-", false},             {"1.2.3+", false},  {"1.2.x", false},
        {"", false},      {"1..3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shell::is_semver(c.text), c.ok);
    }
}

TEST(PageEvents, ScriptCarriesThePayloadAsAsciiJson) {
    const json::Value payload = json::Value::array({"</script>\u2028é", 0.01, nullptr});
    const std::string script = shell::event_script("export-progress", payload);
    // The check before the call makes the script do nothing while the page has not defined the
    // function. U+2028 and the accented letter arrive as escapes, and the closing script tag stays
    // as it is.
    EXPECT_EQ(script,
              "window.__TK_EMIT__ && window.__TK_EMIT__(\"export-progress\","
              "[\"</script>\\u2028\\u00e9\",0.01,null]);");
    // The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
    // negative and pass the comparison.
    for (unsigned char c : script) EXPECT_LT(c, 0x80);
}
