/*
 * Checks what the library reads from a Messages database: message texts, senders, order,
 * reactions, edits, deletions, attachments, and the chat list that counts them. The tests build a
 * database row by row or generate a large one, open the library on it, read some chats, and
 * compare the result with literals or with a second way of reading the same rows. Rows are written
 * before the library is opened, and chat ids returned by the builder are what the reader is asked
 * for. Two helpers near the end add up the reader's messages per chat, so that the chat list can
 * be held against them.
 */
#include "library/messages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "common/hashing.hpp"
#include "common/sqlite.hpp"
#include "damaged_db.hpp"
#include "fixture_db.hpp"
#include "foundation/backup_files.hpp"
#include "library/chats.hpp"
#include "messages_env.hpp"
#include "scoped_env.hpp"
#include "decoders/typedstream.hpp"

namespace tk_core::library {
namespace {

namespace fs = std::filesystem;
using model::AttachmentState;
using model::MessageKind;
using tk_test::at;
using tk_test::Blob;
using tk_test::find;
using tk_test::t0;

// Gives text in the form the attributedBody column holds, so a test can store the same words there
// instead of in the text column. The reader has to decode it before any cleaning or comparison.
Blob body(std::string_view text) { return Blob{typedstream::encode_for_tests(text)}; }

// A message summary property list, written as XML text: parts edited, unsent and present, with
// versions of part 0.
Blob summary_blob(std::vector<std::int64_t> ep, std::vector<std::int64_t> rp, std::vector<std::int64_t> otr,
                  std::vector<std::pair<std::int64_t, std::string>> versions = {}) {
    // An empty vector still writes its key with an empty array, so ep, rp and otr are present in
    // every summary built here. A test for a summary that lacks one of these keys cannot use this
    // helper.
    auto array = [](const char* key, const std::vector<std::int64_t>& v) {
        std::string out = fmt::format("<key>{}</key><array>", key);
        for (auto i : v) out += fmt::format("<integer>{}</integer>", i);
        return out + "</array>";
    };
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
    xml += array("ep", ep) + array("rp", rp) + array("otr", otr);
    // The ec dictionary is written only when versions are given, and under key 0 alone, so it can
    // describe just the first part. Each version carries its time as Apple seconds and its text as
    // an encoded body in base64, the way a property list holds binary data.
    if (!versions.empty()) {
        xml += "<key>ec</key><dict><key>0</key><array>";
        for (const auto& [time, text] : versions)
            xml += fmt::format("<dict><key>d</key><integer>{}</integer><key>t</key><data>{}</data></dict>", time,
                               hashing::base64_encode(typedstream::encode_for_tests(text)));
        xml += "</array></dict>";
    }
    return Blob{xml + "</dict></plist>"};
}

// The fixture of the end-to-end reading: a 1:1 iMessage chat, a group and an SMS chat.
struct Fixture : tk_test::MessagesEnv {
    // Row ids as the database gave them. The chats are created in the order one, group, sms, so
    // their ids rise in that order; tests about a message in several chats rely on it, because the
    // copy in the lowest stored chat gets the files.
    std::int64_t bob, alice, carol, one, group, sms;

