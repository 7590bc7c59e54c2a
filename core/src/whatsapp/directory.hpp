#pragma once
// The names WhatsApp keeps for its identifiers (JIDs): its copy of the address book, its table of
// linked identifiers (LIDs) and the push names people chose. Built once per WhatsApp source, then
// only read.
//
//   auto dir = whatsapp::Directory::load(contacts_v2, lid_db, chat_storage);
//   auto who = dir->resolve("4915112345678@s.whatsapp.net", std::nullopt, std::nullopt, contacts);
//   who.handle;  // "+4915112345678"
//   who.name;    // the address-book name, a WhatsApp name, "~push name", or the handle itself
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/sqlite.hpp"
#include "contacts/contacts.hpp"
#include "foundation/error.hpp"

namespace tk_core::whatsapp {

// The domain of accounts known by their phone number.
inline constexpr std::string_view user_domain = "s.whatsapp.net";
// The domain of group conversations.
inline constexpr std::string_view group_domain = "g.us";

// Where a resolved name came from, in order of precedence.
enum class NameMatch { AddressBook, WhatsAppContact, AccountName, MemberName, PushName, Identifier };

struct Resolved {
    std::string handle;
    std::string name;
    NameMatch matched = NameMatch::Identifier;
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// Whether a stored push name can be shown as a name: well-formed UTF-8 without control characters,
// and not base64 of protocol-buffer bytes, which WhatsApp often keeps in that column instead.
// Resolving skips a push name that is not.
bool plausible_push_name(std::string_view name);

// An identifier with "@" anywhere unchanged; any other with "@lid" appended.
std::string norm_lid(std::string_view id);

class Directory {
public:
    // Hash maps that look up string_views without a copy.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

    // A file that is absent or unreadable, or a missing table, leaves its maps empty; a table that
    // breaks while being read fails, rather than leaving names out unseen.
    // The two files are private snapshot copies; the ChatStorage connection stays the caller's.
    [[nodiscard]] static std::expected<Directory, library::Error> load(const std::optional<std::filesystem::path>& contacts_v2,
                                                                       const std::optional<std::filesystem::path>& lid_db,
                                                                       sqlite::Connection& chat_storage);

    Resolved resolve(std::string_view id, std::optional<std::string_view> member_name,
                     std::optional<std::string_view> push_name, const contacts::Contacts& contacts) const;

    // Identifier (or normalised LID) -> name in WhatsApp's address book; the first row wins.
    Map contact_names;
    // Normalised LID -> "+digits" of the account's phone number; the last row wins.
    Map lid_phones;
    // Normalised LID -> the account's display name; the last row wins.
    Map lid_names;
    // Identifier as stored -> push name; the last row wins.
    Map push_names;

private:
    std::string handle_of(std::string_view id) const;
};

}  // namespace tk_core::whatsapp
