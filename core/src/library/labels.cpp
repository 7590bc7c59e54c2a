/*
 * Turns a source into the one line of text that names it, choosing the wording at compile time by
 * the source's variant. iPhone sources share one pattern of app, "iPhone" and model. File sources
 * are worded by where the file lies: one that belongs to a Mac pull is named after the computer,
 * another as a plain file or copy.
 */
#include "library/labels.hpp"

#include <filesystem>
#include <variant>

#include "calls/calls.hpp"
#include "common/display.hpp"
#include "macpull/record.hpp"
#include "platform/words.hpp"

namespace tk_core::library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view dot = " \u00b7 ";

// The record is looked up again for each label, so the answer follows what is on disk at that
// moment.
bool in_mac_pull(const fs::path& file) { return macpull::record_for_file(file).has_value(); }

// " · " and the model up to its first " (", or nothing without a model.
std::string model_suffix(const std::optional<library::DeviceInfo>& device) {
    if (!device || !device->model) return {};
    std::string_view model = *device->model;
    // Without " (" the search gives npos and substr keeps the whole model. "iPhone SE (2nd
    // generation)" becomes " · iPhone SE".
    return std::string(dot) + std::string(model.substr(0, model.find(" (")));
}

// The paths are compared as written, without resolving links, so another spelling of the same file
// does not match.
bool is_this_macs_call_history(const fs::path& path) {
    auto live = calls::default_path();
    return live && path == *live;
}

// With the app "Calls" and no known model this gives "Calls · iPhone".
std::string labelled(std::string_view app, const std::optional<library::DeviceInfo>& device) {
    return std::string(app) + std::string(dot) + "iPhone" + model_suffix(device);
}

}  // namespace

std::string source_label(const library::Source& source) {
    using namespace library;
    return std::visit(
        [](const auto& s) -> std::string {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, MacLibrary>) {
                return platform::computer_at_start() + "'s Messages";
            } else if constexpr (std::is_same_v<T, ChatDbFile>) {
                if (in_mac_pull(s.path)) return "Messages" + std::string(dot) + platform::system_words().computer;
                return "Messages file " + display::lossy_utf8(s.path.filename().native());
            } else if constexpr (std::is_same_v<T, IphoneBackup>) {
                return labelled("Messages", s.device);
            } else if constexpr (std::is_same_v<T, WhatsappBackup>) {
                return labelled("WhatsApp", s.device);
            } else if constexpr (std::is_same_v<T, WhatsappFile>) {
                if (in_mac_pull(s.path)) return "WhatsApp" + std::string(dot) + platform::system_words().computer + ", may be partial";
                return "WhatsApp" + std::string(dot) + "copied database, may be partial";
            } else if constexpr (std::is_same_v<T, CallHistory>) {
                if (in_mac_pull(s.path) || is_this_macs_call_history(s.path)) return "Calls" + std::string(dot) + platform::system_words().computer;
                return "Calls" + std::string(dot) + "call history file";
            } else if constexpr (std::is_same_v<T, IphoneCalls>) {
                return labelled("Calls", s.device);
            } else {
                // Reached by elimination: a new variant of Source without a branch of its own
                // stops the build here instead of being labelled as voicemail.
                static_assert(std::is_same_v<T, IphoneVoicemail>);
                return labelled("Voicemail", s.device);
            }
        },
        source);
}

}  // namespace tk_core::library
