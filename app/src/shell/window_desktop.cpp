/*
 * Wraps another Desktop and passes its calls through, except for copy_text, which puts the text on
 * the GTK clipboard of the running program.
 */
#include "shell/window_desktop.hpp"

#include <gtk/gtk.h>

#include <string>

namespace threadkeep::shell {

namespace {

class WindowDesktop final : public Desktop {
public:
    // Takes ownership; the calls below need a non-null system.
    explicit WindowDesktop(std::unique_ptr<Desktop> system) : system_(std::move(system)) {}

    std::filesystem::path data_root() const override { return system_->data_root(); }
    std::optional<std::string> env(std::string_view name) const override { return system_->env(name); }
    bool reveal(const std::filesystem::path& path) override { return system_->reveal(path); }
    void open_privacy_settings() override { system_->open_privacy_settings(); }

    std::expected<void, std::string> copy_text(std::string_view text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // Without a clipboard the caller gets a sentence as the error.
        if (clipboard == nullptr) return std::unexpected(std::string(clipboard_sentence));
        const std::string copy(text);
        // The length is in bytes, not characters: é counts as 2. GTK keeps its own copy, so the
        // local string may go.
        gtk_clipboard_set_text(clipboard, copy.c_str(), static_cast<gint>(copy.size()));
        // Hands the text to a clipboard manager, when there is one, so it outlives the program.
        gtk_clipboard_store(clipboard);
        return {};
    }

private:
    std::unique_ptr<Desktop> system_;
};

}  // namespace

std::unique_ptr<Desktop> window_desktop(std::unique_ptr<Desktop> system) {
    return std::make_unique<WindowDesktop>(std::move(system));
}

}  // namespace threadkeep::shell