    // The base class has already made the folders and the empty database, so rows can be inserted
    // at once. Handles come before chats and chats before messages, because each step uses the ids
    // of the one before. Twenty message rows result, sixteen of which the reader returns. The
    // totals in later tests depend on these numbers, so a row added here changes them.
    Fixture() {
        bob = db.handle("+15550101");
        alice = db.handle("alice@example.com");
        carol = db.handle("+15550103", "SMS");
        one = db.chat("+15550101", {bob});
        group = db.chat("chat1", {bob, alice}, {{"style", 43}, {"display_name", "Family"}});
        sms = db.chat("+15550103", {carol}, {{"service_name", "SMS"}});
        const fs::path lib = db.file().parent_path();
        dir.write("lib/Attachments/ab/01/AT-1/photo.jpg", "jpeg");
        // This file really exists beside the lib folder. An attachment row that leads to it is
        // therefore reported missing because of where it lies, not because nothing is there.
        dir.write("outside.txt", "private");
        // The link itself sits inside Attachments while its target does not, so a check of the
        // path's spelling alone would accept it.
        fs::create_symlink(dir / "outside.txt", lib / "Attachments/ab/01/link.txt");

        auto msg = [&](std::int64_t chat, tk_test::Row row) { return db.message(chat, row); };
        // Dates here are whole seconds since the Apple epoch. The next row uses nanoseconds
        // instead, so both forms a date column can hold are read in one pass.
        msg(one, {{"guid", "A1"}, {"text", "Hello"}, {"handle_id", bob}, {"service", "iMessage"}, {"date", t0}});
        // The stored date is 700000060 seconds times 10^9 plus 5, which must come back as t0 + 60
        // with 5 nanoseconds. The text has blanks at both ends and an object placeholder, U+FFFC,
        // before the last one; all of that goes and "Hi there" is left.
        msg(one, {{"guid", "A2"}, {"text", " Hi there \xEF\xBF\xBC "}, {"is_from_me", 1}, {"service", "iMessage"},
                  {"date", (t0 + 60) * 1'000'000'000LL + 5}});
        msg(one, {{"guid", "A3"}, {"attributedBody", body("From the body")}, {"handle_id", bob}, {"date", t0 + 120}});
        // The text column is not null but holds only blanks. It must count as empty, so that the
        // reader goes on to the attributed body.
        msg(one, {{"guid", "A4"}, {"text", "  "}, {"attributedBody", body("Body wins")}, {"handle_id", bob}, {"date", t0 + 130}});
        // A tapback is a message row of its own that names its target by part and guid: p:0/A1 is
        // part 0 of A1. Its text "Liked "Hello"" must not turn up as a message.
        msg(one, {{"guid", "R1"}, {"associated_message_guid", "p:0/A1"}, {"associated_message_type", 2001},
                  {"is_from_me", 1}, {"text", "Liked \"Hello\""}, {"date", t0 + 140}});
        msg(one, {{"guid", "A5"}, {"text", "Reply"}, {"thread_originator_guid", "A1"}, {"is_from_me", 1}, {"date", t0 + 150}});
        // Two different times are stored on purpose: the version in the summary has t0 + 350 and
        // the row's date_edited has t0 + 400. The first must end up on the old version and the
        // second on the message, so a mix-up shows.
        msg(one, {{"guid", "A6"}, {"text", "new text"}, {"date", t0 + 300}, {"date_edited", t0 + 400},
                  {"message_summary_info", summary_blob({0}, {}, {0}, {{t0 + 350, "old text"}})}});
        // The only part, 0, is listed as unsent, and no text is left. The row must still be
        // returned, for its history, though it has neither text nor files.
        msg(one, {{"guid", "A7"}, {"date", t0 + 450}, {"date_edited", t0 + 500},
                  {"message_summary_info", summary_blob({}, {0}, {0})}});
        // Of the two parts 0 and 1 only part 1 is unsent, so the message is neither edited nor
        // unsent as a whole.
        msg(one, {{"guid", "A8"}, {"text", "two parts"}, {"date", t0 + 550}, {"date_edited", t0 + 560},
                  {"message_summary_info", summary_blob({}, {1}, {0, 1})}});
        // There is no text, so this message is kept for its attachments alone. The rows below are
        // checked by position in the attachment test, so their order matters.
        const auto with_files = msg(one, {{"guid", "F1"}, {"handle_id", bob}, {"date", t0 + 600}});
        db.attachment(with_files, {{"guid", "AT-1"}, {"filename", "~/Library/Messages/Attachments/ab/01/AT-1/photo.jpg"},
                                   {"transfer_name", "photo.jpg"}, {"mime_type", "image/jpeg"}, {"total_bytes", 4}});
        db.attachment(with_files, {{"filename", "~/Library/Messages/Attachments/cd/02/AT-2/gone.jpg"}, {"total_bytes", 9}});
        db.attachment(with_files, {{"filename", "~/Library/Messages/../outside.txt"}});
        db.attachment(with_files, {{"filename", (dir / "outside.txt").string()}});
        db.attachment(with_files, {{"filename", "~/Library/Messages/Attachments/ab/01/link.txt"}});
        // Names a file that exists, so only the hide_attachment flag can keep it out of the
        // result.
        db.attachment(with_files, {{"filename", "~/Library/Messages/Attachments/ab/01/AT-1/photo.jpg"}, {"hide_attachment", 1}});
        db.attachment(with_files, {{"transfer_name", "sticker.heic"}, {"is_sticker", 1}});
        // A message in Recently Deleted is no longer linked through chat_message_join. The builder
        // links every message it adds, so that link is removed by hand before the deleted link is
        // added; with both present the message would count as stored.
        const auto gone = msg(one, {{"guid", "D1"}, {"text", "deleted whole"}, {"handle_id", bob}, {"date", t0 + 700}});
        db.exec("delete from chat_message_join where message_id = " + std::to_string(gone));
        db.recently_deleted(one, gone, t0 + 900);
        // The message stays linked to its chat; only one part of it was deleted. The part's text
        // is stored encoded, like a body, and has to be decoded as well.
        const auto parted = msg(one, {{"guid", "D2"}, {"text", "kept part"}, {"date", t0 + 710}, {"date_recovered", t0 + 950}});
        db.insert("recoverable_message_part",
                  {{"message_id", parted}, {"part_index", 1}, {"delete_date", t0 + 1000}, {"part_text", body("gone part")}});
        msg(one, {{"guid", "X1"}, {"handle_id", bob}, {"date", t0 + 720}});  // nothing to show
        // No handle row has id 77, which gives the label "Unknown sender" and no handle. A date of
        // 0 stands for no date and is returned as the Apple epoch.
        msg(one, {{"guid", "Z0"}, {"text", "no date"}, {"handle_id", 77}, {"date", 0}});
        // This row and the next hold a value of the wrong kind, a number as guid and a blob as
        // text. Each is dropped without failing the read of the rows around it.
        msg(one, {{"guid", 42}, {"text", "guid not text"}, {"date", t0}});
        msg(one, {{"guid", "B1"}, {"text", Blob{"blob text"}}, {"date", t0}});
        msg(one, {{"guid", "L1"}, {"text", "https://example.com"}, {"date", t0 + 800},
                  {"balloon_bundle_id", "com.apple.messages.URLBalloonProvider"}});
        msg(group, {{"guid", "G1"}, {"text", "hello group"}, {"handle_id", alice}, {"date", t0 + 10}});
        msg(group, {{"guid", "E1"}, {"item_type", 2}, {"group_title", "Trip"}, {"handle_id", alice}, {"date", t0 + 20}});
        msg(sms, {{"guid", "S1"}, {"text", "sms text"}, {"handle_id", carol}, {"service", "SMS"}, {"date", t0 + 30}});
    }
};

TEST(MessagesRead, FixtureEndToEnd) {
    Fixture f;
    auto lib = f.open();
    const auto all = tk_test::read(lib, {f.one, f.group, f.sms});

    // Statement order: by date, then row id; reactions, empty and unreadable rows are not messages.
    std::vector<std::string> guids;
    // Of twenty rows, four are missing from the list: R1 is a tapback, X1 has nothing to show, and
    // the rows with guid 42 and B1 are unreadable. Rows of the three chats are mixed by date, not
    // grouped by chat.
    for (const auto& m : all) guids.push_back(m.guid);
    // (A2's date is stored in nanoseconds, so it sorts after every date stored in seconds.)
    EXPECT_EQ(guids, (std::vector<std::string>{"Z0", "A1", "G1", "E1", "S1", "A3", "A4", "A5", "A6", "A7", "A8",
                                               "F1", "D1", "D2", "L1", "A2"}));

    // The label is there for every message, while the handle is empty for one's own messages and
    // for senders that cannot be found. That is why the two are compared separately.
    struct Expect {
        const char* guid;
        const char* text;
        const char* sender;
        std::optional<std::string> handle;
        std::int64_t chat;
        model::UtcTime date;
    };
    const Expect table[] = {
        {"A1", "Hello", "+15550101", "+15550101", f.one, at(t0)},
        {"A2", "Hi there", "Me", std::nullopt, f.one, at(t0 + 60, 5)},
        {"A3", "From the body", "+15550101", "+15550101", f.one, at(t0 + 120)},
        {"A4", "Body wins", "+15550101", "+15550101", f.one, at(t0 + 130)},
        {"Z0", "no date", "Unknown sender", std::nullopt, f.one, model::UtcTime::apple_epoch()},
        {"G1", "hello group", "alice@example.com", "alice@example.com", f.group, at(t0 + 10)},
        {"E1", "alice@example.com named the conversation \"Trip\"", "alice@example.com", "alice@example.com", f.group,
         at(t0 + 20)},
        {"S1", "sms text", "+15550103", "+15550103", f.sms, at(t0 + 30)},
    };
    for (const auto& e : table) {
        const auto* m = find(all, e.guid);
        // Stops the test when a message is absent, since the lines below dereference the pointer.
        ASSERT_TRUE(m) << e.guid;
        EXPECT_EQ(m->text, e.text) << e.guid;
        EXPECT_EQ(m->sender_label, e.sender) << e.guid;
        EXPECT_EQ(m->sender_handle, e.handle) << e.guid;
        EXPECT_EQ(m->chat_id, e.chat) << e.guid;
        EXPECT_EQ(m->date, e.date) << e.guid;
        EXPECT_EQ(m->number, 0u);
        EXPECT_FALSE(m->call);
    }
    EXPECT_EQ(find(all, "S1")->service, "SMS");
    EXPECT_EQ(find(all, "E1")->kind, MessageKind::event);
    EXPECT_EQ(find(all, "A1")->kind, MessageKind::message);
    EXPECT_TRUE(find(all, "A2")->is_from_me);
    EXPECT_TRUE(find(all, "L1")->link_preview);
    EXPECT_FALSE(find(all, "A1")->link_preview);
    EXPECT_EQ(find(all, "A5")->reply_to, "A1");

    // The tapback stands on its target.
    const auto& liked = *find(all, "A1")->reactions;
    // Checked with ASSERT because the next line indexes the first element. The date expected there
    // is the tapback row's own, t0 + 140, not the date of A1.
    ASSERT_EQ(liked.size(), 1u);
    EXPECT_EQ(liked[0], (model::Reaction{"Liked", std::nullopt, "Me", at(t0 + 140), true}));
}

TEST(MessagesRead, EditsUnsendsAndDeletions) {
    Fixture f;
    auto lib = f.open();
    const auto all = tk_test::read(lib, {f.one});

    const auto* edited = find(all, "A6");
    ASSERT_TRUE(edited);
    // The edit time comes from the row's date_edited column, while the version's time below comes
    // from the summary, fifty seconds earlier.
    EXPECT_EQ(edited->history->edited_at, at(t0 + 400));
    ASSERT_EQ(edited->history->versions.size(), 1u);
    EXPECT_EQ(edited->history->versions[0], (model::EditVersion{std::nullopt, "old text", 0, at(t0 + 350)}));
    EXPECT_EQ(edited->part_count, 1u);

    // Fully unsent without a separate unsend time: the last change stands in, and is no edit.
    const auto* unsent = find(all, "A7");
    ASSERT_TRUE(unsent);
    EXPECT_EQ(unsent->text, "");
    EXPECT_EQ(unsent->history->unsent_at, at(t0 + 500));
    EXPECT_TRUE(unsent->history->unsent_time_is_last_change);
    EXPECT_FALSE(unsent->history->edited_at);

    // Since part 0 still stands, date_edited is reported only as the last change. Filling
    // edited_at or unsent_at from it would claim something about the whole message that the
    // summary does not say. The part count of 2 comes from the parts {0, 1} in the summary, unsent
    // ones included.
    const auto* partly = find(all, "A8");
    ASSERT_TRUE(partly);
    EXPECT_EQ(partly->history->unsent_parts, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(partly->history->last_change_at, at(t0 + 560));
    EXPECT_FALSE(partly->history->edited_at);
    EXPECT_FALSE(partly->history->unsent_at);
    EXPECT_EQ(partly->part_count, 2u);

    // The time is that of the deleted link, t0 + 900, not the message's date of t0 + 700.
    const auto* deleted = find(all, "D1");
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->history->in_recently_deleted);
    EXPECT_EQ(deleted->history->deleted_at, at(t0 + 900));

    const auto* parted = find(all, "D2");
    ASSERT_TRUE(parted);
    // A deleted part alone does not put the message in Recently Deleted. The deletion is listed
    // under deleted_parts with its own index and time.
    EXPECT_FALSE(parted->history->in_recently_deleted);
    EXPECT_EQ(parted->history->recovered_at, at(t0 + 950));
    EXPECT_EQ(parted->history->deleted_parts, (std::vector<model::DeletedPart>{{"gone part", 1, at(t0 + 1000)}}));
}

TEST(MessagesRead, AttachmentsStayInsideTheSourceFolder) {
    Fixture f;
    auto lib = f.open();
    const auto all = tk_test::read(lib, {f.one});
    const auto* m = find(all, "F1");
    ASSERT_TRUE(m);
    const fs::path lib_dir = f.db.file().parent_path();
    // The path is empty when the stored one is not accepted or none is stored, but it is kept when
    // an accepted path has no file, as for gone.jpg. That lets a user be told where the file
    // should have been. Rows without a transfer_name take their name from the last part of the
    // filename.
    struct Expect {
        const char* name;
        AttachmentState state;
        std::optional<std::string> path;
    };
    // A path out of the database's folder, directly, by "..", or through a link, does not count.
    const Expect table[] = {
        {"photo.jpg", AttachmentState::present, (lib_dir / "Attachments/ab/01/AT-1/photo.jpg").string()},
        {"gone.jpg", AttachmentState::missing, (lib_dir / "Attachments/cd/02/AT-2/gone.jpg").string()},
        {"outside.txt", AttachmentState::missing, std::nullopt},
        {"outside.txt", AttachmentState::missing, std::nullopt},
        {"link.txt", AttachmentState::missing, std::nullopt},
        {"sticker.heic", AttachmentState::missing, std::nullopt},
    };
    // Seven rows were inserted and six remain. The size must match before the loop, because both
    // lists are read by the same index.
    ASSERT_EQ(m->attachments.size(), std::size(table));  // the hidden one is left out
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& a = m->attachments[i];
        EXPECT_EQ(a.name, table[i].name) << i;
        EXPECT_EQ(a.state, table[i].state) << i;
        EXPECT_EQ(a.path, table[i].path) << i;
    }
    EXPECT_EQ(m->attachments[0].mime_type, "image/jpeg");
    EXPECT_EQ(m->attachments[0].size, 4u);
    EXPECT_EQ(m->attachments[1].size, 9u);
    EXPECT_TRUE(m->attachments[5].is_sticker);
    EXPECT_FALSE(m->attachments[0].is_sticker);

    // Without attachments every file is left out, with no path.
    auto off = f.open(false);
    auto read_off = tk_test::read(off, {f.one});
    for (const auto& a : find(read_off, "F1")->attachments) {
        EXPECT_EQ(a.state, AttachmentState::left_out);
        EXPECT_FALSE(a.path);
    }
}

// A stored path is judged by where it leads: through folders that exist or not, a file standing
// where a folder should, ".." over a missing folder.
TEST(MessagesRead, AttachmentPathsThroughMissingFolders) {
    // Uses a bare environment instead of the fixture, so that the message has exactly the
    // attachments of the table, in the same order.
    tk_test::MessagesEnv env;
    const auto chat = env.db.chat("x", {});
    env.dir.write("lib/Attachments/ab/01/AT-1/photo.jpg", "jpeg");
    const auto m = env.db.message(chat, {{"guid", "M"}, {"text", "files"}, {"date", t0}});
    const fs::path lib_dir = env.db.file().parent_path();
    // The case with none/.. would name the existing photo if ".." were simply cancelled against
    // the folder before it. The file system cannot go through a folder that does not exist, so the
    // answer is missing, whereas ab/.. goes through a real folder and is present. The first path
    // is repeated at the end, so that the answer is shown to be the same after the other lookups.
    const std::pair<const char*, AttachmentState> table[] = {
        {"Attachments/ab/01/AT-1/photo.jpg", AttachmentState::present},
        {"Attachments/ab/01/AT-1/other.jpg", AttachmentState::missing},
        {"Attachments/none/01/AT-9/x.jpg", AttachmentState::missing},
        {"Attachments/ab/01/AT-1/photo.jpg/inner.jpg", AttachmentState::missing},
        {"Attachments/none/../ab/01/AT-1/photo.jpg", AttachmentState::missing},
        {"Attachments/ab/../ab/01/AT-1/photo.jpg", AttachmentState::present},
        {"Attachments/ab/01/AT-1/photo.jpg", AttachmentState::present},
    };
    for (const auto& [stored, state] : table)
        env.db.attachment(m, {{"filename", fmt::format("~/Library/Messages/{}", stored)}});
    auto lib = env.open();
    const auto all = tk_test::read(lib, {chat});
    ASSERT_EQ(all.size(), 1u);
    const auto& a = all[0].attachments;
    ASSERT_EQ(a.size(), std::size(table));
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(table[i].first);
        EXPECT_EQ(a[i].state, table[i].second);
        // The path is given with the spelling that was stored, ".." included, whether or not the
        // file exists. Only the leading ~/Library/Messages is replaced, by the folder of the
        // database.
        EXPECT_EQ(a[i].path, (lib_dir / table[i].first).string());
    }
}

TEST(MessagesRead, AttachmentFoundByItsGuidFolder) {
    tk_test::MessagesEnv env;
    const auto chat = env.db.chat("x", {});
    // One folder holds a single file, another holds two, and G-TWO-X merely begins with the guid
    // G-TWO. Its b.png must not be picked for any of the four rows.
    env.dir.write("lib/Attachments/0a/00/G-ONE/only.png", "png");
    env.dir.write("lib/Attachments/0b/01/G-TWO/a.png", "a");
    env.dir.write("lib/Attachments/0b/01/G-TWO/wanted.png", "b");
    env.dir.write("lib/Attachments/0c/02/G-TWO-X/b.png", "b");
    const auto m = env.db.message(chat, {{"guid", "M"}, {"text", "files"}, {"date", t0}});
    // The stored path belongs to another home folder and ends in x.png, which is nowhere here. The
    // folder named by the guid has exactly one file, so only.png is taken although the name
    // differs.
    env.db.attachment(m, {{"guid", "G-ONE"}, {"filename", "/Users/old/Library/Messages/Attachments/0a/00/G-ONE/x.png"}});
    // This folder has two files, so the name decides: the transfer name equals wanted.png. The
    // next row asks for the same folder with a name that neither file has.
    env.db.attachment(m, {{"guid", "G-TWO"}, {"transfer_name", "wanted.png"}});
    env.db.attachment(m, {{"guid", "G-TWO"}, {"transfer_name", "neither.png"}});
    env.db.attachment(m, {{"guid", "G-NONE"}, {"transfer_name", "x.png"}});
    auto lib = env.open();
    const auto all = tk_test::read(lib, {chat});
    ASSERT_EQ(all.size(), 1u);
    const auto& a = all[0].attachments;
    ASSERT_EQ(a.size(), 4u);
    const fs::path files = env.db.file().parent_path() / "Attachments";
    EXPECT_EQ(a[0].path, (files / "0a/00/G-ONE/only.png").string());
    EXPECT_EQ(a[0].state, AttachmentState::present);
    EXPECT_EQ(a[1].path, (files / "0b/01/G-TWO/wanted.png").string());
    // Two files and no name that matches: nothing is chosen.
    EXPECT_EQ(a[2].state, AttachmentState::missing);
    EXPECT_FALSE(a[2].path);
    EXPECT_EQ(a[3].state, AttachmentState::missing);
}

TEST(MessagesRead, BackupAttachmentsByHashedName) {
    tk_test::TempDir dir;
    // Set by hand, since the ready-made environment puts its database at lib/chat.db while a
    // backup needs it under a hashed name. The folder object is declared first and is therefore
    // destroyed last, after everything that uses files in it.
    tk_test::ScopedEnv tmpdir("TMPDIR", tk_test::MessagesEnv::make(dir / "tmp"));
    const fs::path backup = dir / "backup";
    const auto sms = backup_file(backup, backup_names::sms_db);
    fs::create_directories(sms.parent_path());
    tk_test::MessagesDb db(sms);
    const auto chat = db.chat("+15550101", {});
    const auto m = db.message(chat, {{"guid", "M"}, {"date", t0}});
    db.attachment(m, {{"filename", "~/Library/SMS/Attachments/ab/01/IMG_1.jpeg"}});
    db.attachment(m, {{"filename", "/var/mobile/Library/SMS/Attachments/cd/02/IMG_2.jpeg"}});
    db.attachment(m, {{"filename", "~/Library/SMS/Attachments/ef/03/IMG_3.jpeg"}});
    // The name is hashed from the path without its leading "~/", although the row stores it with
    // one. Hashing the stored text as it stands would look for a different file.
    const auto present = backup_file(backup, sms_attachment_hash("Library/SMS/Attachments/ab/01/IMG_1.jpeg"));
    fs::create_directories(present.parent_path());
    std::ofstream(present) << "jpeg";
    // A link that leads out of the backup is no file of it.
    const auto linked_out = backup_file(backup, sms_attachment_hash("Library/SMS/Attachments/ef/03/IMG_3.jpeg"));
    fs::create_directories(linked_out.parent_path());
    std::ofstream(dir / "outside.jpeg") << "not the backup's";
    fs::create_symlink(dir / "outside.jpeg", linked_out);
    auto lib = Library::open_with(IphoneBackup{backup, std::nullopt}, {.attachments = true, .contacts = false});
    ASSERT_TRUE(lib) << lib.error().message();
    const auto all = tk_test::read(*lib, {chat});
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].attachments.size(), 3u);
    EXPECT_EQ(all[0].attachments[2].state, AttachmentState::missing);
    EXPECT_EQ(all[0].attachments[0].state, AttachmentState::present);
    EXPECT_EQ(all[0].attachments[0].path, present.string());
    EXPECT_EQ(all[0].attachments[0].name, "IMG_1.jpeg");
    // Nothing was written for the second row, yet its path is expected, as it is for a missing
    // file beside a plain database. The third row's file exists only through a link that leads
    // out, so it counts as missing too.
    EXPECT_EQ(all[0].attachments[1].state, AttachmentState::missing);
    EXPECT_EQ(all[0].attachments[1].path,
              backup_file(backup, sms_attachment_hash("/var/mobile/Library/SMS/Attachments/cd/02/IMG_2.jpeg")).string());
}

TEST(MessagesRead, TapbacksAddReplaceRemoveAndStack) {
    tk_test::MessagesEnv env;
    const auto bob = env.db.handle("+15550101");
    const auto chat = env.db.chat("+15550101", {bob});
    env.db.message(chat, {{"guid", "T"}, {"text", "target"}, {"date", t0}});
    env.db.message(chat, {{"guid", "U"}, {"text", "other"}, {"date", t0 + 1}});
    // Each call makes one tapback with its own guid and a date one second after the last, so the
    // calls below take effect in the order written. The counter is raised in the last entry of the
    // list, and a braced list is evaluated from left to right, so the guid still uses the old
    // number: r0 goes with t0 + 10, r1 with t0 + 11.
    auto tap = [&, n = 0](std::string target, int type, bool mine, tk_test::Row extra = {}) mutable {
        tk_test::Row row{{"guid", "r" + std::to_string(n)}, {"associated_message_guid", std::move(target)},
                         {"associated_message_type", type}, {"is_from_me", mine ? 1 : 0}, {"handle_id", bob},
                         {"date", t0 + 10 + n++}};
        for (auto& e : extra) row.push_back(std::move(e));
        env.db.message(chat, row);
    };
    // A removal is the added type plus 1000: 3001 takes back 2001. The target is written in three
    // ways, p:0/T, bp:T and plain T, and all must find the same message. Laughed names part 1
    // while Loved named no part, and still replaces it, so a sender has one tapback per message,
    // not one per part.
    tap("p:0/T", 2001, true);   // Liked by me ...
    tap("p:0/T", 3001, true);   // ... taken back
    tap("bp:T", 2000, false);   // Loved by Bob, replaced by ...
    tap("p:1/T", 2003, false);  // ... Laughed
    tap("T", 1000, true);       // two stickers stay
    tap("T", 2007, true);
    tap("T", 2006, true, {{"associated_message_emoji", "\xF0\x9F\x8E\x89"}});
    tap("p:0/missing", 2001, true);  // no target: dropped
    tap("U", 2004, false);
    tap("U", 3005, false);  // removes nothing: no Questioned there
    auto lib = env.open();
    const auto all = tk_test::read(lib, {chat});
    // Ten tapback rows were added and none of them is returned as a message. T is the earlier of
    // the two, so it is all[0] below.
    ASSERT_EQ(all.size(), 2u);
    std::vector<std::pair<std::string, std::string>> on_t, on_u;
    for (const auto& r : *all[0].reactions) on_t.emplace_back(r.kind, r.sender_label);
    for (const auto& r : *all[1].reactions) on_u.emplace_back(r.kind, r.sender_label);
    // Stickers stack; the later emoji replaces neither sticker but would replace a tapback.
    EXPECT_EQ(on_t, (std::vector<std::pair<std::string, std::string>>{
                        {"Laughed", "+15550101"}, {"Sticker", "Me"}, {"Sticker", "Me"}, {"Emoji", "Me"}}));
    EXPECT_EQ((*all[0].reactions)[3].emoji, "\xF0\x9F\x8E\x89");
    EXPECT_EQ(on_u, (std::vector<std::pair<std::string, std::string>>{{"Emphasized", "+15550101"}}));
}

// Texts from the text column and from the attributed body are cleaned alike: U+FFFC and U+FFFD
// removed, White_Space trimmed at both ends, other bytes kept; nothing left drops the message.
TEST(MessagesRead, TextsCleanedFromEitherColumn) {
    tk_test::MessagesEnv env;
    const auto chat = env.db.chat("x", {});
    // An empty second value means that the message is dropped. The literal for "ab" is split in
    // two because a hex escape takes every hex digit that follows, and b is one. The cases with
    // U+00A0 and U+2003 show that trimming covers Unicode spaces and not just ASCII ones.
    const std::pair<std::string, std::optional<std::string>> table[] = {
        {"plain", "plain"},
        {"  padded \n", "padded"},
        {"\xEF\xBF\xBC only", "only"},
        {"a\xEF\xBF\xBD" "b", "ab"},
        {" \xEF\xBF\xBC ", std::nullopt},
        {"\xC3\xA9t\xC3\xA9 \xE2\x80\x83", "\xC3\xA9t\xC3\xA9"},
        {"\xC2\xA0\xE2\x80\x83", std::nullopt},
    };
    std::int64_t n = 0;
    for (const auto& [stored, cleaned] : table) {
        // Every case is stored twice, first in the text column and then as a body, so case i has
        // the guids T2i and T2i+1. Case 3, for instance, is T6 and T7.
        env.db.message(chat, {{"guid", fmt::format("T{}", n)}, {"text", stored}, {"date", t0 + n}});
        ++n;
        env.db.message(chat, {{"guid", fmt::format("T{}", n)}, {"attributedBody", body(stored)}, {"date", t0 + n}});
        ++n;
    }
    auto lib = env.open();
    const auto all = tk_test::read(lib, {chat});
    for (std::size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE(table[i].first);
        for (const auto column : {0, 1}) {
            const auto guid = fmt::format("T{}", 2 * i + static_cast<std::size_t>(column));
            const auto* m = find(all, guid);
            // A message that was not found becomes an empty optional, so kept and dropped cases
            // are compared by the same line.
            EXPECT_EQ(m ? std::optional<std::string>(m->text) : std::nullopt, table[i].second) << column;
        }
    }
    auto chats = lib.read_chats();
    ASSERT_TRUE(chats) << chats.error().message();
    ASSERT_EQ(chats->size(), 1u);
    // Two of the seven cases are dropped in both columns, which leaves ten messages. The chat list
    // has to apply the same cleaning to arrive at that number.
    EXPECT_EQ((*chats)[0].message_count, static_cast<std::int64_t>(all.size()));
}

// A body stored cut short keeps its readable start, and its history says the text was cut.
TEST(MessagesRead, ABodyCutShortKeepsItsReadableStart) {
    tk_test::MessagesEnv env;
    const auto bob = env.db.handle("+15550101");
    const auto chat = env.db.chat("c", {bob});
    std::string cut = typedstream::encode_for_tests("This is parsing");
    // Only the one byte at offset 73 is replaced, by three others, and the text itself stays in
    // the blob. The offset belongs to the layout the test encoder writes for this text, so a
    // change to that encoder means finding it again. The length is passed so that exactly three
    // bytes are inserted.
    cut.replace(73, 1, std::string("\x81\x2c\x01", 3));
    env.db.message(chat, {{"guid", "CUT"}, {"attributedBody", Blob{cut}}, {"handle_id", bob}, {"date", t0}});
    // An intact body beside the cut one shows that the mark belongs to the single message and is
    // not set for the whole read.
    env.db.message(chat, {{"guid", "WHOLE"}, {"attributedBody", body("whole")}, {"handle_id", bob}, {"date", t0 + 1}});
    auto lib = env.open();
    const auto all = tk_test::read(lib, {chat});
    const auto* m = find(all, "CUT");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text, "This is parsing");
    EXPECT_TRUE(m->history->text_cut);
    ASSERT_NE(find(all, "WHOLE"), nullptr);
    EXPECT_FALSE(find(all, "WHOLE")->history->text_cut);
}

