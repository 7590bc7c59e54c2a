/*
 * Builds the Messages database and the address book of a demo backup from fixed tables held in
 * memory. messages_db opens an empty file with new_db, creates the tables from the embedded
 * capture and hands the connection to a Writer, whose copy number selects the phone's owner, its
 * chats and its rows. Chats go in before messages, because writing a message needs the chat and
 * handle ROWIDs noted in the Writer's maps. Attachments that belong to the copy also put a
 * generated PNG into the backup folder. The first failure is returned and ends the writing.
 */
#include "demo/messages_db.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/store_file.hpp"
#include "common/time.hpp"
#include "demo/captures.hpp"
#include "demo/statements.hpp"
#include "foundation/backup_files.hpp"
#include "decoders/typedstream.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace tk_core::demo {

namespace fs = std::filesystem;
using time::UtcTime;

namespace {

// ---- the invented data ----

struct Chat {
    // Joins a chat to Row::chat; it is not the chat's ROWID, which depends on the copy.
    int number;
    const char* identifier;
    const char* service;
    const char* display_name;  // nullptr: none
    int style;                 // 45 one-to-one, 43 group
    std::vector<Who> participants;
};

// Copies 0 and 1 are the same phone and share one list. Chat 0 stands in both lists, since it is
// the one conversation seen from both ends: each phone names it by the other person's number. Rows
// of a chat that is missing from the chosen list are left out by Writer::messages.
const std::vector<Chat>& chats_of(int copy) {
    static const std::vector<Chat> user_phone = {
        {0, "+15555550101", "iMessage", nullptr, 45, {Who::main}},
        {1, "+15555550102", "SMS", nullptr, 45, {Who::office}},
        {2, "chat900001", "iMessage", "Apartment 4B", 43, {Who::main, Who::office}},
    };
    static const std::vector<Chat> main_phone = {
        {0, "+15555550100", "iMessage", nullptr, 45, {Who::user}},
        {3, "+15555550103", "iMessage", nullptr, 45, {Who::third}},
    };
    return copy == 2 ? main_phone : user_phone;
}

// With present false the database still gets its attachment rows, but no file is written into the
// backup.
struct Attach {
    const char* name;
    const char* mime_type;
    bool present;
};

const Attach receipt{"receipt.png", "image/png", true};
// Recorded in the database without a file behind it, so the demo also has an attachment whose
// picture cannot be opened.
const Attach leak_photo{"IMG_2041.HEIC", "image/heic", false};

struct Minute {
    int year, month, day, hour, minute;
};

// One message as it stands in the fixed table, before a copy is chosen. A null pointer means the
// feature does not apply, while text defaults to an empty string and is written as NULL for
// reactions, group titles and unsent messages. deleted_later matters to copy 0 alone, and so does
// recently_deleted.
struct Row {
    const char* guid;
    int chat;
    Who sender;
    Minute date;
    const char* text = "";
    const char* reaction_to = nullptr;
    const char* reply_to = nullptr;
    const char* first_version = nullptr;
    const char* group_title = nullptr;
    const Attach* attachment = nullptr;
    bool unsent = false;
    bool deleted_later = false;
    bool recently_deleted = false;
};

// Table order is not date order on purpose: ROWIDs follow this order.
const std::vector<Row>& message_table() {
    // reaction_to and reply_to name the guid of another row. A row and its target have to be in
    // the same chat and fall into the same copies, or the written reference would point at
    // nothing.
    static const std::vector<Row> rows = {
        {.guid = "DEMO-R01", .chat = 0, .sender = Who::main, .date = {2024, 1, 8, 18, 2},
         .text = "Hey, did the landlord ever send the new lease?"},
        {.guid = "DEMO-R02", .chat = 0, .sender = Who::user, .date = {2024, 1, 8, 18, 10},
         .text = "Not yet. I'll ask him again tomorrow."},
        {.guid = "DEMO-R03", .chat = 0, .sender = Who::main, .date = {2024, 1, 8, 18, 11}, .reaction_to = "DEMO-R02"},
        {.guid = "DEMO-R04", .chat = 0, .sender = Who::user, .date = {2024, 1, 9, 9, 30},
         .text = "He says it's coming this week."},
        {.guid = "DEMO-G01", .chat = 2, .sender = Who::user, .date = {2024, 1, 15, 10, 0}, .group_title = "Apartment 4B"},
        {.guid = "DEMO-G02", .chat = 2, .sender = Who::office, .date = {2024, 1, 15, 10, 5},
         .text = "Welcome to the building group."},
        {.guid = "DEMO-G03", .chat = 2, .sender = Who::main, .date = {2024, 1, 15, 10, 9},
         .text = "Thanks! Is parking assigned?"},
        {.guid = "DEMO-G04", .chat = 2, .sender = Who::office, .date = {2024, 1, 15, 10, 12},
         .text = "Yes, spot 14 is yours."},
        {.guid = "DEMO-G05", .chat = 2, .sender = Who::user, .date = {2024, 1, 15, 10, 14}, .text = "Great, thanks."},
        {.guid = "DEMO-R05", .chat = 0, .sender = Who::main, .date = {2024, 1, 12, 20, 15},
         .text = "Got it. Rent is still due on the 1st?"},
        {.guid = "DEMO-R06", .chat = 0, .sender = Who::user, .date = {2024, 1, 12, 20, 20},
         .text = "Yes, same as before.", .reply_to = "DEMO-R05"},
        {.guid = "DEMO-R07", .chat = 0, .sender = Who::main, .date = {2024, 2, 2, 7, 45},
         .text = "I paid my half of the deposit, $850.", .attachment = &receipt},
        {.guid = "DEMO-O01", .chat = 1, .sender = Who::office, .date = {2024, 2, 5, 11, 0},
         .text = "Hi, it's Orlen from the property office. The inspection is on the 12th."},
        {.guid = "DEMO-O02", .chat = 1, .sender = Who::user, .date = {2024, 2, 5, 11, 20},
         .text = "Thanks, I'll be home."},
        {.guid = "DEMO-R08", .chat = 0, .sender = Who::user, .date = {2024, 2, 2, 7, 50},
         .text = "Thanks, got the transfer."},
        {.guid = "DEMO-R09", .chat = 0, .sender = Who::main, .date = {2024, 2, 14, 22, 3},
         .text = "Can we talk about the noise complaint?", .deleted_later = true},
        {.guid = "DEMO-R10", .chat = 0, .sender = Who::user, .date = {2024, 2, 14, 22, 5},
         .text = "Sure, call me tomorrow.", .deleted_later = true},
        {.guid = "DEMO-R11", .chat = 0, .sender = Who::main, .date = {2024, 2, 20, 12, 0},
         .text = "The heater is broken again.", .recently_deleted = true},
        {.guid = "DEMO-R12", .chat = 0, .sender = Who::user, .date = {2024, 3, 1, 8, 0},
         .text = "The landlord says the repair is booked for Friday."},
        {.guid = "DEMO-R13", .chat = 0, .sender = Who::main, .date = {2024, 3, 4, 19, 22},
         .text = "Friday doesn't work, can he do Monday?"},
        {.guid = "DEMO-R14", .chat = 0, .sender = Who::user, .date = {2024, 4, 2, 10, 12},
         .text = "Moving the meeting with him to 4pm.", .first_version = "Moving the meeting with him to 3pm."},
        {.guid = "DEMO-R15", .chat = 0, .sender = Who::main, .date = {2024, 4, 2, 10, 30},
         .text = "Here's the leak.", .attachment = &leak_photo},
        {.guid = "DEMO-R16", .chat = 0, .sender = Who::user, .date = {2024, 4, 10, 21, 40}, .unsent = true},
        {.guid = "DEMO-R17", .chat = 0, .sender = Who::main, .date = {2024, 4, 10, 21, 41},
         .text = "What did you just unsend?"},
        {.guid = "DEMO-H01", .chat = 3, .sender = Who::third, .date = {2024, 4, 11, 9, 0},
         .text = "Did you sort things out with your roommate?"},
        {.guid = "DEMO-H02", .chat = 3, .sender = Who::main, .date = {2024, 4, 11, 9, 4},
         .text = "Kind of. They unsent something last night."},
        {.guid = "DEMO-H03", .chat = 3, .sender = Who::third, .date = {2024, 4, 11, 9, 6},
         .text = "Keep the messages, just in case."},
        {.guid = "DEMO-R18", .chat = 0, .sender = Who::user, .date = {2024, 5, 20, 17, 5},
         .text = "I'm moving out at the end of June."},
        {.guid = "DEMO-R19", .chat = 0, .sender = Who::main, .date = {2024, 5, 20, 17, 30},
         .text = "Okay. Let's sort the deposit before then."},
        {.guid = "DEMO-O03", .chat = 1, .sender = Who::office, .date = {2024, 5, 22, 9, 15},
         .text = "Please return the keys by June 30."},
        {.guid = "DEMO-O04", .chat = 1, .sender = Who::user, .date = {2024, 5, 22, 9, 40}, .text = "Will do."},
    };
    return rows;
}

// The copy of March 2024 ends here; a row dated exactly then is in it.
constexpr Minute march_cut{2024, 3, 15, 12, 0};
// When the row in Recently Deleted was deleted.
constexpr Minute recently_deleted_at{2026, 10, 20, 8, 30};

// The date columns of the message tables count nanoseconds since 2001, while the edit records
// inside the property list count seconds.
constexpr std::int64_t nanos_per_second = 1'000'000'000;

// Reads the fields as UTC, so no time zone of the machine enters the data. March_cut, 2024-03-15
// 12:00, gives 1710504000, and apple_seconds turns that into 732196800.
std::int64_t unix_seconds(Minute m) {
    return time::days_from_civil(m.year, static_cast<unsigned>(m.month), static_cast<unsigned>(m.day)) * 86'400 +
           m.hour * 3600 + m.minute * 60;
}

// Seconds since 2001-01-01 UTC.
std::int64_t apple_seconds(Minute m) { return unix_seconds(m) - time::apple_epoch_unix; }

// ---- writing ----


std::string text_or_empty(const nlohmann::json& object, const char* key) {
    // A member that is missing, null or of another type counts as empty, so the caller needs one
    // test for all these cases.
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The tables and indexes of the Messages capture.
Status create_messages_schema(sqlite::Connection& db) {
    // With exceptions off, a capture that does not parse becomes a discarded value, which the
    // array test below turns away.
    nlohmann::json capture = nlohmann::json::parse(messages_capture, nullptr, /*allow_exceptions=*/false);
    if (!capture.is_array()) return {};
    for (const auto& object : capture) {
        if (!object.is_object()) continue;
        std::string type = text_or_empty(object, "type");
        std::string name = text_or_empty(object, "name");
        std::string sql = text_or_empty(object, "sql");
        // Statements run in the order of the capture, so a table has to stand there before the
        // indexes on it.
        if (type != "table" && type != "index") continue;
        // SQLite reserves names starting with "sqlite_" and refuses to create them by hand. The
        // indexes it makes itself for UNIQUE and PRIMARY KEY have no SQL text, hence the test for
        // empty.
        if (name.starts_with("sqlite_") || sql.empty()) continue;
        if (auto r = db.exec(sql + ";"); !r) return std::unexpected(library::Error::from_database(r.error()));
    }
    return {};
}

std::string binary_plist(plist::Dict d) {
    // Only texts, numbers and data of our own: the writer cannot refuse them.
    return plist::write_binary(plist::Value(std::move(d))).value_or(std::string());
}

// The record of an edited message: the first version at the message's date, the final text 95 s later.
std::string edit_summary(const Row& row, double seconds) {
    // The versions go from oldest to newest, and "d" is in seconds since 2001. The 95 seconds must
    // agree with the date_edited value that Writer::message stores for the same row.
    plist::Array versions;
    versions.emplace_back(dict({{"t", plist::Data{typedstream::encode_for_tests(row.first_version)}}, {"d", seconds}}));
    versions.emplace_back(dict({{"t", plist::Data{typedstream::encode_for_tests(row.text)}}, {"d", seconds + 95}}));
    // The length is counted in bytes, which equals the number of characters as long as edited
    // texts are plain ASCII: "Moving the meeting with him to 4pm." gives 35.
    std::int64_t length = static_cast<std::int64_t>(std::string_view(row.text).size());
    return binary_plist(dict({
        {"amc", 0},
        {"ust", true},
        {"ec", dict({{"0", std::move(versions)}})},
        {"ep", plist::Array{plist::Value(0)}},
        {"otr", dict({{"0", dict({{"lo", 0}, {"le", length}})}})},
    }));
}

// Unlike edit_summary this carries no "ec" versions, so nothing of the withdrawn text is kept, and
// it lists part 0 under "rp" instead of "ep".
std::string unsent_summary() {
    return binary_plist(dict({
        {"amc", 0},
        {"ust", true},
        {"otr", dict({{"0", plist::Dict()}})},
        {"rp", plist::Array{plist::Value(0)}},
    }));
}

// One Messages database being written.
class Writer {
public:
    // The connection and the folder path are kept as references and must outlive the Writer. The
    // owner decides which rows count as sent from this phone: DEMO-R01 is incoming in copies 0 and
    // 1 and outgoing in copy 2.
    Writer(sqlite::Connection& db, int copy, const fs::path& backup_dir)
        : db_(db), copy_(copy), backup_dir_(backup_dir), owner_(copy == 2 ? Who::main : Who::user) {}

    // Must run before messages(), which skips each row whose chat is not in chat_rows_. ROWIDs
    // follow the position in the list and not Chat::number: on the main contact's phone chat 3
    // gets ROWID 2.
    Status chats() {
        std::int64_t position = 0;
        for (const Chat& chat : chats_of(copy_)) {
            ++position;
            std::string guid = fmt::format("{};-;{}", chat.service, chat.identifier);
            // Stays without a value when the chat has no name, so that a missing name is not
            // stored as an empty text.
            std::optional<std::string_view> display;
            if (chat.display_name) display = chat.display_name;
            if (auto r = run(db_,
                             "INSERT INTO chat(ROWID, guid, style, state, chat_identifier, service_name, display_name) "
                             "VALUES (?1, ?2, ?3, 3, ?4, ?5, ?6)",
                             position, guid, chat.style, chat.identifier, chat.service, display);
                !r)
                return r;
            for (Who who : chat.participants) {
                // A person who is in several chats keeps one handle. On the user's phone the
                // office gets its handle from the SMS chat, and the group, an iMessage chat, then
                // joins that same row.
                auto handle = handle_id(who, chat.service);
                if (!handle) return std::unexpected(handle.error());
                if (auto r = run(db_, "INSERT INTO chat_handle_join(chat_id, handle_id) VALUES (?1, ?2)", position,
                                 *handle);
                    !r)
                    return r;
            }
            // Stored after the chat and its joins are written, for messages() to look up by the
            // number in the fixed table.
            chat_rows_[chat.number] = {position, chat.service};
        }
        return {};
    }

    // Filters the fixed table by chat and by copy. rows_ grows just for rows that pass, so ROWIDs
    // run without gaps and the same message can have different ones: DEMO-R11 gets 18 in copy 1,
    // 16 in copy 0 and 11 in copy 2.
    Status messages() {
        for (const Row& row : message_table()) {
            auto chat = chat_rows_.find(row.chat);
            if (chat == chat_rows_.end() || !in_copy(row)) continue;
            if (auto r = message(row, ++rows_, chat->second.rowid, chat->second.service); !r) return r;
        }
        return {};
    }

private:
    struct ChatRow {
        std::int64_t rowid;
        std::string service;
    };

    // Copy 1 is cut by date alone, so it still holds DEMO-R09 and DEMO-R10 from February, which
    // copy 0 lacks; comparing the two shows them as deleted. Copy 2 takes every row of its chats,
    // because deletions on the user's phone do not reach the other one.
    bool in_copy(const Row& row) const {
        if (copy_ == 0) return !row.deleted_later;
        if (copy_ == 1) return unix_seconds(row.date) <= unix_seconds(march_cut);
        return true;
    }

    // The ROWID of a person's handle; the first service it is written with stays.
    std::expected<std::int64_t, library::Error> handle_id(Who who, std::string_view service) {
        std::string text(handle_of(who));
        if (auto it = handles_.find(text); it != handles_.end()) return it->second;
        // Entries are never removed from the map, so its size plus one is always a free ROWID,
        // starting at 1.
        std::int64_t rowid = static_cast<std::int64_t>(handles_.size()) + 1;
        if (auto r = run(db_, "INSERT INTO handle(ROWID, id, country, service) VALUES (?1, ?2, 'us', ?3)", rowid, text,
                         service);
            !r)
            return std::unexpected(r.error());
        // The number is remembered once its row is written, and moved away only here because the
        // INSERT above still reads it.
        handles_.emplace(std::move(text), rowid);
        return rowid;
    }

    // Writes the plain message first and then adds what is special about it by UPDATE, so the
    // INSERT must stay ahead of those steps. The last step links the message to its chat.
    Status message(const Row& row, std::int64_t r, std::int64_t chat_rowid, const std::string& service) {
        bool from_me = row.sender == owner_;
        // Handle ROWIDs start at 1, so 0 stands for no handle, as on the owner's own messages.
        std::int64_t handle = 0;
        if (!from_me) {
            // The senders in the fixed table are participants of their chats, so chats() has
            // already written the handle and this finds it again.
            auto h = handle_id(row.sender, service);
            if (!h) return std::unexpected(h.error());
            handle = *h;
        }
        std::optional<std::string_view> text;
        // Owns the bytes that body points into, so it has to live until the INSERT has run.
        std::optional<std::string> encoded;
        std::optional<std::string_view> body;
        // Reactions, group titles and unsent messages have no text of their own; both text and
        // attributedBody stay NULL for them.
        if (!row.reaction_to && !row.group_title && !row.unsent) {
            text = row.text;
            encoded = typedstream::encode_for_tests(row.text);
            body = *encoded;
        }
        // DEMO-R01, 2024-01-08 18:02 UTC, gives 726429720 seconds, stored as 726429720000000000.
        // The seconds are kept as well because the edit record needs them.
        std::int64_t seconds = apple_seconds(row.date);
        std::int64_t date = seconds * nanos_per_second;
        std::int64_t me = from_me ? 1 : 0;
        // The numbered parameters let one value fill two columns: ?6 is both date and date_read,
        // ?7 both is_from_me and is_sent. Wrapping the body in Blob has it stored as a BLOB and
        // not as TEXT.
        if (auto s = run(db_,
                         "INSERT INTO message(ROWID, guid, text, handle_id, service, account, date, date_read, "
                         "is_delivered, is_finished, is_from_me, is_read, is_sent, attributedBody, part_count) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, 'E:demo', ?6, ?6, 1, 1, ?7, 1, ?7, ?8, 1)",
                         r, row.guid, text, handle, service, date, me, Blob{body});
            !s)
            return s;
        // The target is named by guid, as in "p:0/DEMO-R02", and not by ROWID, so the reference
        // holds in every copy despite the different numbering.
        if (row.reaction_to) {
            if (auto s = run(db_,
                             "UPDATE message SET associated_message_guid = ?1, associated_message_type = 2001 "
                             "WHERE ROWID = ?2",
                             fmt::format("p:0/{}", row.reaction_to), r);
                !s)
                return s;
        }
        if (row.reply_to) {
            if (auto s = run(db_,
                             "UPDATE message SET thread_originator_guid = ?1, thread_originator_part = '0:0:1' "
                             "WHERE ROWID = ?2",
                             row.reply_to, r);
                !s)
                return s;
        }
        if (row.group_title) {
            if (auto s = run(db_, "UPDATE message SET item_type = 2, group_title = ?1 WHERE ROWID = ?2",
                             row.group_title, r);
                !s)
                return s;
        }
        // The text column already holds the final wording and date stays the time of sending; the
        // first wording survives only in the summary. DEMO-R14, sent at 10:12:00, is marked as
        // edited at 10:13:35.
        if (row.first_version) {
            if (auto s = summary(r, date + 95 * nanos_per_second, edit_summary(row, static_cast<double>(seconds)));
                !s)
                return s;
        }
        // DEMO-R16 is sent at 21:40:00 and withdrawn at 21:40:40, before the reply at 21:41 that
        // asks about it.
        if (row.unsent) {
            if (auto s = summary(r, date + 40 * nanos_per_second, unsent_summary()); !s) return s;
        }
        if (row.attachment) {
            if (auto s = attachment(*row.attachment, r); !s) return s;
        }
        // A message in Recently Deleted is linked through the recoverable table instead of
        // chat_message_join, never through both. In copies 1 and 2 the same row is an ordinary
        // message.
        if (copy_ == 0 && row.recently_deleted) {
            return run(db_, "INSERT INTO chat_recoverable_message_join(chat_id, message_id, delete_date) VALUES (?1, ?2, ?3)",
                       chat_rowid, r, apple_seconds(recently_deleted_at) * nanos_per_second);
        }
        return run(db_, "INSERT INTO chat_message_join(chat_id, message_id, message_date) VALUES (?1, ?2, ?3)",
                   chat_rowid, r, date);
    }

    // Sets the two columns together, so a message with an edit date always has the record that
    // explains it.
    Status summary(std::int64_t r, std::int64_t edited, const std::string& bytes) {
        return run(db_, "UPDATE message SET date_edited = ?1, message_summary_info = ?2 WHERE ROWID = ?3", edited,
                   Blob{bytes}, r);
    }

    // Numbers attachments within one database. In copy 0 the receipt is 1 and the leak photo 2;
    // copy 1 ends before the photo and has the receipt alone.
    Status attachment(const Attach& a, std::int64_t r) {
        std::int64_t n = ++attachments_;
        // The first receipt becomes "~/Library/SMS/Attachments/de/01/DEMO-1/receipt.png". The
        // written 0 keeps the folder name at two digits up to attachment 9.
        std::string path = fmt::format("~/Library/SMS/Attachments/de/0{}/DEMO-{}/{}", n, n, a.name);
        std::string guid = fmt::format("DEMO-ATT-{}", n);
        if (auto s = run(db_,
                         "INSERT INTO attachment(ROWID, guid, original_guid, filename, mime_type, transfer_name, "
                         "total_bytes, is_outgoing, transfer_state) VALUES (?1, ?2, ?2, ?3, ?4, ?5, 48210, 0, 5)",
                         n, guid, path, a.mime_type, a.name);
            !s)
            return s;
        if (auto s = run(db_, "INSERT INTO message_attachment_join(message_id, attachment_id) VALUES (?1, ?2)", r, n);
            !s)
            return s;
        if (auto s = run(db_, "UPDATE message SET cache_has_attachments = 1 WHERE ROWID = ?1", r); !s) return s;
        // The main contact's copy keeps the database rows but gets no picture file, like an
        // attachment that is not present.
        if (copy_ == 2 || !a.present) return {};
        // The backup name is hashed from the same path that went into the filename column; a
        // reader that hashes the column finds the file only while the two agree.
        return write_picture(library::backup_file(backup_dir_, library::sms_attachment_hash(path)));
    }

    // Creates the folder first, since the attachment's hashed name can lead to a folder that does
    // not exist yet. An empty picture means that encoding failed, and no file is written then.
    static Status write_picture(const fs::path& file) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) return std::unexpected(library::Error::from_io(IoError{file.parent_path(), ec}));
        std::string png = demo_picture();
        if (png.empty()) return std::unexpected(library::Error::file_message("The demo picture could not be encoded."));
        // A failed write is a plain file error: never the Full Disk Access sentence, which would
        // send the user to a help dialog that cannot help with our own temporary folder.
        if (auto w = store_file::write_replacing(file, png); !w)
            return std::unexpected(library::Error::file_message(w.error().message()));
        return {};
    }

