#pragma once
// The desktop as the window program sees it: the system desktop, with the toolkit's own
// clipboard in place of a clipboard tool, since the window owns a display connection.
#include <memory>

#include "desktop.hpp"

namespace threadkeep::shell {

// Wraps the system desktop; copy_text must then be called on the main thread.
std::unique_ptr<Desktop> window_desktop(std::unique_ptr<Desktop> system);

}  // namespace threadkeep::shell