TEST(MessagesRead, ConversationEvents) {
    tk_test::MessagesEnv env;
    const auto bob = env.db.handle("+15550101");
    const auto chat = env.db.chat("g", {bob});
    // The handle is who acted and other is who was acted on. Id 0 means that nobody is named and
    // gives "Someone" or "someone"; 99 names a row that does not exist and gives "Unknown sender";
    // one's own event gives "You" whatever the handle is.
    struct Case {
        int item_type;
        int action;
        bool mine;
        std::int64_t handle;
        std::int64_t other;
        const char* text;
    };
    // Known pairs of type and action have a sentence of their own. An unknown action of type 3
    // falls back to a text with both numbers, 3.7, and an unknown type to one with the type alone,
    // so such events are still shown. The naming event has no title stored, which leaves empty
    // quotes.
    const Case cases[] = {
        {1, 0, false, bob, 99, "+15550101 added Unknown sender to the conversation"},
        {1, 1, true, 0, bob, "You removed +15550101 from the conversation"},
        {2, 0, false, 0, 0, "Someone named the conversation \"\""},
        {3, 0, false, 99, 0, "Unknown sender left the conversation"},
        {3, 1, false, bob, 0, "+15550101 changed the group photo"},
        {3, 7, false, bob, 0, "+15550101 changed a conversation setting (event 3.7)"},
        {6, 0, false, bob, 0, "Conversation event (type 6)"},
        {1, 0, false, bob, 0, "+15550101 added someone to the conversation"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The dates rise with the index, so the messages come back in the order of the cases and
        // can be compared by position.
        env.db.message(chat, {{"guid", "E" + std::to_string(i)}, {"item_type", c.item_type},
                              {"group_action_type", c.action}, {"is_from_me", c.mine ? 1 : 0},
                              {"handle_id", c.handle}, {"other_handle", c.other}, {"date", t0 + std::int64_t(i)}});
    }
    auto lib = env.open();
    const auto all = tk_test::read(lib, {chat});
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(all[i].text, cases[i].text) << i;
        EXPECT_EQ(all[i].kind, MessageKind::event) << i;
    }
}

