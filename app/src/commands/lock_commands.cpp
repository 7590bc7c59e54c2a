#include "commands/lock_commands.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/echo.hpp"
#include "devices/owners.hpp"
#include "folders.hpp"
#include "foundation/snapshot_files.hpp"
#include "one_time.hpp"
#include "pulls/leftovers.hpp"
#include "sources.hpp"
#include "startup.hpp"
#include "storelock/lock.hpp"
#include "storelock/reset.hpp"

namespace threadkeep::commands {

namespace lock = tk_core::lock;
namespace library = tk_core::library;

namespace {

// The password argument, wiped when the command is done with it.
class Password {
public:
    explicit Password(std::string text) : text_(std::move(text)) {}
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    ~Password() { OPENSSL_cleanse(text_.data(), text_.size()); }
    std::string_view view() const { return text_; }

private:
    std::string text_;
};

// The owners kept in the store root replace those of the user's workspace (the one put aside
// while demo mode runs, so the demo's own owners stay).
void install_stored_owners(AppState& state, const Desktop& desktop) {
    auto owners = tk_core::devices::Owners::load(owners_file(desktop));
    auto ws = state.workspace->lock();
    {
        auto real = state.real_workspace.lock();
        if (real->has_value()) {
            (*real)->set_owners(std::move(owners.by_device));
            return;
        }
    }
    ws->set_owners(std::move(owners.by_device));
    state.message_cache.clear();
}

// Files found in the mount point were moved aside so that the store could open there; `when`
// says when they were found: before the first lock there was no locked store to write beside.
constexpr std::string_view found_while_locked = "while the store was locked";
constexpr std::string_view found_turning_on = "as the lock was turned on";

std::optional<std::string> found_aside_note(const Desktop& desktop, const std::optional<std::filesystem::path>& aside,
                                            std::string_view when) {
    if (!aside) return std::nullopt;
    return fmt::format("Files were found in {} {}, where the encrypted store opens. They were moved to {}: look "
                       "through them, then move or delete them.",
                       tk_core::echo::path(store_root(desktop)), when, tk_core::echo::path(*aside));
}

// Keeps what is worth telling beside the lock, in order, as one note; nothing when there is none.
void keep_notes(const Desktop& desktop, std::initializer_list<std::optional<std::string>> notes) {
    std::string joined;
    for (const auto& note : notes)
        if (note) joined += (joined.empty() ? "" : " ") + *note;
    if (!joined.empty()) keep_lock_note(desktop, joined);
}

// "A copy ..." as it reads after "..., but ".
std::string lowercase_first(std::string sentence) {
    if (!sentence.empty() && sentence.front() >= 'A' && sentence.front() <= 'Z') sentence.front() += 'a' - 'A';
    return sentence;
}

// Done, unless a one-time copy closed before the change is still there to be read.
Outcome done_unless_readable(std::expected<void, library::Error> r, const std::vector<std::filesystem::path>& left) {
    if (!r) return std::unexpected(r.error().message());
    if (auto readable = still_readable(left)) return std::unexpected(*readable);
    return nullptr;
}

}  // namespace

Outcome lock_enable(Call& call) {
    auto password = call.arg("password", json::read_string);
    if (!password) return std::unexpected(password.error());
    Password pw(std::move(*password));
    const Desktop& desktop = call.ctx().desktop;
    auto closed = close_all(call.state(), desktop);
    if (!closed) return std::unexpected(closed.error());
    call.raise_busy();
    auto enabled = lock::enable(data_root(desktop), pw.view(), desktop.image_tool());
    if (!enabled) return std::unexpected(enabled.error().message());
    // The lock is on; the page reloads and tells what else there is beside it.
    keep_notes(desktop, {found_aside_note(desktop, enabled->found_aside, found_turning_on), still_readable(*closed)});
    return nullptr;
}

Outcome lock_unlock(Call& call) {
    auto password = call.arg("password", json::read_string);
    if (!password) return std::unexpected(password.error());
    Password pw(std::move(*password));
    const Desktop& desktop = call.ctx().desktop;
    const bool was_open = lock::is_open(data_root(desktop));
    auto opened = lock::unlock(data_root(desktop), pw.view(), desktop.image_tool());
    if (!opened) return std::unexpected(opened.error().message());
    keep_notes(desktop, {found_aside_note(desktop, opened->found_aside, found_while_locked)});
    // Start-up cannot reach inside the image while it is locked; what dead processes left there
    // goes now.
    if (!was_open) tk_core::leftovers::sweep_store(store_root(desktop));
    install_stored_owners(call.state(), desktop);
    return nullptr;
}

Outcome lock_now(Call& call) {
    auto closed = close_all(call.state(), call.ctx().desktop);
    if (!closed) return std::unexpected(closed.error());
    return done_unless_readable(lock::lock(data_root(call.ctx().desktop), call.ctx().desktop.image_tool()), *closed);
}

Outcome lock_disable(Call& call) {
    const Desktop& desktop = call.ctx().desktop;
    auto closed = close_all(call.state(), desktop);
    if (!closed) return std::unexpected(closed.error());
    call.raise_busy();
    if (auto r = lock::disable(data_root(desktop), desktop.image_tool()); !r) return std::unexpected(r.error().message());
    // The lock is off; the page reloads and tells it beside the lock.
    keep_notes(desktop, {still_readable(*closed)});
    return nullptr;
}

Outcome reset_stored(Call& call) { return tk_core::reset::to_json(tk_core::reset::stored(data_root(call.ctx().desktop))); }

Outcome reset_app(Call& call) {
    AppState& state = call.state();
    const Desktop& desktop = call.ctx().desktop;
    if (demo_on(state)) return std::unexpected(std::string(demo_on_sentence));
    if (busy()) return std::unexpected(std::string(busy_sentence));
    if (auto wait = finishing_refusal(state)) return std::unexpected(*wait);
    // A folder that cannot be erased is said before anything is closed or locked.
    if (auto refused = tk_core::reset::refusal(data_root(desktop))) return std::unexpected(refused->message());
    std::vector<std::filesystem::path> left;
    auto erased = [&]() -> std::expected<void, library::Error> {
        auto ws = state.workspace->lock();
        std::vector<library::Library> removed;
        while (auto lib = ws->remove(0)) removed.push_back(std::move(*lib));
        left = drop_one_time(std::move(removed), {}, state.one_time, backups_root(desktop));
        std::ranges::move(state.one_time.remove_extracts(), std::back_inserter(left));
        ws->set_owners({});
        state.message_cache.clear();
        library::clean_own_temp();
        if (auto r = lock::lock(data_root(desktop), desktop.image_tool()); !r) {
            // Nothing is erased, so the owners kept in the store stay the workspace's: a later
            // owner change must not write a file without them.
            ws->set_owners(tk_core::devices::Owners::load(owners_file(desktop)).by_device);
            return r;
        }
        return tk_core::reset::erase(data_root(desktop));
    }();
    *state.last_copy.lock() = std::nullopt;
    if (!erased) return std::unexpected(erased.error().message());
    // Done, but a decrypted copy still readable is not "everything deleted".
    std::erase_if(left, [](const std::filesystem::path& p) {
        std::error_code ec;
        return !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    });
    if (auto readable = still_readable(left)) return std::unexpected("The reset is done, but " + lowercase_first(*readable));
    return nullptr;
}

}  // namespace threadkeep::commands
