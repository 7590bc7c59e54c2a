/*
 * Writes WhatsApp data for tests: a small fixed story of chats, contacts and calls, or a large
 * generated chat database. The story's SQL is joined to the schemas and turned into databases
 * under plain names. From there it is either left as an app container or moved to the hashed names
 * of a phone backup, with a few media files added. The rows of the different tables refer to each
 * other by hand-written keys, so a change to one insert usually needs a matching change elsewhere.
 */
#include "whatsapp_backup.hpp"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

#include "address_books.hpp"
#include "call_databases.hpp"
#include "common/sqlite.hpp"
#include "fixture_db.hpp"
#include "protobuf_writer.hpp"

namespace tk_test {

namespace fs = std::filesystem;

// The columns have no declared types, so SQLite stores each value in the form it is written: the
// date 700000000.25 stays a real number and 700000100 an integer. story_sql inserts by position,
// so the column order here must match its value lists.
const std::string_view whatsapp_chat_storage_schema = R"(
create table ZWACHATSESSION (Z_PK integer primary key, ZCONTACTJID, ZPARTNERNAME, ZSESSIONTYPE);
create table ZWAGROUPMEMBER (Z_PK integer primary key, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME);
create table ZWAMEDIAITEM (Z_PK integer primary key, ZMEDIALOCALPATH, ZTITLE, ZFILESIZE, ZMETADATA);
create table ZWAMESSAGEINFO (Z_PK integer primary key, ZRECEIPTINFO);
create table ZWAMESSAGE (Z_PK integer primary key, ZSTANZAID, ZTEXT, ZISFROMME, ZMESSAGETYPE, ZMESSAGEDATE,
  ZCHATSESSION, ZFROMJID, ZPUSHNAME, ZGROUPMEMBER, ZMEDIAITEM, ZMESSAGEINFO);
create table ZWAPROFILEPUSHNAME (Z_PK integer primary key, ZJID, ZPUSHNAME);
)";

// contacts_sql fills this table by position, in the order key, WhatsApp id, LID, full name.
const std::string_view whatsapp_contacts_schema = R"(
create table ZWAADDRESSBOOKCONTACT (Z_PK integer primary key, ZWHATSAPPID, ZLID, ZFULLNAME);
)";

// Links a LID identifier to a phone number and a display name; lid_sql fills it by position.
const std::string_view whatsapp_lid_schema = R"(
create table ZWAZACCOUNT (Z_PK integer primary key, ZIDENTIFIER, ZPHONENUMBER, ZDISPLAYNAME);
)";

namespace {

// The same tables with the column types WhatsApp's own database declares.
constexpr std::string_view typed_chat_storage_schema = R"(
create table ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZSESSIONTYPE INTEGER, ZCONTACTJID VARCHAR, ZPARTNERNAME VARCHAR);
create table ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZCONTACTNAME VARCHAR, ZMEMBERJID VARCHAR);
create table ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, ZFILESIZE INTEGER, ZMEDIALOCALPATH VARCHAR, ZTITLE VARCHAR,
  ZMETADATA BLOB);
create table ZWAMESSAGEINFO (Z_PK INTEGER PRIMARY KEY, ZRECEIPTINFO BLOB);
create table ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZISFROMME INTEGER, ZMESSAGETYPE INTEGER, ZCHATSESSION INTEGER,
  ZGROUPMEMBER INTEGER, ZMEDIAITEM INTEGER, ZMESSAGEINFO INTEGER, ZMESSAGEDATE TIMESTAMP, ZFROMJID VARCHAR,
  ZPUSHNAME VARCHAR, ZSTANZAID VARCHAR, ZTEXT VARCHAR);
create table ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, ZJID VARCHAR, ZPUSHNAME VARCHAR);
)";

// Milliseconds since 1970 of a time given in seconds since 2001.
std::uint64_t millis(double since_2001) { return static_cast<std::uint64_t>((since_2001 + 978'307'200.0) * 1000); }

