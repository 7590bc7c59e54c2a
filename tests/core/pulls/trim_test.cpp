/*
 * Checks how a pulled folder is cut down to the data types a user keeps. keep_set reads the kept
 * databases and returns the file names they need; trim_to deletes the other files and reports the
 * bytes kept and removed. Tests of these build a Pulled, a small folder with real SQLite
 * databases, placeholder media and unrelated files, then compare its file list before and after.
 * When a database cannot be opened as one, only its own name is kept, but when it fails part way
 * through reading, the whole trim is called off.
 */
#include "pulls/trim.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "damaged_db.hpp"
#include "fixture_db.hpp"
#include "foundation/backup_files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace names = tk_core::library::backup_names;
using tk_core::backup::keep_set;
using tk_core::backup::KeepTypes;
using tk_core::backup::trim_to;
using tk_core::backup::Trimmed;

// Names of media files, hashed independently (Python's hashlib).
const std::string sms_attachment_1 =
    "bad1dc90921f1bd9cf62377c6c93082c9abca214";  // ~/Library/SMS/Attachments/ab/cd/IMG_1.jpg
const std::string sms_attachment_2 =
    "a848b722f1591794e6e1e59549e58d97cade002e";  // /var/mobile/Library/SMS/Attachments/x.heic
// Expected from the voicemail row with ROWID 7, as the transcript name below is; neither name is
// stored in the database itself.
const std::string voicemail_amr = "b017c88626a0cc647cd395e3e33a9c3c30a4a5f8";
const std::string voicemail_transcript = "728d2baf25e98d32dd4e8ade909a6955c96e149a";
// Both WhatsApp names are expected from the single path 'Media/x/a.jpg'. Only the second is
// written to disk by Pulled, so keep_set has to offer both candidates without checking which one
// exists.
const std::string whatsapp_media_message = "53fb04ab7c08382cb5a0cc14127b5caecef79653";
const std::string whatsapp_media_plain = "7903049532c98b45916047045e097c057b6a444e";

// The flags are positional: messages, WhatsApp, calls, voicemail, contacts. The case table in
// KeepSetForEachType shows which position turns on which databases.
constexpr KeepTypes none{false, false, false, false, false};
constexpr KeepTypes all{true, true, true, true, true};

// Files sit in a sub-folder named by their first two characters, so "bad1dc90..." becomes
// "ba/bad1dc90...".
std::string in_folder(std::string_view name) {
    return std::string(name.substr(0, 2)) + "/" + std::string(name);
}

// A pulled folder with each kept type's databases, their media, and files of no kept type.
struct Pulled {
    tk_test::TempDir dir;
    fs::path folder = dir / "pull";

    Pulled() {
        fs::create_directories(folder);
        // Two rows hold usable paths, one starting with ~ and one with /var/mobile. The NULL, the
        // blob and the number must add no name to the keep set and must not make it fail.
        database(in_folder(names::sms_db),
                 "CREATE TABLE attachment (filename);"
                 "INSERT INTO attachment VALUES ('~/Library/SMS/Attachments/ab/cd/IMG_1.jpg'),"
                 " ('/var/mobile/Library/SMS/Attachments/x.heic'), (NULL), (X'00'), (42);");
        // The ROWID is set explicitly because the names of the recording and the transcript depend
        // on it; column x is filler.
        database(in_folder(names::voicemail_db),
                 "CREATE TABLE voicemail (x);"
                 "INSERT INTO voicemail (ROWID, x) VALUES (7, 1);");
        database(in_folder(names::whatsapp_chat_storage),
                 "CREATE TABLE ZWAMEDIAITEM (ZMEDIALOCALPATH);"
                 "INSERT INTO ZWAMEDIAITEM VALUES ('Media/x/a.jpg'), (NULL);");
        for (std::string_view name : {names::address_book, names::call_history, names::whatsapp_contacts,
                                      names::whatsapp_lid, names::whatsapp_call_history})
            write(in_folder(name), "db");
        // The voicemail transcript and the other WhatsApp name are left out on purpose, so a keep
        // set may name files that the folder lacks.
        for (const std::string& media :
             {sms_attachment_1, sms_attachment_2, voicemail_amr, whatsapp_media_plain})
            write(in_folder(media), "media");
        // Neither this file nor the next is named by any database, so they go whichever types are
        // kept. Their folders hold nothing else and can disappear with them.
        write("00/00aa00aa00aa00aa00aa00aa00aa00aa00aa00aa", "photo 1");
        write("ff/ffaa00aa00aa00aa00aa00aa00aa00aa00aa00aa", "photo 22");
        // Each of these files contains its own name. The three plists and databases here are
        // removed by a trim, while the three JSON records survive even when no type is kept.
        for (const char* top :
             {"Info.plist", "Manifest.plist", "Manifest.db", "pull.json", "device.json", "decrypted.json"})
            write(top, top);
        // The address book again under Snapshot, and a file of no kept type.
        write("Snapshot/" + in_folder(names::address_book), "newer db");
        write("Snapshot/12/1234567890123456789012345678901234567890", "app data");
    }
    void database(const std::string& relative, std::string_view sql) const {
        fs::create_directories((folder / relative).parent_path());
        tk_test::make_sqlite(folder / relative, sql);
    }
    void write(const std::string& relative, const std::string& content) const {
        fs::create_directories((folder / relative).parent_path());
        dir.write("pull/" + relative, content);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        // The iterator does not descend into linked directories. is_directory follows links, so
        // the is_symlink test is what lets a link to a directory be listed as an entry.
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
             ++it)
            if (!it->is_directory() || it->is_symlink())
                out.push_back(fs::relative(it->path(), folder).generic_string());
        std::ranges::sort(out);
        return out;
    }
};

