#pragma once
// One open source. Opening finds the source's database, checks it, copies it with its "-wal"
// and "-shm" files into a private snapshot folder (hashing the bytes it writes), opens only the
// copy and loads once what the readers need: columns and tables, contacts, device, pull and
// decryption records, the time and size of the data, and the change logs of the device.
// Dropping the library removes its snapshot folder.
//
//   auto lib = library::Library::open_with(source, {.attachments = true, .contacts = false});
//   if (!lib) return lib.error().message();   // e.g. "No messages database found at /x/chat.db"
//   lib->file_hashes();                        // chat.db, chat.db-wal (the "-shm" copy is not listed)
//
// The readers (chats, messages, the other kinds) are member functions kept in file pairs of
// their own beside this one; with `chats` and `load` from them the library implements
// Store, whose `snapshots` is here. A library is used by one thread at a time: its connection has no
// engine mutex and its caches are filled lazily.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/pull_info.hpp"
#include "foundation/changelog.hpp"
#include "common/sqlite.hpp"
#include "contacts/contacts.hpp"
#include "devices/device.hpp"
#include "encrypted/encrypted.hpp"
#include "library/chats.hpp"
#include "foundation/error.hpp"
#include "foundation/source.hpp"
#include "foundation/taken_at.hpp"
#include "whatsapp/directory.hpp"
#include "library/store.hpp"

namespace tk_core::library {

struct WhatsappCopies;

// What a library holds; follows from the variant of its source.
enum class LibraryKind { messages, whatsapp, calls, voicemail };

LibraryKind kind_of(const Source& source);
// "messages", "whatsapp", "calls", "voicemail": the kind of change logs.
std::string_view kind_word(LibraryKind kind);

// Names compared with string views without a copy.
using NameSet = std::set<std::string, std::less<>>;

// The sentence of a source that opened part way, or whose conversations do not list: the
// reader's own sentence led by what the user chose (a backup's folder, else the file), so that the
// user knows which one failed.
Error not_opened(const Source& source, const Error& error);

class Library : public Store {
public:
    // Both load options on.
    [[nodiscard]] static std::expected<Library, Error> open(Source source);
    [[nodiscard]] static std::expected<Library, Error> open_with(Source source, LoadOptions options);

    // The database file of a source (a backup's file whether or not it is there).
    static std::filesystem::path db_path(const Source& source);
    // This Mac's Messages folder; none without a home folder.
    static std::optional<std::filesystem::path> default_mac_library();

    Library(Library&&) noexcept = default;
    Library& operator=(Library&&) noexcept = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() = default;

    const Source& source() const { return source_; }
    LibraryKind kind() const { return kind_; }
    bool is_calls() const { return kind_ == LibraryKind::calls; }
    bool is_voicemail() const { return kind_ == LibraryKind::voicemail; }

    // The connection to the copy "chat.db", read-write.
    sqlite::Connection& conn() const { return *conn_; }
    // How the library sets up a connection to a private copy: mapping it and a larger page cache
    // make reading every row one pass over memory. A refused setting only leaves the defaults.
    static void tune(sqlite::Connection& conn);
    // Another connection to the copy, set up as conn() is, for reading it on another thread.
    [[nodiscard]] std::expected<sqlite::Connection, Error> reader() const;
    const std::filesystem::path& snapshot_dir() const { return snapshot_.path; }
    // Column names of "message" and "attachment" and the table names of the copy.
    const NameSet& message_columns() const { return message_columns_; }
    const NameSet& attachment_columns() const { return attachment_columns_; }
    const NameSet& tables() const { return tables_; }

    const contacts::Contacts& contacts() const { return contacts_; }
    const std::optional<backup::PullInfo>& pull_info() const { return pull_info_; }
    // One per copied and listed file, in copy order.
    const std::vector<SourceFileHash>& file_hashes() const { return file_hashes_; }
    const devices::Device& device() const { return device_; }
    // The folder of the Mac pull that holds the source's file.
    const std::optional<std::filesystem::path>& mac_pull_dir() const { return mac_pull_dir_; }
    // The logs of this device and kind that are not newer than the data, oldest first.
    const std::vector<changelog::ChangeLog>& change_logs() const { return change_logs_; }
    // Size of the folder the source belongs to (or of its Mac pull).
    const std::optional<std::uint64_t>& data_bytes() const { return data_bytes_; }
    const TakenAt& taken_at() const { return taken_at_; }
    // The time the data stands for when it is known.
    std::optional<time::UtcTime> copy_time() const { return taken_at_.known(); }
    const std::optional<encrypted::Marker>& decrypted() const { return decrypted_; }
    const time::UtcTime& opened_at() const { return opened_at_; }
    const std::optional<time::UtcTime>& first_call_at() const { return first_call_at_; }
    const LoadOptions& load_options() const { return load_; }
    // WhatsApp's name directory, present exactly for the WhatsApp kinds (whatsapp_open.cpp).
    const std::optional<whatsapp::Directory>& whatsapp() const { return whatsapp_; }
    // The copy of WhatsApp's call history, when the source brought one.
    sqlite::Connection* whatsapp_calls() const { return whatsapp_calls_ ? &*whatsapp_calls_ : nullptr; }