// Encodes one reaction by somebody else as a field 1 entry: sender in field 2, text in field 3,
// time in field 4. Entries can be joined to form a repeated field. Without a text, field 3 is left
// out altogether rather than written empty. The time is given in seconds since 2001 and stored in
// Unix milliseconds, so 700'000'060 becomes 1'678'307'260'000.
std::string reaction(std::string_view sender, std::optional<std::string_view> text, double at) {
    std::string entry = pb::bytes(2, sender);
    if (text) entry += pb::bytes(3, *text);
    return pb::bytes(1, entry + pb::number(4, millis(at)));
}

// The owner's reaction has its own layout: it is wrapped in field 2, names no sender, and so has
// the text in field 2 and the time in field 3.
std::string owner_reaction(std::string_view text, double at) {
    return pb::bytes(2, pb::bytes(2, text) + pb::number(3, millis(at)));
}

// Builds the inserts for the story. Several rows are there for their edge cases: message 3 has a
// blank text beside its photo, message 5 a media item without a path, message 8 an empty stanza
// id, and message 11 comes from a group without naming a member. Chats 4 and 6 have no messages,
// and chat 6 has an empty partner name as well.
std::string story_sql() {
    // Anna reacts with a thumbs-up, the owner with a heart.
    const auto receipt1 = pb::bytes(7, reaction(wa_anna, "\U0001F44D", 700'000'060) + owner_reaction("\u2764\uFE0F", 700'000'120));
    // Bob laughs; Carlo reacts in a way no text is stored for.
    const auto receipt13 =
        pb::bytes(7, reaction(wa_bob, "\U0001F602", 700'100'500) + reaction(wa_carlo, std::nullopt, 700'100'600));
    // Becomes the metadata of media item 1, which belongs to message 3, so that photo message
    // points back to message 1 by its stanza id.
    const auto quote = pb::bytes(5, "STANZA0001");
    // Text placeholders stand inside SQL quotes, but the blob ones do not, because sql_blob
    // supplies the whole literal.
    return fmt::format(R"(
insert into ZWACHATSESSION values
  (1, '{anna}', 'Anna P', 0),
  (2, '{family}', 'Family', 1),
  (3, '{carlo}', 'Carlo Partner', 0),
  (4, '4915100000009@s.whatsapp.net', 'Nobody', 0),
  (5, 'status@broadcast', null, 3),
  (6, '{bob}', '', 0);
insert into ZWAGROUPMEMBER values
  (1, 2, '{anna}', null), (2, 2, '{bob}', 'Bobby'), (3, 2, '{carlo}', null);
insert into ZWAMEDIAITEM values
  (1, '{photo}', 'Beach', 1234, {quote}),
  (2, '{video}', null, 99, null),
  (3, null, null, 55, null),
  (4, '{doc}', null, 4321, null);
insert into ZWAMESSAGEINFO values (1, {receipt1}), (2, {receipt13});
insert into ZWAMESSAGE values
  (1, 'STANZA0001', 'Hello Anna', 1, 0, 700000000.25, 1, null, null, null, null, 1),
  (2, 'STANZA0002', 'Hi!', 0, 0, 700000100, 1, '{anna}', 'Anna Push', null, null, null),
  (3, 'STANZA0003', '  ', 0, 1, 700000200, 1, '{anna}', null, null, 1, null),
  (4, 'STANZA0004', null, 1, 2, 700000300, 1, null, null, null, 2, null),
  (5, 'STANZA0005', null, 0, 1, 700000400, 1, '{anna}', null, null, 3, null),
  (6, 'STANZA0006', null, 0, 14, 700000500, 1, '{anna}', null, null, null, null),
  (7, 'STANZA0007', null, 0, 6, 700000600, 1, null, null, null, null, null),
  (8, '', 'no stanza', 0, 0, 700000700, 1, '{anna}', null, null, null, null),
  (9, 'STANZA0009', 'the document', 0, 8, 700000800, 1, '{anna}', null, null, 4, null),
  (10, 'STANZA0010', 'Group hi', 0, 0, 700100000, 2, '{family}', null, 2, null, null),
  (11, 'STANZA0011', 'who am I', 0, 0, 700100100, 2, '{family}', null, null, null, null),
  (12, 'STANZA0012', 'Anna added Carlo', 0, 10, 700100200, 2, '{family}', null, null, null, null),
  (13, 'STANZA0013', 'Funny', 1, 0, 700100300, 2, null, null, null, null, 2),
  (14, 'STANZA0014', 'Ciao', 0, 0, 700200000, 3, '{carlo}', null, null, null, null),
  (15, 'STANZA0015', 'my status', 1, 0, 700300000, 5, null, null, null, null, null);
insert into ZWAPROFILEPUSHNAME values (1, '{carlo}', 'Carlo');
)",
                       fmt::arg("anna", wa_anna), fmt::arg("bob", wa_bob), fmt::arg("carlo", wa_carlo),
                       fmt::arg("family", wa_family), fmt::arg("photo", wa_photo), fmt::arg("video", wa_video),
                       fmt::arg("doc", wa_doc), fmt::arg("quote", sql_blob(quote)),
                       fmt::arg("receipt1", sql_blob(receipt1)), fmt::arg("receipt13", sql_blob(receipt13)));
}

