#pragma once
// The words for this computer and its own tools. Texts that name the computer, its file manager,
// the key held to pick more than one item, its privacy settings or its checksum tool take them
// from here, so that the user reads what their system really has.
#include <optional>
#include <string>
#include <string_view>

namespace tk_core::platform {

struct SystemWords {
    std::string computer;                          // "this computer", as inside a sentence
    std::string file_manager;                      // "Files": "Show in Files"
    std::string multi_select_key;                  // "Ctrl": "Ctrl-click for more than one"
    std::optional<std::string> privacy_settings;   // the settings that grant access to protected folders; none here
    std::string hash_tool;                         // "sha256sum", run on one file
    std::string device_service_off;                // the sentence for a phone service that is not running
    // The steps that open a folder of Apple's data by its address, before the address; none here,
    // where those folders are on the Mac the copy comes from.
    std::optional<std::string> go_to_folder;
    std::string spreadsheets;                      // what opens a CSV file: "…opens in {}"
};

// The file manager's name on a desktop, given XDG_CURRENT_DESKTOP's value (its first name
// that is known); "Files" for any other.
std::string file_manager_name(std::string_view current_desktop);

// This system's words, the file manager's name from the session's desktop.
SystemWords system_words();

// The name of this computer at the start of a sentence: "This computer".
std::string computer_at_start();

// The sentence for a folder or file the system did not let the app read ("what" names it), with
// the way around: the system's setting where it has one, and always a copy of chat.db. Every form
// holds "pick a copy of chat.db", which the page looks for.
std::string blocked_sentence(std::string_view what);

}  // namespace tk_core::platform
