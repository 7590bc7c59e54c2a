#include "state.hpp"

namespace threadkeep {

bool demo_on(AppState& state) { return state.demo.lock()->has_value(); }

}  // namespace threadkeep
