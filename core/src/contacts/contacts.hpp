#pragma once
// Contact keys for handles, the names the address books give them, and the
// photos of the Mac's address-book cards.
//
// Address books are read where they lie, read-only: a missing or unreadable book
// only gives fewer names, but one whose table breaks while being read fails, so
// that no name goes missing unseen. Photos are only a picture: such a book leaves
// out its own.
#include <cstddef>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "foundation/contact_key.hpp"
#include "foundation/error.hpp"
#include "foundation/snapshot_files.hpp"

namespace tk_core::contacts {

// How sure a lookup is of its name.
enum class ContactMatch { Exact, Suffix, Ambiguous, NotFound };

class Contacts {
public:
    // Empty: every lookup finds nothing (a source opened without contacts).
    Contacts() = default;

    // Every Mac address book found in the folder and up to three levels below it.
    [[nodiscard]] static std::expected<Contacts, library::Error> from_mac_addressbook(const std::filesystem::path& folder);
    // An iPhone AddressBook.sqlitedb; empty when it is missing or unreadable.
    [[nodiscard]] static std::expected<Contacts, library::Error> from_ios_addressbook(const std::filesystem::path& file);
    // The iPhone address book of a backup folder (HomeDomain, Library/AddressBook/AddressBook.sqlitedb).
    [[nodiscard]] static std::expected<Contacts, library::Error> from_ios_backup(const std::filesystem::path& backup_dir);

    // Adds the numbers and addresses of one Mac address-book database.
    [[nodiscard]] std::expected<void, library::Error> load_mac_file(const std::filesystem::path& file);

    // Records the name under the handle's key; the first name of a key wins.
    // Empty keys and blank names are ignored. The name is kept as given.
    void add(std::string_view handle, std::string_view name);

    // The name of a handle: by its exact key, or else by the last 7 digits of a
    // long number when every candidate that agrees with it carries one name.
    std::pair<std::optional<std::string>, ContactMatch> lookup_detail(std::string_view handle) const;

    // The number of keys held (numbers and addresses, not persons).
    std::size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
    using SuffixMap = std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>>;

    Map names_;
    // Last 7 digits -> the digit keys of 7 or more digits ending with them, in order added.
    SuffixMap by_suffix_;
};

// This Mac's address-book folder under the home folder; none without a home folder.
std::optional<std::filesystem::path> mac_addressbook_dir();

// The paths of every entry named "AddressBook-v22.abcddb" in the folder and,
// while the depth lasts, in its sub-folders, in listing order.
std::vector<std::filesystem::path> find_files(const std::filesystem::path& folder, int depth);

// An address book opened from a private copy of its main file and "-wal": never in place, so
// nothing appears beside the original, a read-only folder works, and rows still in the "-wal"
// are read. The connection closes before the copy goes.
struct OpenBook {
    library::DatabaseCopy copy;
    sqlite::Connection db;
};

// None when the file is missing, not a regular file, or its copy does not open as a database.
std::optional<OpenBook> open_book(const std::filesystem::path& file);

// Contact key -> thumbnail bytes of the cards of every Mac address book under
// the folder. A key whose thumbnails differ between cards gets none. A book that
// cannot be opened or read to its end gives none of its photos; never fails.
using PhotoMap = std::unordered_map<std::string, std::string>;
PhotoMap mac_photos(const std::filesystem::path& folder);

// "data:<type>;base64,..." for a JPEG, PNG or TIFF image; none for anything else.
std::optional<std::string> data_url(std::string_view image);

}  // namespace tk_core::contacts