    // The library's one description for the export; its owner is left to the workspace.
    std::vector<SourceSnapshot> snapshots() const override;

    // Reading (reading.cpp dispatches each kind to its reader).
    // The chats of the library's own database.
    [[nodiscard]] std::expected<std::vector<model::ChatSummary>, Error> read_chats() const;
    // read_chats with the conversations known only from change logs (chats.cpp).
    [[nodiscard]] std::expected<std::vector<model::ChatSummary>, Error> chats() const override;
    // The messages of the chats as stored; an empty list reads nothing.
    [[nodiscard]] std::expected<std::vector<model::Message>, Error> read_stored(std::span<const std::int64_t> chat_ids) const;
    // read_stored with every attachment left out (no path) when attachments were not asked for.
    [[nodiscard]] std::expected<std::vector<model::Message>, Error> read_messages(std::span<const std::int64_t> chat_ids) const;
    // read_messages completed from the change logs, by date when there are logs (completion.cpp).
    [[nodiscard]] std::expected<std::vector<model::Message>, Error> messages(std::span<const std::int64_t> chat_ids) const;
    // The store's view of one source: messages() in date order, nothing combined (store.cpp).
    [[nodiscard]] std::expected<LoadedHistory, Error> load(std::span<const std::int64_t> chat_ids) const override;
    // Never fails: 0 when the database cannot say.
    std::uint64_t total_messages() const;
    // The ids of every message held; empty without the table, an error when it breaks while read.
    [[nodiscard]] std::expected<std::unordered_set<std::string>, Error> all_ids() const;

    // Set-once caches of the readers; the snapshot does not change while the library is open.
    std::optional<ChatTallies>& chat_tallies() const { return chat_tallies_; }
    // Folder name -> folder three levels below the Attachments folder (attachments.cpp).
    using AttachmentIndex = std::unordered_map<std::string, std::filesystem::path>;
    std::optional<AttachmentIndex>& attachment_index() const { return attachment_index_; }

private:
    // The snapshot folder, removed with everything in it when its owner goes; a moved-from one
    // owns nothing.
    struct OwnedFolder {
        std::filesystem::path path;
        OwnedFolder() = default;
        explicit OwnedFolder(std::filesystem::path p) : path(std::move(p)) {}
        OwnedFolder(OwnedFolder&& other) noexcept;
        OwnedFolder& operator=(OwnedFolder&& other) noexcept;
        ~OwnedFolder();
    };

    Library() = default;

    // The second stage of opening, on the created snapshot folder.
    [[nodiscard]] std::expected<void, Error> open_snapshot(const std::filesystem::path& db, LoadOptions options);
    // Copies `from` into the snapshot folder as `name`, hashing the bytes written; lists the
    // copy in file_hashes under `label` when one is given.
    [[nodiscard]] std::expected<void, Error> copy_in(const std::filesystem::path& from, std::string_view name,
                                       const std::optional<std::string>& label);
    [[nodiscard]] std::expected<void, Error> copy_database(const std::filesystem::path& db);
    [[nodiscard]] std::expected<void, Error> read_schema(const std::filesystem::path& db);
    [[nodiscard]] std::expected<void, Error> load_contacts();
    void load_records(const std::filesystem::path& db);
    void load_change_logs();
    // WhatsApp's companion databases copied beside the copy, and what is loaded from them.
    [[nodiscard]] std::expected<WhatsappCopies, Error> copy_whatsapp_companions(const std::filesystem::path& db);
    [[nodiscard]] std::expected<void, Error> load_whatsapp(const WhatsappCopies& copies);

    Source source_;
    LibraryKind kind_ = LibraryKind::messages;
    mutable std::optional<sqlite::Connection> conn_;  // set once the copy is open
    NameSet message_columns_;
    NameSet attachment_columns_;
    NameSet tables_;
    contacts::Contacts contacts_;
    std::optional<backup::PullInfo> pull_info_;
    std::vector<SourceFileHash> file_hashes_;
    devices::Device device_;
    std::optional<std::filesystem::path> mac_pull_dir_;
    std::vector<changelog::ChangeLog> change_logs_;
    std::optional<std::uint64_t> data_bytes_;
    TakenAt taken_at_;
    std::optional<encrypted::Marker> decrypted_;
    time::UtcTime opened_at_;
    std::optional<time::UtcTime> first_call_at_;
    LoadOptions load_;
    std::optional<whatsapp::Directory> whatsapp_;
    mutable std::optional<sqlite::Connection> whatsapp_calls_;
    mutable std::optional<ChatTallies> chat_tallies_;
    mutable std::optional<AttachmentIndex> attachment_index_;
    // Declared last so that it goes first: the folder is removed before the connection closes.
    OwnedFolder snapshot_;
};

}  // namespace tk_core::library