// The name differs from the chat's "Anna P" and the message's "Anna Push", so a test can tell
// which source a name was taken from.
constexpr std::string_view contacts_sql = R"(
insert into ZWAADDRESSBOOKCONTACT values (1, '4915100000001@s.whatsapp.net', null, 'Anna WA');
)";

// Participant 111222@lid of call 5 in calls_sql can be given a name and number only through this
// row. The number is written with a plus sign and spaces, unlike the digits of a JID.
constexpr std::string_view lid_sql = R"(
insert into ZWAZACCOUNT values (1, '111222@lid', '+49 151 00000005', 'Lid Lena');
)";

// Each participant row carries the number, 1 to 5, of the call it belongs to. Call 2 is the group
// call, with the family JID and two participants; call 5 also has two participants but no group,
// and one of them is known by a LID. Participants are inserted by column name, the other two
// tables by position.
std::string calls_sql() {
    return fmt::format(R"(
insert into ZWAAGGREGATECALLEVENT values (1, 1, 0, 0), (2, 0, 1, 0), (3, 1, 0, 1), (4, 0, 0, 0), (5, 1, 0, 0);
insert into ZWACDCALLEVENTPARTICIPANT (Z1PARTICIPANTS, ZJIDSTRING) values
  (1, '{anna}'), (2, '{anna}'), (2, '{bob}'), (3, '{bob}'), (4, '{dora}'), (5, '111222@lid'), (5, '{dora}');
insert into ZWACDCALLEVENT values
  (1, 'CALL-ANNA', 700000100, 75, 1, null, null, 1),
  (2, 'CALL-FAMILY', 700100400, 600, 1, '{family}', '{anna}', 2),
  (3, 'CALL-BOB', 700400000, 0, 2, null, null, 3),
  (4, 'CALL-DORA', 699000000, 30, 1, null, null, 4),
  (5, 'CALL-DORA-LENA', 700500000, 12, 1, null, null, 5);
)",
                       fmt::arg("anna", wa_anna), fmt::arg("bob", wa_bob), fmt::arg("dora", wa_dora),
                       fmt::arg("family", wa_family));
}