// A 2015 database: no optional message columns and no message_date in chat_message_join, so the
// message's own date orders the rows.
TEST(MessagesRead, OlderSchemaWithoutOptionalColumns) {
    tk_test::MessagesEnv env(tk_test::messages_schema_old);
    const auto bob = env.db.handle("+15550101", nullptr);
    const auto chat = env.db.chat("+15550101", {bob});
    const auto m = env.db.message(chat, {{"guid", "O1"}, {"text", "old"}, {"handle_id", bob}, {"date", t0}});
    env.db.attachment(m, {{"filename", "~/Library/Messages/Attachments/none.jpg"}, {"total_bytes", 3}});
    // Inserted second but dated a minute earlier. If rows came back by row id, O1 would be first
    // and the checks below would not hold.
    env.db.message(chat, {{"guid", "O0"}, {"text", "older"}, {"handle_id", bob}, {"date", t0 - 60}});
    auto lib = env.open();
    const auto all = tk_test::read(lib, {chat});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].guid, "O0");
    EXPECT_EQ(all[1].text, "old");
    // Missing columns read as nothing recorded: the history is there but empty, and the read does
    // not fail for want of them.
    EXPECT_FALSE(all[1].history->edited_at);
    EXPECT_TRUE(all[1].history->versions.empty());
    ASSERT_EQ(all[1].attachments.size(), 1u);
    EXPECT_EQ(all[1].attachments[0].name, "none.jpg");
    EXPECT_EQ(all[1].attachments[0].state, AttachmentState::missing);

    auto chats = lib.read_chats();
    ASSERT_TRUE(chats) << chats.error().message();
    ASSERT_EQ(chats->size(), 1u);
    EXPECT_EQ((*chats)[0].message_count, 2);
    EXPECT_EQ((*chats)[0].attachment_count, 1);
    EXPECT_EQ((*chats)[0].first_date, at(t0 - 60));
    EXPECT_EQ((*chats)[0].last_date, at(t0));
}