    sqlite::Connection& db_;
    int copy_;
    const fs::path& backup_dir_;
    Who owner_;
    // From the number text to the handle's ROWID, so that no person is inserted twice.
    std::map<std::string, std::int64_t> handles_;
    std::map<int, ChatRow> chat_rows_;
    // The last ROWID given to a message; attachments_ does the same for attachments.
    std::int64_t rows_ = 0;
    std::int64_t attachments_ = 0;
};

// Callback for the PNG writer, whose context is the std::string to fill. It appends, so the data
// may arrive in one call or in several.
void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

// The views point to string literals and stay valid for the whole run. The empty result after the
// switch is reached just by a value outside the four enumerators.
std::string_view handle_of(Who who) {
    switch (who) {
    case Who::user: return "+15555550100";
    case Who::main: return "+15555550101";
    case Who::office: return "+15555550102";
    case Who::third: return "+15555550103";
    }
    return {};
}

std::expected<sqlite::Connection, sqlite::Error> new_db(const fs::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // An old file would still contain its tables, and creating them again would fail. The error
    // codes of both folder steps are ignored because a real obstacle shows up when the database is
    // opened.
    fs::remove(path, ec);
    auto db = sqlite::Connection::open(path, {.mode = sqlite::Mode::create, .no_mutex = true});
    // The sample files are written afresh on every start: waiting for the disk after each of the
    // hundred-odd statements would only make demo mode slow to open.
    if (db) (void)db->exec("PRAGMA synchronous = OFF");
    return db;
}