// An unordered_set has no fixed order, so both sides of a comparison are sorted first.
std::vector<std::string> sorted_set(std::unordered_set<std::string> set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::ranges::sort(out);
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
}

TEST(Trim, KeepSetForEachType) {
    // One folder serves all the cases, because keep_set is only asked for names here and nothing
    // is trimmed.
    Pulled p;
    struct Case {
        const char* name;
        KeepTypes keep;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"nothing", none, {}},
        {"messages",
         {true, false, false, false, false},
         {std::string(names::sms_db), sms_attachment_1, sms_attachment_2}},
        {"contacts", {false, false, false, false, true}, {std::string(names::address_book)}},
        {"calls", {false, false, true, false, false}, {std::string(names::call_history)}},
        {"voicemail",
         {false, false, false, true, false},
         {std::string(names::voicemail_db), voicemail_amr, voicemail_transcript}},
        {"whatsapp",
         {false, true, false, false, false},
         {std::string(names::whatsapp_chat_storage), std::string(names::whatsapp_contacts),
          std::string(names::whatsapp_lid), std::string(names::whatsapp_call_history), whatsapp_media_message,
          whatsapp_media_plain}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // value() throws if keep_set gave no result, so a refused answer cannot pass for an empty
        // set in the "nothing" case.
        EXPECT_EQ(sorted_set(keep_set(p.folder, c.keep).value()), sorted(c.names));
    }
}

