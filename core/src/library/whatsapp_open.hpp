#pragma once
// What opening adds for a WhatsApp source: its companion databases (WhatsApp's address-book copy,
// its linked-identifier accounts and, in a backup, its call history) copied into the snapshot
// beside the message database, the name directory loaded from them and a second connection to
// the call history. The steps are members of Library, called from its opening.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tk_core::library {

// The plain names of the companions in the snapshot folder.
inline constexpr std::string_view contacts_v2_name = "ContactsV2.sqlite";
inline constexpr std::string_view lid_name = "LID.sqlite";
inline constexpr std::string_view whatsapp_calls_name = "CallHistory.sqlite";

// The companions copied into the snapshot; none for those the source does not have.
struct WhatsappCopies {
    std::optional<std::filesystem::path> contacts_v2;
    std::optional<std::filesystem::path> lid;
    std::optional<std::filesystem::path> call_history;
};

}  // namespace tk_core::library