// Rows come in statement order however they are stored: undated first, then by date, equal dates
// by row id, a message in two chats once per chat (the lower chat id first, and only that copy
// gets the files).
TEST(MessagesRead, StatementOrderWhateverTheStorageOrder) {
    tk_test::MessagesEnv env;
    const auto a = env.db.chat("a", {});
    const auto b = env.db.chat("b", {});
    env.db.message(a, {{"guid", "late"}, {"text", "3"}, {"date", t0 + 30}});
    const auto shared = env.db.message(b, {{"guid", "shared"}, {"text", "2"}, {"date", t0 + 20}});
    // The builder links a message to one chat, so the second link is inserted directly. It names
    // chat a, which has the lower id although its link is the newer one, so the order of the
    // copies cannot come from the order of the links.
    env.db.insert("chat_message_join", {{"chat_id", a}, {"message_id", shared}, {"message_date", t0 + 20}});
    env.db.attachment(shared, {{"filename", "x.jpg"}});
    env.db.message(a, {{"guid", "tie1"}, {"text", "1"}, {"date", t0 + 10}});
    env.db.message(b, {{"guid", "tie2"}, {"text", "1"}, {"date", t0 + 10}});
    env.db.message(a, {{"guid", "negative"}, {"text", "n"}, {"date", -5}});
    env.db.message(b, {{"guid", "null"}, {"text", "n"}, {"date", nullptr}});
    // A tapback on the message of two chats goes to its last copy.
    env.db.message(a, {{"guid", "tap"}, {"associated_message_guid", "p:0/shared"}, {"associated_message_type", 2000}, {"date", t0 + 40}});
    auto lib = env.open();

    // The chats are asked for as b, a on purpose: the order of the list must not affect the
    // result. The null date sorts before -5, tie1 comes before tie2 by row id, and the two copies
    // of shared stand in order of chat id.
    const auto all = tk_test::read(lib, {b, a});
    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (const auto& m : all) rows.emplace_back(m.guid, m.chat_id);
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"null", b}, {"negative", a}, {"tie1", a}, {"tie2", b}, {"shared", a}, {"shared", b}, {"late", a}}));
    // Index 4 is the copy in chat a and index 5 the one in chat b. The file goes to the first copy
    // and the tapback to the last, so neither is shown twice.
    EXPECT_EQ(all[4].attachments.size(), 1u);
    EXPECT_TRUE(all[5].attachments.empty());
    EXPECT_TRUE(all[4].reactions->empty());
    ASSERT_EQ(all[5].reactions->size(), 1u);
    EXPECT_EQ((*all[5].reactions)[0].kind, "Loved");
    EXPECT_EQ(all[0].date, model::UtcTime::apple_epoch());

    // Alone, chat b's copy is the first and gets the file.
    const auto only_b = tk_test::read(lib, {b});
    // Chat b alone has null, tie2 and shared, in that order. Which copy counts as first is
    // therefore decided among the chats being read, not among all chats of the database.
    ASSERT_EQ(only_b.size(), 3u);
    EXPECT_EQ(only_b[2].guid, "shared");
    EXPECT_EQ(only_b[2].attachments.size(), 1u);
}