// Creates missing parent folders and replaces a file that is already there.
void write_file(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A phone backup spreads its files over folders named after the first two characters of the hash:
// 7c7fba... is stored as 7c/7c7fba...
fs::path hashed(const fs::path& backup_dir, std::string_view name) {
    return backup_dir / name.substr(0, 2) / name;
}

constexpr std::string_view info_plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Device Name</key><string>Test iPhone</string>
<key>Product Type</key><string>iPhone14,2</string>
<key>Product Version</key><string>17.4</string>
<key>Unique Identifier</key><string>00008110-000A1B2C3D4E5F60</string>
<key>Serial Number</key><string>F2LTESTSERIAL</string>
</dict></plist>
)";

// Declares the backup as unencrypted, which matches the plain databases and media files stored
// beside it.
constexpr std::string_view manifest_plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>IsEncrypted</key><false/></dict></plist>
)";

}  // namespace

// Creates the databases under readable names and returns their paths. Without calls, call_history
// is an empty path, which write_whatsapp_backup uses as the sign that there is nothing to move.
WhatsAppFiles write_whatsapp_databases(const fs::path& folder, bool with_calls) {
    WhatsAppFiles f{folder / "ChatStorage.sqlite", folder / "ContactsV2.sqlite", folder / "LID.sqlite",
                    with_calls ? folder / "CallHistory.sqlite" : fs::path()};
    fs::create_directories(folder);
    // Schema and rows go in as one script, with the tables first because the inserts need them.
    make_sqlite(f.chat_storage, std::string(whatsapp_chat_storage_schema) + story_sql());
    make_sqlite(f.contacts_v2, std::string(whatsapp_contacts_schema) + std::string(contacts_sql));
    make_sqlite(f.lid, std::string(whatsapp_lid_schema) + std::string(lid_sql));
    if (with_calls) make_sqlite(f.call_history, std::string(whatsapp_calls_schema) + calls_sql());
    return f;
}

// Builds the databases in a scratch folder inside the backup and then moves them to their hashed
// names. No file list is written, so the hashed name is all that identifies a file.
WhatsAppFiles write_whatsapp_backup(const fs::path& backup_dir, bool with_calls) {
    // Names worked out apart from the code under test: SHA-1 of "domain-relative path".
    const auto plain = write_whatsapp_databases(backup_dir / "plain", with_calls);
    // The hashes stand in the order of the WhatsAppFiles members: chat storage, contacts, LID,
    // calls.
    WhatsAppFiles f{hashed(backup_dir, "7c7fba66680ef796b916b067077cc246adacf01d"),
                    hashed(backup_dir, "b8548dc30aa1030df0ce18ef08b882cf7ab5212f"),
                    hashed(backup_dir, "e794f6ffcc3c222535f47684a63d5178da3c4500"),
                    with_calls ? hashed(backup_dir, "1b432994e958845fffe8e2f190f26d1511534088") : fs::path()};
    for (auto [from, to] : {std::pair{plain.chat_storage, f.chat_storage}, std::pair{plain.contacts_v2, f.contacts_v2},
                            std::pair{plain.lid, f.lid}, std::pair{plain.call_history, f.call_history}}) {
        // Without calls both paths of the last pair are empty, and renaming an empty path would
        // throw.
        if (from.empty()) continue;
        fs::create_directories(to.parent_path());
        // Source and target both lie below backup_dir, so a rename is enough and no copy is
        // needed.
        fs::rename(from, to);
    }
    // Has to come after the renames, since it deletes whatever is still in the scratch folder.
    fs::remove_all(backup_dir / "plain");
    // photo1.jpg under "-Message/Media/...", doc.pdf under "-Media/...".
    write_file(hashed(backup_dir, "c7797cab3ac01a94df0163bcedd9c1b42e8ee688"), "JPEG photo bytes");
    // Only the photo and the document get a file. The video of message 4 has a path in the
    // database but nothing stored for it.
    write_file(hashed(backup_dir, "d114af889ded4381303b0aaac4a1b703a22f0785"), "%PDF document bytes");
    write_file(backup_dir / "Info.plist", info_plist);
    write_file(backup_dir / "Manifest.plist", manifest_plist);
    return f;
}