// Schema, chats and messages must come in this order, each using what the one before wrote. A
// failure part way returns at once and leaves the unfinished file in place.
Status messages_db(const fs::path& path, int copy, const fs::path& backup_dir) {
    auto db = new_db(path);
    if (!db) return std::unexpected(library::Error::from_database(db.error()));
    if (auto r = create_messages_schema(*db); !r) return r;
    Writer writer(*db, copy, backup_dir);
    if (auto r = writer.chats(); !r) return r;
    return writer.messages();
}

// The numbers are those of handle_of in display form, so a reader must strip spaces and
// punctuation to match "+1 (555) 555-0101" with "+15555550101". Halvie is in the user's book as
// well, although that phone has no chat with this number.
std::vector<BookRow> book_rows(int copy) {
    BookRow halvie{"Halvie", "Marsh", "+1 (555) 555-0103"};
    if (copy == 2) return {{"Tamsin", "Vale", "+1 (555) 555-0100"}, halvie};
    return {{"Ruvik", "Tolvane", "+1 (555) 555-0101"}, {"Orlen", "Brack", "+1 (555) 555-0102"}, halvie};
}

Status address_book(const fs::path& path, std::span<const BookRow> rows) {
    auto db = new_db(path);
    if (!db) return std::unexpected(library::Error::from_database(db.error()));
    if (auto r = db->exec("CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT, Organization TEXT); "
                          "CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, "
                          "value TEXT);");
        !r)
        return std::unexpected(library::Error::from_database(r.error()));
    // Person ROWIDs are given explicitly so that record_id can refer to them; the UID of the
    // number is left to SQLite.
    std::int64_t k = 0;
    for (const BookRow& row : rows) {
        ++k;
        if (auto r = run(*db, "INSERT INTO ABPerson(ROWID, First, Last) VALUES (?1, ?2, ?3)", k, row.first, row.last);
            !r)
            return r;
        if (auto r = run(*db, "INSERT INTO ABMultiValue(record_id, property, value) VALUES (?1, 3, ?2)", k, row.number);
            !r)
            return r;
    }
    return {};
}

