#pragma once
// The name the user sees for a source.
#include <string>

#include "foundation/source.hpp"

namespace tk_core::library {

// The display label of a source, e.g. "Messages · iPhone · iPhone SE". Built from the
// source alone (a Mac pull record beside a file counts); never fails.
std::string source_label(const Source& source);

}  // namespace tk_core::library
