#pragma once
// What the exporting computer says about itself: its model, its name and its operating system.
#include <filesystem>
#include <optional>
#include <string>

namespace tk_core::platform {

struct HostDescription {
    std::optional<std::string> model;          // e.g. "ThinkPad X1 Carbon Gen 9"
    std::optional<std::string> computer_name;  // e.g. "annas-laptop"
    std::optional<std::string> os;             // e.g. "Debian GNU/Linux 12 (bookworm)"
    friend bool operator==(const HostDescription&, const HostDescription&) = default;
};

// Where the facts are read; tests point these at files of their own.
struct HostSources {
    std::filesystem::path model_file = "/sys/class/dmi/id/product_name";
    std::filesystem::path os_release = "/etc/os-release";
    std::optional<std::string> computer_name;  // none: the system's host name
};

// Each field trimmed, absent when it cannot be read or is empty. Never fails.
HostDescription describe_host(const HostSources& sources = {});

}  // namespace tk_core::platform
