/*
 * Reports the store's protection state, and reads or replaces the saved exports list under the
 * store root. Both list commands look at the lock first and answer with the unlock sentence while
 * it is closed.
 */
#include "commands/store_commands.hpp"

#include "folders.hpp"
#include "startup.hpp"
#include "storelock/lock.hpp"
#include "storelock/saved_exports.hpp"

namespace threadkeep::commands {

namespace saved_exports = tk_core::saved_exports;

Outcome lock_status(Call& call) {
    auto s = tk_core::lock::status(data_root(call.ctx().desktop));
    json::Value v = json::Value::object();
    v["on"] = s.on;
    v["open"] = s.open;
    // `note` and `finishing` are present only when there is something to tell, so a reader must
    // treat both keys as optional.
    if (auto note = take_lock_note(call.ctx().desktop)) v["note"] = *note;
    if (auto line = *call.state().finishing.lock()) v["finishing"] = *line;
    return v;
}

Outcome saved_exports_load(Call& call) {
    if (store_locked(call.ctx().desktop)) return std::unexpected(std::string(unlock_first));
    return saved_exports::to_json(saved_exports::SavedExports::load(store_root(call.ctx().desktop)));
}

Outcome saved_exports_save(Call& call) {
    auto saved = call.arg("saved", saved_exports::read_saved_exports);
    if (!saved) return std::unexpected(saved.error());
    // Checked after decoding, so a malformed list is reported as such even while the store is
    // locked.
    if (store_locked(call.ctx().desktop)) return std::unexpected(std::string(unlock_first));
    if (auto r = saved->save(store_root(call.ctx().desktop)); !r) return std::unexpected(r.error().message());
    return nullptr;
}

}  // namespace threadkeep::commands
