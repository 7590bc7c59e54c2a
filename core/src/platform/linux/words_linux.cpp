#include <array>
#include <utility>

#include "platform/platform.hpp"
#include "platform/words.hpp"

namespace tk_core::platform {

std::string file_manager_name(std::string_view current_desktop) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> managers = {{
        {"KDE", "Dolphin"},
        {"XFCE", "Thunar"},
        {"MATE", "Caja"},
        {"X-Cinnamon", "Nemo"},
        {"Cinnamon", "Nemo"},
        {"LXQt", "PCManFM-Qt"},
        {"LXDE", "PCManFM"},
    }};
    // The value is a colon-separated list, most specific first.
    while (!current_desktop.empty()) {
        const auto colon = current_desktop.find(':');
        const std::string_view name = current_desktop.substr(0, colon);
        for (const auto& [desktop, manager] : managers)
            if (name == desktop) return std::string(manager);
        if (colon == std::string_view::npos) break;
        current_desktop.remove_prefix(colon + 1);
    }
    return "Files";
}

SystemWords system_words() {
    return {
        .computer = "this computer",
        .file_manager = file_manager_name(env("XDG_CURRENT_DESKTOP").value_or("")),
        .multi_select_key = "Ctrl",
        // Access to other folders is a file permission here, not a settings page.
        .privacy_settings = std::nullopt,
        .hash_tool = "sha256sum",
        .device_service_off = "The iPhone connection service (usbmuxd) is not running on this computer. "
                              "Start it with: sudo systemctl start usbmuxd",
        .go_to_folder = std::nullopt,
        .spreadsheets = "LibreOffice Calc or any other spreadsheet",
    };
}

std::string blocked_sentence(std::string_view what) {
    // Here a denied read is the folder's file permissions: no settings page changes it.
    return "Your account may not read " + std::string(what) +
           ". Give it read permission, or pick a copy of chat.db instead";
}

std::string computer_at_start() {
    std::string w = system_words().computer;
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
}

}  // namespace tk_core::platform