// Reading some chats gives each of them what reading every chat gives it, whether its messages
// are looked up one by one (few among many) or read in one pass.
TEST(MessagesRead, SomeChatsReadAsInTheWholeRead) {
    tk_test::MessagesEnv env;
    const auto bob = env.db.handle("+15550101");
    const auto busy = env.db.chat("busy", {bob});
    const auto quiet = env.db.chat("quiet", {bob});
    const auto deleted = env.db.chat("deleted", {});
    // Five of the sixty messages, 5, 17, 29, 41 and 53, go to quiet and the rest to busy, so one
    // chat is small enough for single lookups and the other is most of the table. Multiplying by 7
    // modulo 50 scatters the dates and makes ties: messages 0 and 50 both get t0.
    for (int i = 0; i < 60; ++i) {
        const bool q = i % 12 == 5;
        const auto id = env.db.message(q ? quiet : busy, {{"guid", fmt::format("M{}", i)},
                                                          {"text", fmt::format("text {}", i)},
                                                          {"handle_id", bob},
                                                          {"date", t0 + (i * 7) % 50}});
        if (i % 12 == 5) env.db.attachment(id, {{"filename", fmt::format("f{}.jpg", i)}});
        // At 11, 23, 35, 47 and 59 a tapback goes to the quiet message six rows back, so row 11
        // reacts to M5. The same busy message is also linked as deleted in a third chat, which
        // gives that chat messages through deleted links alone.
        if (i % 12 == 11) {
            env.db.message(quiet, {{"guid", fmt::format("R{}", i)},
                                              {"associated_message_guid", fmt::format("p:0/M{}", i - 6)},
                                              {"associated_message_type", 2000},
                                              {"date", t0 + 60}});
            env.db.recently_deleted(deleted, id, t0 + 70);
        }
    }
    auto lib = env.open();
    const auto all = tk_test::read(lib, {busy, quiet, deleted});
    for (const auto chat : {quiet, deleted, busy}) {
        SCOPED_TRACE(chat);
        std::vector<model::Message> expected;
        for (const auto& m : all)
            if (m.chat_id == chat) expected.push_back(m);
        // Without this, a chat that yielded nothing either way would compare equal and prove
        // nothing.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(tk_test::read(lib, {chat}), expected);
    }
}