// Lays the story out as an app folder with readable names and no call history. The photo goes
// below "Message" while the document's path starts at the folder itself, the same split as between
// the two hashed media files of the backup.
WhatsAppFiles write_whatsapp_container(const fs::path& folder) {
    auto f = write_whatsapp_databases(folder, false);
    write_file(folder / "Message" / wa_photo, "JPEG photo bytes");
    write_file(folder / wa_doc, "%PDF document bytes");
    return f;
}

// Fills a chat database of any size by arithmetic on the row numbers, without randomness, so equal
// arguments give equal rows. The number of chats is used as a divisor and must be at least 1 when
// messages are wanted.
void generate_whatsapp_chat_storage(const fs::path& file, int messages, int chats) {
    make_sqlite(file, typed_chat_storage_schema);
    auto db = tk_core::sqlite::Connection::open(file, {.mode = tk_core::sqlite::Mode::read_write});
    // All rows go into one transaction; otherwise SQLite would commit each insert separately,
    // which is far slower for large counts.
    if (!db || !db->exec("begin")) throw std::runtime_error("cannot open " + file.string());
    auto prepare = [&](std::string_view sql) {
        auto st = db->prepare(sql);
        if (!st) throw std::runtime_error(st.error().message());
        return std::move(*st);
    };
    // An insert yields no rows, so any result other than done counts as a failure.
    auto run = [](tk_core::sqlite::Statement& st) {
        if (st.step() != tk_core::sqlite::Step::done) throw std::runtime_error("insert failed");
    };
    // The prepared statement is reused for row after row, and SQLite accepts new bindings only
    // after a reset.
    auto insert = [&](tk_core::sqlite::Statement& st, const auto&... args) {
        st.reset();
        if (!st.bind_all(args...)) throw std::runtime_error("bind failed");
        run(st);
    };
    // Blobs bind as blobs, not text, as WhatsApp stores them.
    auto bind_blob = [](tk_core::sqlite::Statement& st, int index, const std::optional<std::string>& bytes) {
        if (!(bytes ? st.bind_blob(index, *bytes) : st.bind(index, std::nullopt))) throw std::runtime_error("bind failed");
    };
    using Text = std::optional<std::string>;
    using Int = std::optional<std::int64_t>;
    auto session = prepare("insert into ZWACHATSESSION (Z_PK, ZCONTACTJID, ZPARTNERNAME, ZSESSIONTYPE) values (?1, ?2, ?3, ?4)");
    auto member = prepare("insert into ZWAGROUPMEMBER (Z_PK, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME) values (?1, ?2, ?3, ?4)");
    auto media = prepare("insert into ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH, ZTITLE, ZFILESIZE, ZMETADATA) values (?1, ?2, ?3, ?4, ?5)");
    auto info = prepare("insert into ZWAMESSAGEINFO values (?1, ?2)");
    auto message = prepare(
        "insert into ZWAMESSAGE (Z_PK, ZSTANZAID, ZTEXT, ZISFROMME, ZMESSAGETYPE, ZMESSAGEDATE, ZCHATSESSION, ZFROMJID, "
        "ZPUSHNAME, ZGROUPMEMBER, ZMEDIAITEM, ZMESSAGEINFO) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    auto person = [](std::int64_t k) { return fmt::format("49151{:08}@s.whatsapp.net", k); };

    std::int64_t members = 0;
    for (std::int64_t c = 1; c <= chats; ++c) {
        // Every tenth chat is a group; the others are chats with the person of the same number.
        const bool group = c % 10 == 0;
        insert(session, c, group ? fmt::format("1203630000{:08}@g.us", c) : person(c),
               Text(fmt::format("Chat {}", c)), std::int64_t{group ? 1 : 0});
        if (group) {
            // Member keys run on across groups, five for each: chat 10 gets keys 1 to 5 for
            // persons 10 to 14, chat 20 gets keys 6 to 10. The group_member formula below relies
            // on this numbering.
            for (int k = 0; k < 5; ++k) insert(member, ++members, c, person(c + k), Text(fmt::format("Member {}", k)));
        }
    }
    std::int64_t items = 0, infos = 0;
    for (std::int64_t i = 1; i <= messages; ++i) {
        // Messages are one minute apart, in seconds since 2001; the first is sent at 570'000'060.
        const double sent_at = 570'000'000.0 + static_cast<double>(i) * 60.0;
        // Scatters consecutive messages over the chats and stays within 1 to chats. With 100
        // chats, message 1 goes to chat 20 and message 2 to chat 39.
        const std::int64_t chat = (i * 7919) % chats + 1;
        const bool group = chat % 10 == 0;
        const bool mine = i % 3 == 0;
        // The first matching test wins: message 350 is type 6 although 7 divides it too, and
        // message 679, divisible by 7 and 97, is type 1.
        const std::int64_t type = i % 50 == 0 ? 6 : i % 7 == 0 ? 1 : i % 97 == 0 ? 14 : 0;
        Int item, receipt, group_member;
        if (type == 1) {
            ++items;
            Text path;
            // Even-numbered media messages keep a null path. The folder after the person is the
            // message number modulo 16 in hexadecimal, so message 91 ends in b/91.jpg.
            if (i % 2) path = fmt::format("Media/{}/{:x}/{}.jpg", person(chat), i % 16, i);
            media.reset();
            // Binds the first four parameters only; the metadata follows separately because it has
            // to be stored as a blob. The title is empty unless 3 divides the message number.
            if (!media.bind_all(items, path, Text(i % 3 ? "" : "caption"), std::int64_t{10'000 + i})) {
                throw std::runtime_error("bind failed");
            }
            // Every fifth message number refers to the message just before it, so media message 35
            // carries GEN000000000034. The padding must match the stanza ids written below. Other
            // rows bind null here, so no metadata can carry over from the previous row.
            bind_blob(media, 5, i % 5 == 0 ? Text(pb::bytes(5, fmt::format("GEN{:012}", i - 1))) : Text());
            run(media);
            item = items;
        }
        // Every eleventh message gets a reaction from someone else and one from the owner, both at
        // the time of sending. In a group the first of them comes from person(chat), who is that
        // group's first member.
        if (i % 11 == 0) {
            ++infos;
            const auto blob = pb::bytes(7, reaction(person(chat), "\U0001F44D", sent_at) +
                                               owner_reaction("\u2764\uFE0F", sent_at));
            info.reset();
            if (!info.bind(1, infos)) throw std::runtime_error("bind failed");
            bind_blob(info, 2, blob);
            run(info);
            receipt = infos;
        }
        // Picks one of the group's five member keys. Message 1 in chat 20 gets (2 - 1) * 5 + 1 + 1
        // = 7, the second member there. The owner's messages and those in single chats keep null.
        if (group && !mine) group_member = (chat / 10 - 1) * 5 + 1 + i % 5;
        // For incoming group messages the sender JID is the group's own, as in the story, so the
        // person is found through group_member. Type 14 has no text, and the owner's messages have
        // neither a sender JID nor a push name.
        insert(message, i, fmt::format("GEN{:012}", i),
               type == 14 ? Text() : Text(fmt::format("Message number {} with some words in it", i)),
               std::int64_t{mine}, type, sent_at, chat,
               mine ? Text() : Text(group ? fmt::format("1203630000{:08}@g.us", chat) : person(chat)),
               mine ? Text() : Text(fmt::format("Push {}", chat)), group_member, item, receipt);
    }
    // The rows become permanent only here; an exception before this point leaves the tables empty.
    if (!db->exec("commit")) throw std::runtime_error("cannot commit");
}

}  // namespace tk_test
