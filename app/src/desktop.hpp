#pragma once
// What the application needs of the desktop around it: its data folder, the development
// variables, showing a file in the file manager, the clipboard, the system settings and the
// encrypted image tool. The
// commands reach these only through this interface, so tests inject their own and never change
// the process's environment; the window may replace the clipboard with its toolkit's.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/encrypted_image.hpp"

namespace threadkeep {

class Desktop {
public:
    virtual ~Desktop() = default;

    // The application folder: the user's data folder joined with the bundle id (the user's own
    // folder in the temporary folder when there is none). Asked afresh on every call.
    virtual std::filesystem::path data_root() const = 0;
    // A development variable's value when it is set and valid UTF-8.
    virtual std::optional<std::string> env(std::string_view name) const = 0;
    // Shows the item in the file manager, or opens its parent folder; never opens the item
    // itself. True when the tool ran and succeeded.
    virtual bool reveal(const std::filesystem::path& path) = 0;
    // Puts the text on the clipboard; "Could not reach the clipboard" or the system's text.
    [[nodiscard]] virtual std::expected<void, std::string> copy_text(std::string_view text) = 0;
    // Opens the settings where the user grants access to protected folders; best effort.
    virtual void open_privacy_settings() = 0;
    // The tool that mounts and unmounts the protected store's encrypted image.
    virtual tk_core::platform::ImageTool& image_tool() const { return tk_core::platform::image_tool(); }

protected:
    Desktop() = default;
};

// The clipboard's failure sentence.
inline constexpr std::string_view clipboard_sentence = "Could not reach the clipboard";

// Puts the text on a tool's standard input (absolute path, no shell) and waits for it: the
// system's text when it cannot be started or waited for; "Could not reach the clipboard" when it
// exits with another status than 0.
[[nodiscard]] std::expected<void, std::string> copy_through_tool(const std::filesystem::path& tool,
                                                   std::span<const std::string> args, std::string_view text);

// The desktop of this system: the platform's folders, the process environment, the file
// manager over D-Bus (else the parent folder opened), a clipboard tool of the session.
std::unique_ptr<Desktop> system_desktop();

}  // namespace threadkeep
