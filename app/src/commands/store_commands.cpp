#include "commands/store_commands.hpp"

#include "folders.hpp"
#include "storelock/lock.hpp"
#include "storelock/saved_exports.hpp"

namespace threadkeep::commands {

namespace saved_exports = tk_core::saved_exports;

Outcome lock_status(Call& call) {
    auto s = tk_core::lock::status(data_root(call.ctx().desktop));
    json::Value v = json::Value::object();
    v["on"] = s.on;
    v["open"] = s.open;
    return v;
}

Outcome saved_exports_load(Call& call) {
    return saved_exports::to_json(saved_exports::SavedExports::load(store_root(call.ctx().desktop)));
}

Outcome saved_exports_save(Call& call) {
    auto saved = call.arg("saved", saved_exports::read_saved_exports);
    if (!saved) return std::unexpected(saved.error());
    if (tk_core::lock::locked(data_root(call.ctx().desktop))) return std::unexpected(std::string(unlock_first));
    if (auto r = saved->save(store_root(call.ctx().desktop)); !r) return std::unexpected(r.error().message());
    return nullptr;
}

}  // namespace threadkeep::commands
