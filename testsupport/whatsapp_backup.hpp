#pragma once
// WhatsApp fixtures: its ChatStorage.sqlite, ContactsV2.sqlite and LID.sqlite with the tables and
// columns the readers use (columns without types, so tests can store any value), a small story
// written into an iPhone backup (files under their hashed names) or into WhatsApp's container
// layout, and a generator of large message databases for benchmarks.
//
// The story (dates are seconds since 2001; the owner is "Me"):
//   contacts  Anna 4915100000001 (ContactsV2 "Anna WA"), Bob 4915100000002 (no WhatsApp name; tests
//             name him in their address book), Carlo 4915100000003 (push name "Carlo"), Dora
//             4915100000004 (nobody knows her), an account 111222@lid (LID: +4915100000005 "Lid Lena").
//   session 1 one-to-one with Anna, partner name "Anna P"; messages 1-9, a call.
//   session 2 group "Family" (120363000000000001@g.us, type 1), members Anna, Bob (stored name
//             "Bobby"), Carlo; messages 10-13, a group call.
//   session 3 one-to-one with Carlo, partner name "Carlo Partner"; message 14.
//   session 4 one-to-one with 4915100000009, no messages and no calls.
//   session 5 status updates (type 3); message 15.
//   session 6 one-to-one with Bob, no messages, one call.
//   calls     also one with Dora alone and one with Dora and the LID account: two call-only chats.
//   media     message 3: photo1.jpg present under the "-Message/" name; message 9: doc.pdf present
//             under the second name; message 4: video1.MP4 missing; message 5: photo without path.
#include <filesystem>
#include <string_view>

namespace tk_test {

extern const std::string_view whatsapp_chat_storage_schema;
extern const std::string_view whatsapp_contacts_schema;
extern const std::string_view whatsapp_lid_schema;

inline constexpr std::string_view wa_anna = "4915100000001@s.whatsapp.net";
inline constexpr std::string_view wa_bob = "4915100000002@s.whatsapp.net";
inline constexpr std::string_view wa_carlo = "4915100000003@s.whatsapp.net";
inline constexpr std::string_view wa_dora = "4915100000004@s.whatsapp.net";
inline constexpr std::string_view wa_family = "120363000000000001@g.us";
// The stored media paths of the story.
inline constexpr std::string_view wa_photo = "Media/4915100000001@s.whatsapp.net/a/1/photo1.jpg";
inline constexpr std::string_view wa_doc = "Media/4915100000001@s.whatsapp.net/b/2/doc.pdf";
inline constexpr std::string_view wa_video = "Media/4915100000001@s.whatsapp.net/c/3/video1.MP4";

// The story's four databases in one folder, under their plain names.
struct WhatsAppFiles {
    std::filesystem::path chat_storage, contacts_v2, lid, call_history;
};
WhatsAppFiles write_whatsapp_databases(const std::filesystem::path& folder, bool with_calls = true);

// The story as an iPhone backup: databases and media under their hashed names, an Info.plist and
// an unencrypted Manifest.plist. Returns where the databases lie in the backup.
WhatsAppFiles write_whatsapp_backup(const std::filesystem::path& backup_dir, bool with_calls = true);

// The story as WhatsApp's container: the databases (no call log) beside "Message/Media/...".
WhatsAppFiles write_whatsapp_container(const std::filesystem::path& folder);

// A ChatStorage.sqlite of `messages` messages over `chats` sessions (one in ten a group), with
// media, quotes, reactions and system notices mixed in. Columns carry WhatsApp's declared types;
// no index but the primary keys.
void generate_whatsapp_chat_storage(const std::filesystem::path& file, int messages, int chats);

}  // namespace tk_test
