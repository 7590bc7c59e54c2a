/*
 * Gathers the model and the operating system from small text files, and the name from the caller
 * or from gethostname. describe_host fills each field on its own, so one failed read leaves the
 * others intact. Values pass through trimmed, which turns a blank one into an absent one.
 */
#include <unistd.h>

#include <climits>

#include "common/display.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/host.hpp"

namespace tk_core::platform {

namespace {

std::optional<std::string> trimmed(std::string_view raw) {
    const std::string text = display::lossy_utf8(raw);
    const auto t = text::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
    auto text = files::read_file(path, 1 << 16, files::Links::follow);
    if (!text) return std::nullopt;
    return trimmed(*text);
}

// A value of /etc/os-release: KEY=value, KEY="value" or KEY='value'.
std::optional<std::string> release_value(std::string_view text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // The '=' must follow the key at once, so NAME does not match NAME_X=1. The first matching
        // line decides, even when its value is blank.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string_view value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return trimmed(value);
    }
    return std::nullopt;
}

std::optional<std::string> os_of(const std::filesystem::path& os_release) {
    auto text = files::read_file(os_release, 1 << 16, files::Links::follow);
    if (!text) return std::nullopt;
    // Without PRETTY_NAME, a NAME of Debian and a VERSION_ID of 12 give "Debian 12".
    if (auto pretty = release_value(*text, "PRETTY_NAME")) return pretty;
    auto name = release_value(*text, "NAME");
    if (!name) return std::nullopt;
    if (auto version = release_value(*text, "VERSION_ID")) return *name + " " + *version;
    return name;
}

std::optional<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // One byte of the zeroed buffer is held back, so a name cut short still ends in a null.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return trimmed(buf);
}

}  // namespace

HostDescription describe_host(const HostSources& sources) {
    HostDescription d;
    d.model = read_trimmed(sources.model_file);
    // A given name that trims to nothing stays absent; the host name does not replace it.
    d.computer_name = sources.computer_name ? trimmed(*sources.computer_name) : host_name();
    d.os = os_of(sources.os_release);
    return d;
}

}  // namespace tk_core::platform