// Follows the member names down with a pointer into the parsed value, which therefore has to stay
// unchanged while the pointer is in use. Malformed parts are skipped and never raise an error, so
// a caller sees fewer tables or columns.
std::vector<Table> schema_tables(std::string_view capture, std::span<const std::string_view> member_path) {
    nlohmann::json value = nlohmann::json::parse(capture, nullptr, /*allow_exceptions=*/false);
    const nlohmann::json* at = &value;
    for (std::string_view name : member_path) {
        if (!at->is_object()) return {};
        auto it = at->find(name);
        if (it == at->end()) return {};
        at = &*it;
    }
    if (!at->is_object()) return {};
    // nlohmann::json keeps object members sorted by name in byte order.
    std::vector<Table> tables;
    for (const auto& [name, columns] : at->items()) {
        if (name == "Z_PRIMARYKEY") continue;
        Table table{name, {}};
        // A table whose columns are not an array is still listed, with no columns.
        if (columns.is_array()) {
            for (const auto& column : columns) {
                if (!column.is_array() || column.empty() || !column[0].is_string()) continue;
                // A column given as ["ZNAME", "VARCHAR"] keeps its type; ["ZNAME"] alone, or a
                // second item that is not text, gives an empty one.
                std::string type = column.size() > 1 && column[1].is_string() ? column[1].get<std::string>() : "";
                table.columns.emplace_back(column[0].get<std::string>(), std::move(type));
            }
        }
        tables.push_back(std::move(table));
    }
    return tables;
}

