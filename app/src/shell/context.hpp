#pragma once
// The application context: the fixed start-up configuration that the window is built from. It
// names the product, its version and bundle id, describes the one window and the page it shows,
// carries the page's content-security policy and the embedded files, the bundle icons, the
// update settings and the shell services that the page may use. Everything in it is settled when
// the program is built; building it only gathers and checks that material.
//
//   auto ctx = shell::build_context();
//   if (!ctx) { /* one line on standard error, exit 101 */ }
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace threadkeep::shell {

struct WindowSettings {
    std::string label = "main";
    std::string page = "index.html";
    std::string title;
    int width = 1180;
    int height = 800;
    int min_width = 980;
    int min_height = 640;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focused = true;
    bool maximized = false;
    bool fullscreen = false;
};

struct UpdateSettings {
    // The update manifest's address ("https://{host}/updates/latest.json"); empty when the
    // build names no update host.
    std::string endpoint;
    // The minisign public key, 152 base64 characters; empty when the build sets none.
    std::string public_key;
};

// A 32 x 32 icon as raw RGBA pixels.
struct RawIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string bundle_id;
    std::string package_name;
    WindowSettings window;
    std::string policy;                       // with the scripts' hash sources
    std::vector<std::string> assets;          // keys of the embedded front-end files
    std::vector<std::string> bundle_icons;    // in their order
    RawIcon window_icon;
    UpdateSettings updates;
    // The shell services open to the page besides its commands: the file and folder picker and
    // the message box behind the page's alerts.
    std::vector<std::string> permissions;
};

// The product values.
inline constexpr std::string_view product_name = "Threadkeep";
inline constexpr std::string_view package_name = "threadkeep";

// The embedded front-end files that the context lists, keyed by their path under the page's
// folder.
extern const std::vector<std::string_view> asset_keys;

// Whether the text is a semantic version (major.minor.patch, optional pre-release and build).
bool is_semver(std::string_view text);

// The update host and public key as the build names them (TK_UPDATE_HOST, TK_UPDATE_PUBKEY);
// both empty in a build without updates.
struct UpdateBuild {
    std::string_view host;
    std::string_view public_key;
};
UpdateBuild this_build_updates();

// Gathers and checks the context: the version is a semantic version, every listed file is
// embedded, the window icon decodes to 32 x 32 pixels, and the update settings have their form.
// The error says what failed, in one line.
[[nodiscard]] std::expected<AppContext, std::string> build_context(UpdateBuild updates = this_build_updates());

}  // namespace threadkeep::shell
