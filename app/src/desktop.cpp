/*
 * Implements the desktop interface with the platform helpers and the command line tools of a Linux
 * session. Showing a file and copying text both look for a known tool at a fixed path, run it
 * directly without a shell and judge it by its exit status. The class is private to this file and
 * is handed out through `system_desktop`.
 */
#include "desktop.hpp"

#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace threadkeep {

namespace fs = std::filesystem;

namespace {

namespace platform = tk_core::platform;

// Runs a tool with its output discarded; true when it exited with 0.
bool runs_ok(const fs::path& tool, std::span<const std::string> args) {
    auto run = platform::run_tool(tool, args, {.input = {}, .capture = false});
    return run && run->ok();
}

// Makes a path fit for a file URI: `/a b'c` becomes `/a%20b%27c`. Slashes stay, as they separate
// the segments.
std::string percent_encoded(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 127 give table indexes from 0 to 15: é in UTF-8 becomes
    // `%C3%A9`.
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

class SystemDesktop final : public Desktop {
public:
    fs::path data_root() const override { return tk_core::platform::app_dir(); }

    std::optional<std::string> env(std::string_view name) const override {
        return tk_core::platform::env(name);
    }

    bool reveal(const fs::path& path) override {
        std::error_code ec;
        fs::path item = fs::absolute(path, ec);
        // The link itself is examined, not its target, so a link that points nowhere can still be
        // shown.
        if (ec || !fs::exists(fs::symlink_status(item, ec)) || ec) return false;
        item = item.lexically_normal();
        if (auto gdbus = platform::find_tool({"/usr/bin/gdbus"})) {
            // The list is passed as text with the URI in single quotes. The encoding turns a quote
            // in the path into `%27`, so a file name cannot end the string early.
            const std::string args[] = {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                        "/org/freedesktop/FileManager1", "--method",
                                        "org.freedesktop.FileManager1.ShowItems",
                                        "['file://" + percent_encoded(item.native()) + "']", ""};
            if (runs_ok(*gdbus, args)) return true;
        }
        auto opener = platform::find_tool({"/usr/bin/xdg-open"});
        if (!opener) return false;
        // `/home/u/a.txt` opens `/home/u`. The root has no parent to open and is opened itself.
        const std::string args[] = {item.has_relative_path() ? item.parent_path().native() : item.native()};
        return runs_ok(*opener, args);
    }

    std::expected<void, std::string> copy_text(std::string_view text) override {
        // Wayland is asked first because such a session often sets DISPLAY as well. The first tool
        // found decides: its failure is returned and no other tool is tried.
        if (env("WAYLAND_DISPLAY")) {
            if (auto tool = platform::find_tool({"/usr/bin/wl-copy"})) return copy_through_tool(*tool, {}, text);
        }
        if (env("DISPLAY")) {
            if (auto tool = platform::find_tool({"/usr/bin/xclip"})) {
                const std::string args[] = {"-selection", "clipboard", "-in"};
                return copy_through_tool(*tool, args, text);
            }
            if (auto tool = platform::find_tool({"/usr/bin/xsel"})) {
                const std::string args[] = {"--clipboard", "--input"};
                return copy_through_tool(*tool, args, text);
            }
        }
        return std::unexpected(std::string(clipboard_sentence));
    }

    // This system has no settings page that grants access to other applications' folders: a
    // denied read is a file permission, which the Full Disk Access help explains.
    void open_privacy_settings() override {}
};

}  // namespace

std::expected<void, std::string> copy_through_tool(const fs::path& tool, std::span<const std::string> args,
                                                   std::string_view text) {
    // Standard input keeps the text out of the argument list and its length limit.
    auto run = platform::run_tool(tool, args, {.input = text, .capture = false});
    if (!run) return std::unexpected(run.error().message());
    if (!run->ok()) return std::unexpected(std::string(clipboard_sentence));
    return {};
}

std::unique_ptr<Desktop> system_desktop() { return std::make_unique<SystemDesktop>(); }

}  // namespace threadkeep
