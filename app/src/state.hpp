#pragma once
// The application state that every command shares.
#include <atomic>
#include <memory>

namespace threadkeep {

struct AppState {
    // The cancel flag of the running phone pull: set by cancel_backup, cleared when a pull starts.
    std::shared_ptr<std::atomic<bool>> backup_cancel = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace threadkeep
