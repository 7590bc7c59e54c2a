#pragma once
// The names the user sees for a source and for the app a conversation belongs to.
#include <string>
#include <string_view>

#include "foundation/source.hpp"

namespace tk_core::workspace {

// The display label of a source, e.g. "Messages · iPhone · iPhone SE". Built from the
// source alone (a Mac pull record beside a file counts); never fails.
std::string source_label(const library::Source& source);

// "Calls" for "Phone", "Calls" and "FaceTime"; "Voicemail"; "WhatsApp"; "Messages" for
// anything else. Exact, case-sensitive.
std::string_view app_of(std::string_view service);

}  // namespace tk_core::workspace