TEST(Trim, AMessagesDatabaseThatCannotBeReadKeepsOnlyItself) {
    const KeepTypes messages{true, false, false, false, false};
    struct Case {
        const char* name;
        std::function<void(const Pulled&)> spoil;
    };
    // Each case spoils the messages database differently. In the two link cases a good database is
    // still reachable through the link, yet its attachments are not expected: a link counts as
    // unreadable, whether it is the file or the folder above it.
    const Case cases[] = {
        {"missing", [](const Pulled& p) { fs::remove(p.folder / in_folder(names::sms_db)); }},
        {"not a database",
         [](const Pulled& p) { p.write(in_folder(names::sms_db), "not sqlite at all, not at all"); }},
        {"a link to a database",
         [](const Pulled& p) {
             fs::rename(p.folder / in_folder(names::sms_db), p.dir / "elsewhere.db");
             fs::create_symlink(p.dir / "elsewhere.db", p.folder / in_folder(names::sms_db));
         }},
        {"in a linked folder",
         [](const Pulled& p) {
             // The folder 3d is the one that in_folder gives for the messages database, so the
             // file itself stays an ordinary file and only its parent becomes a link.
             fs::rename(p.folder / "3d", p.dir / "3d");
             fs::create_directory_symlink(p.dir / "3d", p.folder / "3d");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pulled p;
        c.spoil(p);
        EXPECT_EQ(sorted_set(keep_set(p.folder, messages).value()),
                  std::vector<std::string>{std::string(names::sms_db)});
    }
}

// Media a kept database names past a damaged page are unknown, so nothing at all is removed.
TEST(Trim, AKeptDatabaseThatBreaksPartWayRemovesNothing) {
    Pulled p;
    // There is no CREATE TABLE here, because the statement adds to the table that the constructor
    // made. The recursion yields 1 to 500, giving enough rows for the table to be broken in the
    // middle rather than at its start.
    p.database(in_folder(names::sms_db),
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
               " INSERT INTO attachment SELECT '~/Library/SMS/Attachments/' || i || '.jpg' FROM n;");
    tk_test::break_table_midway(p.folder / in_folder(names::sms_db), "attachment");
    const KeepTypes messages{true, false, false, false, false};
    // No result at all, unlike the unreadable cases above, which give a set holding the database's
    // own name. Rows before the damage may have been read, but a partial list would let trim_to
    // delete media that is still referenced.
    EXPECT_FALSE(keep_set(p.folder, messages));
    const auto before = p.files();
    EXPECT_EQ(trim_to(p.folder, messages), Trimmed{});
    EXPECT_EQ(p.files(), before);
}

// The bytes of every file but the three records.
std::uint64_t trimmable_bytes(const Pulled& p) {
    std::uint64_t total = 0;
    for (const auto& name : p.files())
        if (name != "pull.json" && name != "device.json" && name != "decrypted.json")
            total += fs::file_size(p.folder / name);
    return total;
}

TEST(Trim, KeepsTheKeptTypesAndCountsBytes) {
    Pulled p;
    const KeepTypes messages_and_contacts{true, false, false, false, true};
    // Read from disk because the size of a SQLite file depends on its page layout; the other sizes
    // are short literals.
    const auto sms_size = fs::file_size(p.folder / in_folder(names::sms_db));
    // Measured before trim_to, because the removed files cannot be counted afterwards.
    const std::uint64_t before = trimmable_bytes(p);
    Trimmed trimmed = trim_to(p.folder, messages_and_contacts);
    EXPECT_EQ(p.files(),
              sorted({in_folder(names::sms_db), in_folder(names::address_book), in_folder(sms_attachment_1),
                      in_folder(sms_attachment_2), "Snapshot/" + in_folder(names::address_book),
                      "decrypted.json", "device.json", "pull.json"}));
    // The address book is kept in both places and counted twice.
    EXPECT_EQ(trimmed.kept, sms_size + 2 + 5 + 5 + 8);
    EXPECT_EQ(trimmed.removed, before - trimmed.kept);
    // A sub-folder emptied by the trim goes too, both at the top level and under Snapshot.
    EXPECT_FALSE(fs::exists(p.folder / "00"));
    EXPECT_FALSE(fs::exists(p.folder / "Snapshot/12"));

    // Again: nothing more goes, the same is kept.
    EXPECT_EQ(trim_to(p.folder, messages_and_contacts), (Trimmed{trimmed.kept, 0}));
}

TEST(Trim, EveryTypeOffLeavesTheRecordsOnly) {
    Pulled p;
    EXPECT_EQ(trim_to(p.folder, none), (Trimmed{0, trimmable_bytes(p)}));
    EXPECT_EQ(p.files(), sorted({"decrypted.json", "device.json", "pull.json"}));
    // Both files under Snapshot have gone, even the address book copy, so the folder itself is
    // removed.
    EXPECT_FALSE(fs::exists(p.folder / "Snapshot"));
}

TEST(Trim, NestedFoldersAndLinksAreNotFollowed) {
    Pulled p;
    tk_test::TempDir outside;
    outside.write("victim", "keep me");
    outside.write("dir/00aa00aa00aa00aa00aa00aa00aa00aa00aa00aa", "keep me too");
    // A folder two levels down does not fit the layout of pulled files, so its contents are left
    // alone.
    p.write("aa/nested/deep", "stays");
    fs::create_symlink(outside / "victim", p.folder / "link-file");
    // The link looks like an ordinary two-character sub-folder and its target holds a hash-like
    // name, so following it would delete a file outside the pull.
    fs::create_directory_symlink(outside / "dir", p.folder / "bb");
    fs::create_symlink(outside / "victim", p.folder / "ff" / "link-in-subfolder");
    // Even with every type kept the links are removed, because no database names them; the targets
    // outside must survive.
    trim_to(p.folder, all);
    EXPECT_EQ(tk_test::read_text(outside / "victim"), "keep me");
    EXPECT_EQ(tk_test::read_text(outside / "dir/00aa00aa00aa00aa00aa00aa00aa00aa00aa00aa"), "keep me too");
    // symlink_status asks about the link itself, so a link that was left behind would be seen even
    // if its target had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.folder / "link-file")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.folder / "bb")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.folder / "ff" / "link-in-subfolder")));
    // A sub-folder holding a folder stays, and so does what is in that folder.
    EXPECT_EQ(tk_test::read_text(p.folder / "aa/nested/deep"), "stays");
}

TEST(Trim, AMissingFolderTrimsNothing) {
    tk_test::TempDir dir;
    EXPECT_EQ(trim_to(dir / "absent", all), Trimmed{});
}

}  // namespace
