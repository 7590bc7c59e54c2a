/*
 * Ends demo mode by moving the user's workspace over the demo's first, so the demo's sources are
 * closed before their folder is deleted.
 */
#include "state.hpp"

namespace threadkeep {

bool demo_on(AppState& state) { return state.demo.lock()->has_value(); }

void leave_demo(AppState& state, Workspace& ws) {
    {
        auto real = state.real_workspace.lock();
        if (real->has_value()) {
            ws = std::move(**real);
            real->reset();
        }
    }
    auto d = state.demo.lock();
    if (!d->has_value()) return;
    std::error_code ignored;
    std::filesystem::remove_all((*d)->root, ignored);
    d->reset();
}

}  // namespace threadkeep
