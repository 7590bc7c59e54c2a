#pragma once
// The quick commands that connect the page with the desktop around it: showing a file, the
// clipboard, the privacy settings, and the application's version and paths.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// {version, mac_library, mac_library_exists, mac_call_history, backups_dir, test_library,
// test_whatsapp, test_calls}; never an error.
[[nodiscard]] Outcome app_info(Call& call);
// `path`: true when the file manager showed it (or its folder opened).
[[nodiscard]] Outcome reveal(Call& call);
// `text`: null, or the clipboard's failure sentence.
[[nodiscard]] Outcome copy_text(Call& call);
// null, always.
[[nodiscard]] Outcome open_privacy_settings(Call& call);
// Sets the phone pull's cancel flag; null, always, whether or not a pull runs.
[[nodiscard]] Outcome cancel_backup(Call& call);

// A development path variable's value when it is set, absolute and names an existing path.
std::optional<std::filesystem::path> dev_path(const Desktop& desktop, std::string_view name);

}  // namespace threadkeep::commands
