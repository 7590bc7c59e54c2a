/*
 * Answers the page's questions about the computer it runs on and passes small requests on to the
 * desktop. `app_info` gathers paths, wording and the update state into one object; the other
 * commands each make a single call on the desktop or the shared state. Environment variables are
 * read through the Desktop interface, so a substituted desktop controls them too.
 */
#include "commands/system_commands.hpp"

#include "calls/calls.hpp"
#include "common/display.hpp"
#include "common/path_arg.hpp"
#include "folders.hpp"
#include "library/library.hpp"
#include "platform/words.hpp"
#include "version.hpp"

namespace threadkeep::commands {

namespace fs = std::filesystem;
namespace display = tk_core::display;

namespace {

// A missing path becomes JSON null, so the key stays in the answer.
json::Value path_or_null(const std::optional<fs::path>& p) {
    if (!p) return nullptr;
    return display::path(*p);
}

}  // namespace

std::optional<fs::path> dev_path(const Desktop& desktop, std::string_view name) {
    auto value = desktop.env(name);
    // An empty or relative value counts as unset.
    if (!value || value->empty()) return std::nullopt;
    // The relative value `data/lib` would depend on the working directory, so it ends here as
    // unset.
    fs::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as not
    // existing.
    if (!fs::exists(p, ec)) return std::nullopt;
    return p;
}

Outcome app_info(Call& call) {
    const Desktop& desktop = call.ctx().desktop;
    auto mac_library = tk_core::library::Library::default_mac_library();
    std::error_code ec;
    // The test of `mac_library` comes first because the optional may only be dereferenced when it
    // holds a path.
    bool library_exists = mac_library && fs::exists(*mac_library / "chat.db", ec);
    json::Value v = json::Value::object();
    v["version"] = std::string(call.ctx().version);
    v["mac_library"] = path_or_null(mac_library);
    v["mac_library_exists"] = library_exists;
    v["mac_call_history"] = path_or_null(tk_core::calls::default_path());
    v["backups_dir"] = display::path(backups_root(desktop));
    v["test_library"] = path_or_null(dev_path(desktop, "TK_TEST_LIBRARY"));
    v["test_whatsapp"] = path_or_null(dev_path(desktop, "TK_TEST_WHATSAPP"));
    v["test_calls"] = path_or_null(dev_path(desktop, "TK_TEST_CALLS"));
    // The page's words for this computer and its tools.
    const auto words = tk_core::platform::system_words();
    json::Value w = json::Value::object();
    w["computer"] = words.computer;
    w["file_manager"] = words.file_manager;
    w["multi_select_key"] = words.multi_select_key;
    // Optional words are sent as null and not left out, so the page finds the same keys on each
    // system.
    w["privacy_settings"] = words.privacy_settings ? json::Value(*words.privacy_settings) : json::Value(nullptr);
    w["hash_tool"] = words.hash_tool;
    w["go_to_folder"] = words.go_to_folder ? json::Value(*words.go_to_folder) : json::Value(nullptr);
    w["spreadsheets"] = words.spreadsheets;
    v["system_words"] = std::move(w);
    // Whether this build checks for updates, so that the page promises no check it never makes.
    const updates::Updater* up = call.ctx().updater;
    v["updates"] = up != nullptr && up->ready().has_value();
    return v;
}

Outcome reveal(Call& call) {
    auto path = call.arg("path", json::read_absolute_path);
    if (!path) return std::unexpected(path.error());
    // The bool becomes the answer itself: a file manager that could not show the item gives a
    // successful `false`, not an error.
    return call.ctx().desktop.reveal(fs::path(*path));
}

Outcome copy_text(Call& call) {
    auto text = call.arg("text", json::read_string);
    if (!text) return std::unexpected(text.error());
    if (auto r = call.ctx().desktop.copy_text(*text); !r) return std::unexpected(r.error());
    return nullptr;
}

Outcome open_privacy_settings(Call& call) {
    call.ctx().desktop.open_privacy_settings();
    return nullptr;
}

Outcome cancel_backup(Call& call) {
    // The temporary guard lives to the end of the statement, so the lock covers setting the flag.
    // The command does not wait for the pull to notice it.
    call.state().phone_pull.lock()->cancel->store(true);
    return nullptr;
}

}  // namespace threadkeep::commands