// Enough messages to be read on several threads give what reading chat by chat gives, and the
// chat list counts them alike.
TEST(MessagesRead, ManyMessagesReadOnSeveralThreadsAsChatByChat) {
    tk_test::MessagesEnv env;
    // The generated database lies beside the environment's own chat.db, which stays unused here;
    // the environment serves for its folders.
    const auto made = tk_test::generate_messages_db(env.db.file().parent_path() / "big.db", 120'000, 40);
    auto lib = Library::open_with(ChatDbFile{env.db.file().parent_path() / "big.db"}, {.attachments = true, .contacts = false});
    ASSERT_TRUE(lib) << lib.error().message();
    auto all = tk_test::read(*lib, made.chat_ids);
    // Keeps the test meaningful: should the generator or the reader yield far fewer messages, the
    // read might no longer be split over threads and the comparison would pass for the wrong
    // reason.
    ASSERT_GT(all.size(), 100'000u);
    // A tapback lies in another chat than its target, so reading one chat alone places none.
    for (auto& m : all) m.reactions.edit().clear();
    const auto chats = lib->read_chats();
    ASSERT_TRUE(chats) << chats.error().message();
    std::size_t counted = 0;
    for (const auto& c : *chats) {
        SCOPED_TRACE(c.id);
        std::vector<model::Message> expected;
        for (const auto& m : all)
            if (m.chat_id == c.id) expected.push_back(m);
        auto alone = tk_test::read(*lib, {c.id});
        for (auto& m : alone) m.reactions.edit().clear();
        // Compared inside EXPECT_TRUE, so that a mismatch does not print two lists of thousands of
        // messages.
        EXPECT_TRUE(alone == expected);
        EXPECT_EQ(c.message_count, static_cast<std::int64_t>(expected.size()));
        counted += expected.size();
    }
    // The loop only looks at chats that the list names. The sum shows that no message belongs to a
    // chat the list left out.
    EXPECT_EQ(counted, all.size());
}

// Shares of a read on several threads that keep few of their rows: the kept messages of a later
// share move down over the slots of earlier ones, messages kept only for their files get them
// once read beside the scan, and tapbacks enough to be placed on several threads find their
// targets.
TEST(MessagesRead, SharesThatKeepFewRowsJoinInOrder) {
    tk_test::MessagesEnv env;
    // The SQL below computes chat ids as i % 3 + 1, so the ids must really be 1, 2 and 3.
    for (int c = 1; c <= 3; ++c) ASSERT_EQ(env.db.chat(fmt::format("c{}", c), {}), c);
    constexpr int rows = 150'000;
    const auto numbers = fmt::format("with recursive n(i) as (select 1 union all select i + 1 from n where i < {}) ", rows);
    // Texts up to 30000 and from 110001 on; between them only every thousandth row, with a file.
    // Among the texts every twentieth row after the first is a tapback on the row before it.
    const auto with_text = [](int i) { return i <= 30'000 || i > 110'000; };
    // Selects the 80 rows 31000, 32000 and so on up to 110000. With 70000 text rows, 3499 of which
    // are tapbacks, 66581 messages should come back out of 150000 rows.
    const auto with_file = [&](int i) { return !with_text(i) && i % 1000 == 0; };
    const auto tapback = [&](int i) { return with_text(i) && i % 20 == 1 && i > 1; };
    // The conditions in this statement repeat the lambdas above and must be changed together with
    // them, since the loop below expects what the lambdas say. Dates are nanoseconds, one second
    // apart per row, so date order equals row id order.
    env.db.exec(numbers +
                "insert into message (ROWID, guid, text, service, date, associated_message_guid, associated_message_type) "
                "select i, 'G' || i, case when i <= 30000 or i > 110000 then 'T' || i end, 'iMessage', (700000000 + i) * 1000000000, "
                "case when (i <= 30000 or i > 110000) and i % 20 = 1 and i > 1 then 'p:0/G' || (i - 1) end, "
                "case when (i <= 30000 or i > 110000) and i % 20 = 1 and i > 1 then 2000 else 0 end from n");
    // Neighbouring rows fall in different chats, so a tapback is never in the chat of its target.
    // It can be placed only because all three chats are read together.
    env.db.exec(numbers + "insert into chat_message_join select i % 3 + 1, i, (700000000 + i) * 1000000000 from n");
    env.db.exec(numbers +
                "insert into attachment (ROWID, guid, filename, transfer_name, mime_type) "
                "select i, 'A' || i, 'f' || i || '.jpg', 'f' || i || '.jpg', 'image/jpeg' from n "
                "where i > 30000 and i <= 110000 and i % 1000 = 0");
    // Each attachment was given the row id of its message, so joining a row id to itself links the
    // right pair.
    env.db.exec("insert into message_attachment_join select ROWID, ROWID from attachment");
    auto lib = env.open();

    const auto all = tk_test::read(lib, {1, 2, 3});
    // Walks the result in step with the row numbers: every row that should be kept must be the
    // next message, which checks order and completeness at once.
    std::size_t next = 0;
    for (int i = 1; i <= rows; ++i) {
        if ((!with_text(i) && !with_file(i)) || tapback(i)) continue;
        ASSERT_LT(next, all.size()) << i;
        const auto& m = all[next++];
        ASSERT_EQ(m.guid, fmt::format("G{}", i));
        EXPECT_EQ(m.chat_id, i % 3 + 1);
        // The bound is needed because the lambda is also true for 150001, which is 1 modulo 20,
        // though there is no such row. Row 110000 is a special case: it is kept only for its file,
        // yet the tapback in row 110001 must still find it.
        if (i < rows && tapback(i + 1)) {
            ASSERT_EQ(m.reactions->size(), 1u) << i;
            EXPECT_EQ((*m.reactions)[0].kind, "Loved");
            EXPECT_EQ((*m.reactions)[0].date, at(t0 + i + 1));
        } else {
            EXPECT_TRUE(m.reactions->empty()) << i;
        }
        if (with_text(i)) {
            EXPECT_EQ(m.text, fmt::format("T{}", i));
            EXPECT_TRUE(m.attachments.empty()) << i;
        } else {
            EXPECT_EQ(m.text, "");
            ASSERT_EQ(m.attachments.size(), 1u) << i;
            EXPECT_EQ(m.attachments[0].name, fmt::format("f{}.jpg", i));
        }
    }
    // Catches extra messages after the last expected one, which the loop would not look at.
    EXPECT_EQ(next, all.size());
}

// The reader's messages added up per chat, as the chat list must give them.
ChatTallies tallies_of(const std::vector<model::Message>& messages) {
    // Looking up a chat id creates a zeroed tally the first time, so a chat without messages has
    // no entry at all. The comparison below relies on that when it compares sizes.
    ChatTallies out;
    for (const auto& m : messages) {
        auto& t = out[m.chat_id];
        ++t.message_count;
        t.attachment_count += static_cast<std::int64_t>(m.attachments.size());
        if (m.history->in_recently_deleted) ++t.deleted_count;
        // The reader returns the Apple epoch for a message without a date. Such a message is
        // counted above but must not set the first date, which would otherwise always be the epoch
        // in a chat that has one.
        if (m.date == model::UtcTime::apple_epoch()) continue;
        if (!t.first_date || m.date < *t.first_date) t.first_date = m.date;
        if (!t.last_date || *t.last_date < m.date) t.last_date = m.date;
    }
    return out;
}

// Equal sizes together with the lookup of every id show that both sides name the same chats. An
// ASSERT here leaves only this helper and not the test that called it, and it requires the
// function to return void.
void expect_chats_count(const std::vector<model::ChatSummary>& chats, const ChatTallies& expected) {
    EXPECT_EQ(chats.size(), expected.size());
    for (const auto& c : chats) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(expected.contains(c.id));
        const auto& t = expected.at(c.id);
        EXPECT_EQ(c.message_count, t.message_count);
        EXPECT_EQ(c.attachment_count, t.attachment_count);
        EXPECT_EQ(c.deleted_count, t.deleted_count);
        EXPECT_EQ(c.first_date, t.first_date);
        EXPECT_EQ(c.last_date, t.last_date);
    }
}

// The chat list counts exactly what the reader returns, without reading messages.
TEST(MessagesRead, ChatTalliesCountWhatTheReaderReturns) {
    Fixture f;
    // Shown in both chats because it has text, so it counts twice, but its file counts once, in
    // chat one, which has the lower id.
    const auto both = f.db.message(f.sms, {{"guid", "M2"}, {"attributedBody", body("in two chats")}, {"date", t0 + 40}});
    f.db.insert("chat_message_join", {{"chat_id", f.one}, {"message_id", both}, {"message_date", t0 + 40}});
    f.db.attachment(both, {{"filename", "x.jpg"}});
    // Only files: kept in its first chat, which alone gets them.
    const auto files_only = f.db.message(f.group, {{"guid", "M3"}, {"date", t0 + 41}});
    f.db.insert("chat_message_join", {{"chat_id", f.sms}, {"message_id", files_only}, {"message_date", t0 + 41}});
    f.db.attachment(files_only, {{"filename", "y.jpg"}});
    // Chat one has the lowest id of the three, yet this deleted link does not draw the file to it:
    // the counts below give the file to the group, where the message is still stored.
    f.db.recently_deleted(f.one, files_only, t0 + 42);
    f.db.message(f.sms, {{"guid", "M4"}, {"text", " \xEF\xBF\xBC "}, {"date", t0 + 43}});  // nothing left: dropped
    auto lib = f.open();

    // The expected numbers come from a real read of the same library, so the test follows the
    // reader if its rules for keeping a message change. The literal counts at the end guard
    // against both sides being wrong alike.
    const ChatTallies expected = tallies_of(tk_test::read(lib, {f.one, f.group, f.sms}));
    auto chats = lib.read_chats();
    ASSERT_TRUE(chats) << chats.error().message();
    ASSERT_EQ(chats->size(), 3u);
    expect_chats_count(*chats, expected);
    EXPECT_EQ(expected.at(f.sms).message_count, 2);  // S1 and M2; M3's second copy and M4 show nothing
    EXPECT_EQ(expected.at(f.group).attachment_count, 1);
    EXPECT_EQ(expected.at(f.one).attachment_count, 7);  // F1's six shown files and M2's
}

// The chat list splits the message table into ranges of row ids: row ids at both ends of the
// integers, around zero and with no link at all are counted as the reader reads them.
TEST(MessagesRead, ChatTalliesOfRowIdsAtBothEndsOfTheIntegers) {
    tk_test::MessagesEnv env;
    const auto a = env.db.chat("a", {});
    const auto b = env.db.chat("b", {});
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    // Each case gives a row id, the chats that link it and its other columns. The ids include both
    // extremes, where a range that steps one past its end would overflow, and the values on either
    // side of zero.
    struct Case {
        std::int64_t rowid;
        std::vector<std::int64_t> chats;
        tk_test::Row columns;
    };
    const Case cases[] = {
        {lowest, {a}, {{"text", "first"}, {"date", t0 + 5}}},
        {lowest + 1, {}, {{"text", "linked nowhere"}, {"date", t0 - 100}}},
        {-3, {a, b}, {{"text", "both"}, {"date", t0 + 1}}},
        {-2, {b}, {{"date", t0 + 2}}},  // kept for its file only
        {-1, {a}, {{"text", "tapback"}, {"associated_message_guid", "p:0/M-3"}, {"associated_message_type", 2000}, {"date", t0 + 3}}},
        {0, {}, {{"text", "no link can name it"}, {"date", t0 + 4}}},
        {1, {b}, {{"text", "undated"}, {"date", 0}}},
        {highest - 1, {a}, {{"text", "gone"}, {"date", t0 + 6}}},
        {highest, {b}, {{"text", "last"}, {"date", t0 + 7}}},
    };
    for (const auto& c : cases) {
        auto row = c.columns;
        // Rows go in through plain inserts because the row id has to be chosen here. The guid is
        // made from it, so the tapback in row -1 can name its target as M-3.
        row.emplace_back("ROWID", c.rowid);
        row.emplace_back("guid", fmt::format("M{}", c.rowid));
        env.db.insert("message", row);
        for (const auto chat : c.chats) env.db.insert("chat_message_join", {{"chat_id", chat}, {"message_id", c.rowid}});
    }
    env.db.attachment(-2, {{"filename", "x.jpg"}});
    // The message is stored in chat a and deleted in chat b, so it yields two copies, one of them
    // marked as recently deleted.
    env.db.recently_deleted(b, highest - 1, t0 + 8);
    auto lib = env.open();
    const auto all = tk_test::read(lib, {a, b});
    // The copies are one for the lowest id, two for -3, one for -2, one for 1, two for the highest
    // but one and one for the highest. The tapback and the two rows without links add none.
    ASSERT_EQ(all.size(), 8u);
    auto chats = lib.read_chats();
    ASSERT_TRUE(chats) << chats.error().message();
    expect_chats_count(*chats, tallies_of(all));
}

// Rows that no chat links may lie where the message table is damaged: the reader never reads
// them, and the chat list counts what it reads rather than failing.
TEST(MessagesRead, ChatTalliesBesideADamagedPartNoChatLinks) {
    tk_test::TempDir dir;
    tk_test::ScopedEnv tmpdir("TMPDIR", dir.path().string());
    const auto file = dir / "chat.db";
    const auto made = tk_test::generate_messages_db(file, 3'000, 3);
    std::int64_t page_size = 0, last_leaf = 0;
    {
        // The connection lives in its own block, so it is closed before the file's bytes are
        // changed directly.
        auto db = sqlite::Connection::open(file, {.mode = sqlite::Mode::read_write});
        ASSERT_TRUE(db);
        // Long texts after the linked rows, so that the table's last pages hold only them.
        ASSERT_TRUE(db->exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) "
                             "insert into message (ROWID, guid, text, date) select 10000 + i, 'U' || i, printf('%.500c', 'u'), 0 from n"));
        // dbstat lists the pages of a table, and the greatest path among the leaves is the last
        // one in key order. That page holds the highest row ids, which are the unlinked rows just
        // added.
        auto st = db->prepare("select (select page_size from pragma_page_size()), pageno from dbstat "
                              "where name = 'message' and pagetype = 'leaf' order by path desc limit 1");
        ASSERT_TRUE(st && st->step() == sqlite::Step::row);
        page_size = st->integer(0).value_or(0);
        last_leaf = st->integer(1).value_or(0);
    }
    // Page 1 starts with the database header, and 0 is what a missing value turns into. Either
    // would make the write below hit the wrong place.
    ASSERT_GT(last_leaf, 1);
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite numbers pages from 1, so page n starts at (n - 1) times the page size: page 5 of
        // 4096 bytes starts at 16384. The first byte of a B-tree page gives its kind and 0 is not
        // a valid one, so SQLite reports an error as soon as it reads this page. Opening for both
        // input and output keeps the rest of the file.
        out.seekp((last_leaf - 1) * page_size);
        out.put('\0');
    }
    auto lib = Library::open_with(ChatDbFile{file}, {.attachments = true, .contacts = false});
    ASSERT_TRUE(lib) << lib.error().message();
    const auto all = tk_test::read(*lib, made.chat_ids);
    ASSERT_GT(all.size(), 2'000u);
    auto chats = lib->read_chats();
    ASSERT_TRUE(chats) << chats.error().message();
    expect_chats_count(*chats, tallies_of(all));
}

