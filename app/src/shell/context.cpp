/*
 * Assembles the application context in one pass and stops at the first check that fails, so the
 * caller gets either a complete context or one error. build_context copies the fixed product
 * values, confirms through the asset functions that the listed files are there, decodes the window
 * icon and has update_settings check the build's host and key. The helpers keep no state between
 * calls.
 */
#include "shell/context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cctype>
#include <memory>

#include "page_policy.hpp"
#include "platform/platform.hpp"
#include "shell/assets.hpp"
#include "version.hpp"

#ifndef TK_UPDATE_HOST
#define TK_UPDATE_HOST ""
#endif
#ifndef TK_UPDATE_PUBKEY
#define TK_UPDATE_PUBKEY ""
#endif

namespace threadkeep::shell {

// A key listed here without its embedded file makes build_context fail. An embedded file left out
// of the list can still be found by page_file, but is missing from the context's assets.
const std::vector<std::string_view> asset_keys = {
    "/index.html",
    "/api.js",
    "/country-codes.js",
    "/app.js",
    "/styles.css",
    "/fonts/IBMPlexSans.woff2",
    "/fonts/BricolageGrotesque.woff2",
    "/fonts/IBMPlexSans-OFL.txt",
    "/fonts/BricolageGrotesque-OFL.txt",
    "/img/icon-128.png",
    "/img/icon-64.png",
    "/img/threadkeep.svg",
};

namespace {

constexpr std::string_view bundle_icon_keys[] = {
    "/32x32.png", "/128x128.png", "/128x128@2x.png", "/icon.icns", "/icon.png",
};

// Accepts one number of a version: "0" and "10" pass, "" and "01" do not.
bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return s.size() == 1 || s.front() != '0';
}

// Checks dot-separated parts of letters, digits and hyphens. "rc.1" passes; "rc..1" and "rc."
// fail, because each leaves an empty part.
bool identifiers(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find('.', start);
        std::string_view part = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
        if (part.empty()) return false;
        for (char c : part) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::expected<RawIcon, std::string> decode_window_icon() {
    auto png = icon_file("/32x32.png");
    if (!png) return std::unexpected("the window icon is not embedded");
    // The stream reads the string's bytes without copying them, so png must outlive it; being
    // declared earlier, it is destroyed later.
    std::unique_ptr<GInputStream, decltype(&g_object_unref)> stream(
        g_memory_input_stream_new_from_data(png->data(), static_cast<gssize>(png->size()), nullptr), g_object_unref);
    GError* error = nullptr;
    GdkPixbuf* decoded = gdk_pixbuf_new_from_stream(stream.get(), nullptr, &error);
    if (decoded == nullptr) {
        std::string text = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("the window icon cannot be decoded: " + text);
    }
    // This makes a new pixbuf with four bytes per pixel, whatever the PNG held, so the decoded one
    // can be released straight away. FALSE means that no colour is turned transparent.
    std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> with_alpha(
        gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0), g_object_unref);
    g_object_unref(decoded);
    RawIcon icon;
    icon.width = gdk_pixbuf_get_width(with_alpha.get());
    icon.height = gdk_pixbuf_get_height(with_alpha.get());
    if (icon.width != 32 || icon.height != 32) return std::unexpected("the window icon is not 32 x 32 pixels");
    // Rows in a pixbuf may end in padding. Copying 32 * 4 = 128 bytes from the start of each row
    // leaves it out, and rgba ends up with exactly 32 * 128 = 4096 bytes.
    const int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
    for (int y = 0; y < icon.height; ++y) {
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        icon.rgba.insert(icon.rgba.end(), row, row + icon.width * 4);
    }
    return icon;
}

// Host and key are handled independently: an empty one leaves its own field empty, and a malformed
// one fails the whole call.
std::expected<UpdateSettings, std::string> update_settings(UpdateBuild build) {
    UpdateSettings updates;
    std::string_view host = build.host;
    for (char c : host) {
        // The accepted characters include no slash, question mark or "@", so the host cannot spill
        // into another part of the address. The colon lets a port follow the name.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') {
            return std::unexpected("the update host is not a host name");
        }
    }
    if (!host.empty()) updates.endpoint = "https://" + std::string(host) + "/updates/latest.json";
    std::string_view key = build.public_key;
    if (!key.empty()) {
        bool base64 = key.size() == 152;
        for (std::size_t i = 0; base64 && i < key.size(); ++i) {
            const char c = key[i];
            // With 152 characters, "=" is accepted only at index 150 or 151.
            const bool pad = c == '=' && i >= key.size() - 2;
            base64 = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || pad;
        }
        if (!base64) return std::unexpected("the update public key is not 152 base64 characters");
        updates.public_key = std::string(key);
    }
    return updates;
}

}  // namespace

bool is_semver(std::string_view text) {
    std::string_view core = text;
    std::string_view build;
    std::string_view pre;
    // The build part is cut off before the hyphen is looked for, because it may contain hyphens
    // itself. "1.2.3-rc.1+a-b" splits into build "a-b", pre-release "rc.1" and core "1.2.3".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        if (!identifiers(build)) return false;
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        if (!identifiers(pre)) return false;
    }
    auto first = core.find('.');
    if (first == std::string_view::npos) return false;
    auto second = core.find('.', first + 1);
    if (second == std::string_view::npos) return false;
    return digits(core.substr(0, first)) && digits(core.substr(first + 1, second - first - 1))
        && digits(core.substr(second + 1));
}

UpdateBuild this_build_updates() { return {TK_UPDATE_HOST, TK_UPDATE_PUBKEY}; }

std::expected<AppContext, std::string> build_context(UpdateBuild build) {
    AppContext ctx;
    ctx.product_name = std::string(product_name);
    ctx.version = std::string(app_version);
    ctx.bundle_id = std::string(tk_core::platform::bundle_id);
    ctx.package_name = std::string(package_name);
    if (!is_semver(ctx.version)) return std::unexpected("the version \"" + ctx.version + "\" is not a semantic version");

    ctx.window.title = ctx.product_name;
    ctx.policy = std::string(page_policy());

    for (auto key : asset_keys) {
        // The lookup copies out the whole file, but only its presence counts here; the bytes are
        // dropped.
        if (!page_file(key)) return std::unexpected("the front-end file " + std::string(key) + " is not embedded");
        ctx.assets.emplace_back(key);
    }
    for (auto key : bundle_icon_keys) {
        if (!icon_file(key)) return std::unexpected("the bundle icon icons" + std::string(key) + " is not embedded");
        // Icons are looked up by bare key but listed with their folder: "/32x32.png" becomes
        // "icons/32x32.png".
        ctx.bundle_icons.push_back("icons" + std::string(key));
    }
    auto icon = decode_window_icon();
    if (!icon) return std::unexpected(icon.error());
    ctx.window_icon = std::move(*icon);

    auto updates = update_settings(build);
    if (!updates) return std::unexpected(updates.error());
    ctx.updates = std::move(*updates);

    ctx.permissions = {"core:default", "dialog:allow-open", "dialog:allow-message"};
    return ctx;
}

}  // namespace threadkeep::shell
