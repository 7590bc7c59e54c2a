// Reading names from the Mac's and the iPhone's address books.
#include <fmt/format.h>

#include <system_error>

#include "common/files.hpp"
#include "contacts/contacts.hpp"
#include "contacts/mac_book.hpp"
#include "foundation/backup_files.hpp"
#include "platform/platform.hpp"

namespace tk_core::contacts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view mac_book_name = "AddressBook-v22.abcddb";

// The card's first and last name, or its organisation when both are blank (blanks only, as SQL trim).
constexpr std::string_view mac_card_name = "trim(coalesce(r.ZFIRSTNAME,'') || ' ' || coalesce(r.ZLASTNAME,''))";

// Table and column names cannot be bound as SQL parameters, so they are put in as text from the
// fixed mac_value_tables. load_mac_file relies on the column order: value first, name second. The
// coalesce calls matter because joining text with NULL yields NULL, which would lose a card that
// has only a first name.
std::string name_query(const detail::MacValueTable& t) {
    return fmt::format(
        "select v.{0}, case when {1} != '' then {1} else coalesce(r.ZORGANIZATION,'') end from {2} v join "
        "ZABCDRECORD r on r.Z_PK = v.ZOWNER where v.{0} is not null",
        t.column, mac_card_name, t.table);
}

// The organisation comes back as its own column, and from_ios_addressbook chooses between it and
// the person's name.
constexpr std::string_view ios_query =
    "select v.value, trim(coalesce(p.First,'') || ' ' || coalesce(p.Last,'')), coalesce(p.Organization,'') "
    "from ABMultiValue v join ABPerson p on p.ROWID = v.record_id where v.property in (3,4) and v.value is not null";

}  // namespace

std::optional<fs::path> mac_addressbook_dir() { return platform::home_place(platform::places::address_book); }

// Each level down spends one unit of depth, and a folder reached with depth 0 is still listed but
// not descended into. A folder that cannot be listed adds nothing and does not stop the search.
std::vector<fs::path> find_files(const fs::path& folder, int depth) {
    std::vector<fs::path> found;
    auto entries = files::list_dir(folder);
    if (!entries) return found;
    for (const auto& entry : *entries) {
        // The name is tested before the entry's kind, so even a directory of this name is returned
        // as found and not searched.
        if (entry.filename() == mac_book_name) {
            found.push_back(entry);
            continue;
        }
        std::error_code ec;
        // With the error code, a failed check counts as "not a directory" and does not throw.
        if (depth > 0 && fs::is_directory(entry, ec)) {
            auto below = find_files(entry, depth - 1);
            found.insert(found.end(), below.begin(), below.end());
        }
    }
    return found;
}

std::optional<OpenBook> open_book(const fs::path& file) {
    auto copy = library::DatabaseCopy::make(file);
    if (!copy) return std::nullopt;
    // Read-write on the private copy, so that its "-wal" can be taken in.
    auto db = sqlite::Connection::open(copy->path(), {.mode = sqlite::Mode::read_write, .no_mutex = true});
    if (!db) return std::nullopt;
    return OpenBook{std::move(*copy), std::move(*db)};
}

// Phone rows are added before e-mail rows. On an error the names added so far stay in this object,
// so the caller decides whether to keep them.
std::expected<void, library::Error> Contacts::load_mac_file(const fs::path& file) {
    return detail::for_each_mac_value_row(file, name_query, [&](const sqlite::Statement& row) {
        auto value = row.utf8_text(0);
        auto name = row.utf8_text(1);
        if (value && name) add(*value, *name);
    });
}

std::expected<Contacts, library::Error> Contacts::from_mac_addressbook(const fs::path& folder) {
    Contacts c;
    for (const auto& file : find_files(folder, detail::mac_search_depth)) {
        // One book that breaks discards the names of all the books. When several books hold the
        // same key, the one listed earlier gives the name, because add keeps the first.
        if (auto r = c.load_mac_file(file); !r) return std::unexpected(r.error());
    }
    return c;
}

std::expected<Contacts, library::Error> Contacts::from_ios_addressbook(const fs::path& file) {
    Contacts c;
    auto book = open_book(file);
    if (!book) return c;
    auto st = book->db.prepare(ios_query);
    // A failed prepare, for instance on a missing table, counts as an unreadable book and gives no
    // names, while an error during stepping is reported below.
    if (!st) return c;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        auto value = row.utf8_text(0);
        auto person = row.utf8_text(1);
        auto organisation = row.utf8_text(2);
        if (!value || !person || !organisation) return;
        // The query has already trimmed the person's name, so one of blanks only arrives here as
        // empty. The organisation is not trimmed, but add ignores it when blank.
        c.add(*value, person->empty() ? *organisation : *person);
    });
    // for_each also returns when a step fails, so without this test a partly read book would pass
    // for a complete one.
    if (end == sqlite::Step::error) return std::unexpected(library::Error::from_database(st->error()));
    return c;
}

std::expected<Contacts, library::Error> Contacts::from_ios_backup(const fs::path& backup_dir) {
    const auto book = library::held_path(backup_dir, library::backup_file(backup_dir, library::backup_names::address_book));
    if (!book) return Contacts{};
    return from_ios_addressbook(*book);
}

}  // namespace tk_core::contacts