TEST(MessagesRead, MessageInStoredAndDeletedLinksIsReturnedOnce) {
    tk_test::MessagesEnv env;
    const auto chat = env.db.chat("x", {});
    const auto m = env.db.message(chat, {{"guid", "M"}, {"text", "both"}, {"date", t0}});
    env.db.recently_deleted(chat, m, t0 + 5);
    auto lib = env.open();
    const auto all = tk_test::read(lib, {chat});
    ASSERT_EQ(all.size(), 1u);
    // The stored link wins over the deleted one in the same chat, so the message is not marked as
    // deleted.
    EXPECT_FALSE(all[0].history->in_recently_deleted);
}

TEST(MessagesRead, StatementsThatCannotBePreparedFail) {
    struct Case {
        const char* sql;
        const char* error;
    };
    // Each case has one more table than the last, so the read stops at the next one it needs.
    // Opening succeeds in both; the missing table shows only once messages are read.
    const Case cases[] = {
        {"create table message (ROWID integer primary key, guid, date)", "Database error: no such table: handle"},
        {"create table message (ROWID integer primary key, guid, date); create table handle (ROWID integer primary key, id, service)",
         "Database error: no such table: chat_message_join"},
    };
    for (const auto& c : cases) {
        tk_test::TempDir dir;
        tk_test::ScopedEnv tmpdir("TMPDIR", dir.path().string());
        tk_test::make_sqlite(dir / "chat.db", c.sql);
        auto lib = Library::open_with(ChatDbFile{dir / "chat.db"}, {.attachments = true, .contacts = false});
        ASSERT_TRUE(lib) << lib.error().message();
        // The chat need not exist. The list only has to be non-empty, since an empty one returns
        // before any statement is prepared.
        std::vector<std::int64_t> chats{1};
        auto read = lib->read_messages(chats);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), c.error);
        // An empty list reads nothing, so nothing fails.
        EXPECT_TRUE(lib->read_messages({}));
    }
}

// A message table that breaks part way through the read fails the read and the chat list, rather
// than giving the rows before the break as every row. The reads are made again and again in one
// process, as the app does when the user retries: a failed chat list once freed its error twice,
// which only a later allocation showed.
TEST(MessagesRead, AMessageTableThatBreaksWhileReadFails) {
    tk_test::TempDir dir;
    tk_test::ScopedEnv tmpdir("TMPDIR", dir.path().string());
    const auto file = dir / "chat.db";
    const auto made = tk_test::generate_messages_db(file, 3'000, 3);
    tk_test::break_table_midway(file, "message");
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto lib = Library::open_with(ChatDbFile{file}, {.attachments = true, .contacts = false});
        ASSERT_TRUE(lib) << lib.error().message();
        auto read = lib->read_messages(made.chat_ids);
        // A partial list of messages would convert to true here, and its size is printed to show
        // how far the read got.
        ASSERT_FALSE(read) << read->size() << " messages read";
        EXPECT_TRUE(read.error().message().starts_with("Database error: ")) << read.error().message();
        for (int again = 0; again < 2; ++again) {
            auto chats = lib->read_chats();
            ASSERT_FALSE(chats) << chats->size() << " chats read";
            EXPECT_TRUE(chats.error().message().starts_with("Database error: ")) << chats.error().message();
        }
    }
}

TEST(MessagesRead, TotalAndIds) {
    Fixture f;
    f.db.insert("message", {{"text", "no guid"}});
    auto lib = f.open();
    // Every row of the table counts, tapbacks and dropped rows included: twenty from the fixture
    // and the one just added.
    EXPECT_EQ(lib.total_messages(), 21u);
    const auto ids = lib.all_ids().value();
    EXPECT_TRUE(ids.contains("R1"));
    EXPECT_TRUE(ids.contains("X1"));
    EXPECT_FALSE(ids.contains("42"));  // not text
    // Two of the 21 rows give no id, the one without a guid and the one whose guid is a number.
    // Tapbacks and rows with nothing to show keep theirs, as R1 and X1 above.
    EXPECT_EQ(ids.size(), 19u);
    // With the table gone, both calls must answer with nothing instead of an error, unlike the
    // reading of messages, which fails when a table it needs is missing.
    ASSERT_TRUE(lib.conn().exec("drop table message"));
    EXPECT_EQ(lib.total_messages(), 0u);
    EXPECT_TRUE(lib.all_ids().value().empty());
}

}  // namespace
}  // namespace tk_core::library