// Takes the pairs by value so that names and nested values can be moved into the dictionary.
plist::Dict dict(std::vector<std::pair<std::string, plist::Value>> pairs) {
    plist::Dict d;
    for (auto& [name, value] : pairs) d.set(std::move(name), std::move(value));
    return d;
}

std::string demo_picture() {
    constexpr int width = 240, height = 160, square = 20;
    // Three bytes per pixel, row after row without padding: 240 * 160 * 3 = 115200 bytes.
    std::vector<unsigned char> pixels(static_cast<size_t>(width * height * 3));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Adding the column and row of the square makes neighbours differ. Pixel (25, 5) is in
            // square 1, 0 with the odd sum 1 and is dark; (25, 25) is in 1, 1 with the sum 2 and
            // is light.
            bool dark = (x / square + y / square) % 2 == 1;
            unsigned char* p = &pixels[static_cast<size_t>((y * width + x) * 3)];
            p[0] = dark ? 60 : 235;
            p[1] = dark ? 120 : 238;
            p[2] = dark ? 210 : 245;
        }
    }
    std::string png;
    // The last argument is the length of a row in bytes, 720 here, and must match the layout of
    // pixels. Failure gives an empty string, which write_picture reports as an error.
    if (!stbi_write_png_to_func(append_bytes, &png, width, height, 3, pixels.data(), width * 3)) return {};
    return png;
}

}  // namespace tk_core::demo
