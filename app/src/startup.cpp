/*
 * Cleans up what earlier runs left before the store is used, and locks it again at exit.
 * begin_start takes the instance lock before touching anything else and hands it back;
 * finish_start then does the slow cleaning, either inline through prepare_start or on a detached
 * thread through finish_start_meanwhile. That thread and the commands meet in state.finishing,
 * which is filled before the thread exists and emptied when its work ends, and finishing_refusal
 * reads it. The sweep works on a list of copies made beforehand and reaches the store only through
 * the OpenStore function it is given.
 */
#include "startup.hpp"

#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/store_file.hpp"
#include "encrypted/encrypted.hpp"
#include "folders.hpp"
#include "devices/owners.hpp"
#include "foundation/snapshot_files.hpp"
#include "foundation/staging_places.hpp"
#include "pull_store.hpp"
#include "pulls/leftovers.hpp"
#include "sources.hpp"
#include "storelock/lock.hpp"
#include "storelock/reset.hpp"

namespace threadkeep {

namespace fs = std::filesystem;
namespace backup = tk_core::backup;

namespace {

// The sentence of a recovery that turned the lock off, kept until the page has shown it.
constexpr std::string_view lock_note_name = "lock-note.txt";

void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Whether the entry is a folder, not following a link.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Decides for the whole copy before saving anything: two passes look for a reason to delete it,
// and only then is the store opened. An entry whose pull info cannot be read gives no reason
// either way and is never saved.
void sweep_copy(const fs::path& copy, const OpenStore& open_store) {
    auto entries = tk_core::files::list_dir(copy);
    if (!entries) return;
    for (const auto& e : *entries) {
        auto info = backup::read_pull_info(e);
        if (info && !info->keep) return remove_folder(copy);
    }
    for (const auto& e : *entries) {
        if (tk_core::encrypted::is_encrypted(e)) return remove_folder(copy);
    }
    auto save = open_store();
    if (!save) return;
    // Every kept backup of the copy is saved before the copy goes; a saved one leaves at once, so
    // that one whose save failed is the only thing tried again at the next start.
    bool saved_any = false, all_saved = true;
    for (const auto& e : *entries) {
        auto info = backup::read_pull_info(e);
        if (!info || !info->keep) continue;
        if ((*save)(e, *info)) {
            saved_any = true;
            remove_folder(e);
        } else {
            all_saved = false;
        }
    }
    // Both flags are needed. Without saved_any, a copy holding no readable pull info would be
    // deleted with nothing saved, since all_saved starts true. With two kept backups of which one
    // fails to save, the saved one is already gone and the copy stays with the other.
    if (saved_any && all_saved) remove_folder(copy);
}

constexpr std::string_view finishing_reset = "Finishing the reset that was cut short: deleting what it left.";
constexpr std::string_view saving_kept = "Saving the iPhone copies you chose to keep into your saved pulls.";

// The store opener whose saves are told, the first one only.
OpenStore telling_on_save(const OpenStore& open_store, const TellStart& tell) {
    if (!tell) return open_store;
    // Shared, because each opening makes a new SaveKept and std::function may copy what it holds;
    // a plain bool in each would tell the line once per copy folder.
    auto told = std::make_shared<bool>(false);
    return [open_store, tell, told]() -> std::optional<SaveKept> {
        auto save = open_store();
        if (!save) return save;
        return SaveKept([save = std::move(*save), tell, told](const fs::path& dir, const backup::PullInfo& info) {
            if (!std::exchange(*told, true)) tell(std::string(saving_kept));
            return save(dir, info);
        });
    };
}

}  // namespace

void sweep_backups(const fs::path& backups_root, const OpenStore& open_store) {
    sweep_copies(leftover_copies(backups_root), open_store);
}

std::vector<fs::path> leftover_copies(const fs::path& backups_root) {
    auto copies = tk_core::files::list_dir(backups_root);
    if (!copies) return {};
    // is_folder looks at the entry itself, so a link to a folder is dropped from the list as well
    // as a plain file.
    std::erase_if(*copies, [](const fs::path& copy) { return !is_folder(copy); });
    return std::move(*copies);
}

void sweep_copies(const std::vector<fs::path>& copies, const OpenStore& open_store) {
    for (const auto& copy : copies) sweep_copy(copy, open_store);
}

std::expected<InstanceLock, std::string> begin_start(const Desktop& desktop) {
    const fs::path root = data_root(desktop);
    auto instance = InstanceLock::take(root);
    if (!instance) return instance;
    // Recovery comes before the lock call below, which needs the store out of any half-made
    // change, and after the instance lock, so that no second instance works on the same root.
    if (auto note = tk_core::lock::recover(root, desktop.image_tool())) {
        std::fprintf(stderr, "%s\n", note->c_str());
        keep_lock_note(desktop, *note);
    }
    (void)tk_core::lock::lock(root, desktop.image_tool());
    return instance;
}

void finish_start(const Desktop& desktop, const std::vector<fs::path>& copies, const OpenStore& open_store,
                  const TellStart& tell) {
    const fs::path root = data_root(desktop);
    // The interrupted reset is looked for here only to tell the user; finish_erase runs in either
    // case, also when nobody listens.
    if (tell && tk_core::reset::erase_interrupted(root)) tell(std::string(finishing_reset));
    tk_core::reset::finish_erase(root, desktop.image_tool());
    if (!tk_core::lock::locked(root)) tk_core::leftovers::sweep_store(store_root(desktop));
    sweep_copies(copies, telling_on_save(open_store, tell));
    tk_core::library::clean_stale_temp();
    tk_core::staging::sweep(staging_records(desktop));
}

std::expected<InstanceLock, std::string> prepare_start(const Desktop& desktop, const OpenStore& open_store) {
    auto instance = begin_start(desktop);
    // Without the instance lock nothing is swept, since the folders in Backups may belong to the
    // instance that holds it.
    if (instance) finish_start(desktop, leftover_copies(backups_root(desktop)), open_store);
    return instance;
}

void finish_start_meanwhile(AppState& state, const Desktop& desktop, EventSink& events) {
    *state.finishing.lock() = std::string();
    // Listed before the window shows: a pull this process starts meanwhile is no leftover.
    auto finish = [&state, &desktop, &events, copies = leftover_copies(backups_root(desktop))] {
        finish_start(desktop, copies, store_opener(desktop), [&](const std::string& line) {
            *state.finishing.lock() = line;
            events::send(events, events::start_progress_event, line);
        });
        *state.finishing.lock() = std::nullopt;
        // Sent after finishing was emptied, so a command the page sends on hearing null is no
        // longer refused.
        events::send(events, events::start_progress_event, nullptr);
    };
    try {
        // The thread gets its own copy of the closure, which leaves this one whole for the catch
        // below.
        std::thread(finish).detach();
    } catch (const std::system_error&) {
        finish();  // no thread to be had: done before the window, as it always was
    }
}

std::optional<std::string> finishing_refusal(AppState& state) {
    auto line = *state.finishing.lock();
    if (!line) return std::nullopt;
    std::string sentence = "Wait for start-up to finish what an earlier run left.";
    if (!line->empty()) sentence += " " + *line;
    return sentence;
}

std::optional<std::string> take_lock_note(const Desktop& desktop) {
    const fs::path file = data_root(desktop) / lock_note_name;
    auto text = tk_core::files::read_file(file);
    if (!text) return std::nullopt;
    std::error_code ec;
    fs::remove(file, ec);
    return *text;
}

void keep_lock_note(const Desktop& desktop, const std::string& note) {
    (void)tk_core::store_file::write_replacing(data_root(desktop) / lock_note_name, note);
}

OpenStore store_opener(const Desktop& desktop) {
    return [&desktop]() -> std::optional<SaveKept> {
        auto v = open_vault(desktop);
        if (!v) return std::nullopt;
        // The opened vault is copied into the save function, so it lives as long as that function
        // does. The desktop is held by reference and must outlive the opener.
        return SaveKept([v = *v](const fs::path& dir, const backup::PullInfo& info) {
            return v.save_pull(dir, info).has_value();
        });
    };
}

std::expected<InstanceLock, std::string> start_up(AppState& state, const Desktop& desktop) {
    auto instance = prepare_start(desktop, store_opener(desktop));
    if (instance) load_owners(state, desktop);
    return instance;
}

void load_owners(AppState& state, const Desktop& desktop) {
    // The file is read before the workspace lock is taken, so a slow disk keeps no command
    // waiting. The message cache is then cleared under that lock, so nobody can read the new
    // owners beside messages cached for the old ones.
    auto owners = tk_core::devices::Owners::load(owners_file(desktop));
    auto ws = state.workspace->lock();
    ws->set_owners(std::move(owners.by_device));
    state.message_cache.clear();
}

// The order matters: leave_demo puts the user's workspace back, so that close_every_source finds
// its sources, and the store is locked last. The workspace lock taken for leave_demo ends with
// that statement, before close_every_source takes it again.
void on_exit(AppState& state, const Desktop& desktop) {
    // The demo's folder and the sources of the workspace it put aside would outlive the process.
    leave_demo(state, *state.workspace->lock());
    // Nothing is left to answer: a copy that cannot be deleted now goes at the next start.
    close_every_source(state, desktop);
    (void)tk_core::lock::lock(data_root(desktop), desktop.image_tool());
}

}  // namespace threadkeep
