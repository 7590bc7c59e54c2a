/*
 * Exercises the Vault, which turns pulled folders into shared, hash-named objects plus one JSON
 * record per pull. save_pull stores the files and then takes them out of the folder, materialize
 * rebuilds a folder from a record, and delete_pull frees the objects that no remaining record may
 * name. Each test gets a fresh Vault from the Store fixture, inside its own temporary folder. Most
 * tests save, look at the record or the object files, and then rebuild and compare bytes; others
 * make storage, reading or the whole process fail at a chosen point and check that no data is
 * lost.
 */
#include "pulls/vault.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/deflate.hpp"
#include "common/display.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "demo_set.hpp"
#include "encrypted_backup.hpp"
#include "foundation/snapshot_files.hpp"
#include "platform/platform.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace vault = tk_core::vault;
namespace backup = tk_core::backup;
using tk_core::time::UtcTime;

// Makes missing parent folders and replaces an existing file, which the damage tests use to
// overwrite a stored object.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Dereferences the result unchecked, so the file must exist, be readable and stay within the 4 GiB
// cap.
std::string read(const fs::path& p) { return *tk_core::files::read_file(p, std::uint64_t{1} << 32); }

// A database-looking file of the given size whose bytes depend on the seed.
std::string database(std::size_t size, char seed) {
    std::string s(size, seed);
    // The length is given because the 16-byte header ends in a zero byte, at which a view made
    // from the plain literal would stop. For sizes under 16 only the part that fits is copied.
    std::string_view header("SQLite format 3\0", 16);
    s.replace(0, std::min(size, header.size()), header.substr(0, std::min(size, header.size())));
    // Puts a changing byte at every 997th position. Since 997 does not divide 65536, the marks
    // fall at different offsets in successive blocks, which keeps the blocks of one file from
    // being identical.
    for (std::size_t i = 16; i < size; i += 997) s[i] = static_cast<char>(i * 31 + seed);
    return s;
}

backup::PullInfo info_at(std::int64_t unix_seconds) {
    backup::PullInfo info;
    // The pull ends at the given second and starts a minute earlier. Two saves with the same
    // second and phone clash on their id, which one test uses on purpose.
    info.started_at = *UtcTime::from_unix(unix_seconds - 60);
    info.finished_at = *UtcTime::from_unix(unix_seconds);
    info.device.udid = "00008130-00DE30DE30DE3001";
    info.mode = backup::BackupMode::messages_only;
    return info;
}

// Every file under the folder (relative path -> bytes), pull.json left out.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        // materialize writes both pull.json and changes.dir into a rebuilt folder, so leaving them
        // out lets a rebuilt folder be compared with the original one.
        if (!e.is_regular_file() || e.path().filename() == "pull.json" || e.path().filename() == "changes.dir")
            continue;
        out[e.path().lexically_relative(folder).generic_string()] = read(e.path());
    }
    return out;
}

// Blocks are stored under names ending in ".z" and whole files without that ending, so ".z" counts
// the blocks and an empty suffix counts every object.
std::size_t objects_named(const fs::path& root, std::string_view suffix) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / "objects"))
        if (e.is_regular_file() && e.path().native().ends_with(suffix)) ++n;
    return n;
}

struct Store : ::testing::Test {
    // Declared before v, because members are initialised in order and the Vault is opened inside
    // this folder.
    tk_test::TempDir tmp;
    vault::Vault v = *vault::Vault::open(tmp / "Vault");

    // A pulled folder: a copy of a demo backup under the phone's UDID.
    fs::path pulled(std::string_view copy, std::string_view sample) {
        // The last folder is always the UDID, since a record takes its phone from the folder's
        // name; copy keeps two pulls of the same phone apart.
        const fs::path dir = tmp / "Backups" / copy / "00008130-00DE30DE30DE3001";
        fs::create_directories(dir.parent_path());
        // A copy is needed because save_pull removes the files it stores, and the demo backup must
        // stay intact.
        fs::copy(tk_test::demo_backup(sample), dir, fs::copy_options::recursive);
        return dir;
    }
};

TEST_F(Store, DatabasesAsBlocksOtherFilesWhole) {
    struct Case {
        const char* name;
        std::string bytes;
        bool blocks;
        std::size_t parts;
    };
    // Only a file with the full SQLite header is split. 65536 bytes make one block and 65537 make
    // two, the second of a single byte. "SQLite for" is cut off inside the header and is stored
    // whole, and an empty file still has one part.
    const Case cases[] = {
        {"exactly one block", database(65536, 'a'), true, 1},
        {"one byte more", database(65537, 'b'), true, 2},
        {"short SQLite text", "SQLite for", false, 1},
        {"empty", "", false, 1},
        {"pull.json.bak", "not the record", false, 1},
    };
    const fs::path dir = tmp / "p" / "UDID";
    for (const auto& c : cases) write(dir / "sub" / c.name, c.bytes);
    // Both are records rather than pulled data: they get no entry in the saved record and stay on
    // disk, even this pull.json in a sub-folder. The match is on the exact name, so pull.json.bak
    // above is stored.
    write(dir / "sub" / "pull.json", "{}");
    write(dir / "decrypted.json", "{}");
    auto record = v.save_pull(dir, info_at(1'700'000'000));
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_TRUE(record->info.keep);
    // Taken from the folder's name; info_at puts a different UDID in the device information.
    EXPECT_EQ(record->udid, "UDID");
    ASSERT_EQ(record->files.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Looked up by path because the record sorts its files, while the cases are in table
        // order.
        auto e = std::find_if(record->files.begin(), record->files.end(),
                              [&](const vault::FileEntry& f) { return f.path == std::string("sub/") + c.name; });
        ASSERT_NE(e, record->files.end());
        EXPECT_EQ(e->blocks, c.blocks);
        EXPECT_EQ(e->parts.size(), c.parts);
        EXPECT_EQ(e->size, c.bytes.size());
        // The hash covers the whole original content, also for a file that is stored as several
        // blocks.
        EXPECT_EQ(e->sha256, tk_core::hashing::sha256_hex(c.bytes));
        EXPECT_FALSE(fs::exists(dir / "sub" / c.name));
    }
    EXPECT_TRUE(fs::exists(dir / "sub" / "pull.json"));
    EXPECT_TRUE(fs::exists(dir / "decrypted.json"));
    auto records = v.records();
    ASSERT_EQ(records.size(), 1u);
    // The record read from disk must equal the one save_pull returned, in every field that takes
    // part in the comparison.
    EXPECT_EQ(records[0], *record);

    auto rebuilt = v.materialize(record->id, tmp / "open");
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    for (const auto& c : cases) EXPECT_EQ(read(*rebuilt / "sub" / c.name), c.bytes) << c.name;
    auto info = backup::read_pull_info(*rebuilt);
    ASSERT_TRUE(info);
    // The rebuilt pull.json points back to the saved pull and marks it as verified, which info_at
    // did not set.
    EXPECT_EQ(info->saved_id, record->id);
    EXPECT_TRUE(info->verified_at.has_value());
    // Lets a rebuilt folder lead back to the Vault's own folder of recorded changes.
    EXPECT_EQ(read(*rebuilt / "changes.dir"), (tmp / "Vault" / "changes").native());
}

// Databases of several read batches, blocks repeated within and across files, and equal whole
// files in one pull: every block named in file order, each object stored once, as deflate makes it.
TEST_F(Store, LargeDatabasesNamedBlockByBlockInFileOrder) {
    // Block k of a file holds pattern k % kinds, so blocks repeat within a file and across files.
    auto blocks_of = [](std::size_t size, std::size_t kinds, char seed) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            const std::size_t k = (i / vault::block_size) % kinds;
            // Within a block the byte depends on the offset and a shift, both taken modulo 251.
            // Full blocks after the first therefore take at most 251 different forms, so the
            // largest case, with 336 full blocks, is bound to repeat some.
            s[i] = static_cast<char>((i * 131 + k * 977 + static_cast<std::size_t>(seed)) % 251);
        }
        // Overwrites the start of block 0, so the first block differs from later ones and the file
        // is recognised as a database.
        s.replace(0, 16, std::string_view("SQLite format 3\0", 16));
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    // A batch is 16 blocks. The sizes sit on and just past that edge: 16 blocks, 17, then 71
    // blocks in five batches, and 337 blocks in 22 batches, the last holding a single block of 9
    // bytes.
    const Case cases[] = {
        {"one batch", blocks_of(16 * vault::block_size, 16, 'a')},
        {"a batch and a byte", blocks_of(16 * vault::block_size + 1, 17, 'b')},
        {"five batches repeating", blocks_of(70 * vault::block_size + 123, 5, 'c')},
        {"same as five batches", blocks_of(70 * vault::block_size + 123, 5, 'c')},
        {"more batches than are read at once", blocks_of(21 * 16 * vault::block_size + 9, 23, 'd')},
        {"header only", std::string("SQLite format 3\0", 16)},
        {"photo", "picture"},
        {"photo again", "picture"},
    };
    const fs::path dir = tmp / "p" / "UDID";
    for (const auto& c : cases) write(dir / "d" / c.name, c.bytes);
    auto record = v.save_pull(dir, info_at(1'700'000'000));
    ASSERT_TRUE(record) << record.error().message();
    ASSERT_EQ(record->files.size(), std::size(cases));
    // Collect the distinct hashes over all the cases, so the number of objects on disk can be
    // checked against them at the end.
    std::set<std::string> blocks, wholes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = std::find_if(record->files.begin(), record->files.end(),
                              [&](const vault::FileEntry& f) { return f.path == std::string("d/") + c.name; });
        ASSERT_NE(e, record->files.end());
        EXPECT_EQ(e->size, c.bytes.size());
        EXPECT_EQ(e->sha256, tk_core::hashing::sha256_hex(c.bytes));
        if (!e->blocks) {
            // A whole file has one part, its own hash, so "photo" and "photo again" share a single
            // object.
            EXPECT_EQ(e->parts, std::vector<std::string>{e->sha256});
            wholes.insert(e->sha256);
            continue;
        }
        std::vector<std::string> expected;
        // Cuts the bytes again independently of the Vault; substr shortens the last block by
        // itself. The order of the parts matters because rebuilding joins them in that order.
        for (std::size_t at = 0; at < c.bytes.size(); at += vault::block_size) {
            const std::string_view block = std::string_view(c.bytes).substr(at, vault::block_size);
            expected.push_back(tk_core::hashing::sha256_hex(block));
            // insert reports whether the hash is new, so each stored object is compared with the
            // deflate output only once, however many files name it.
            if (blocks.insert(expected.back()).second) {
                EXPECT_EQ(read(v.object(expected.back(), true)), tk_core::deflate::compress(block, 6));
            }
        }
        EXPECT_EQ(e->parts, expected);
    }
    // If an equal block or an equal file had been stored twice, or an object left over, these
    // counts would exceed the number of distinct hashes.
    EXPECT_EQ(objects_named(v.root(), ".z"), blocks.size());
    EXPECT_EQ(objects_named(v.root(), ""), blocks.size() + wholes.size());
    EXPECT_TRUE(fs::is_empty(v.root() / "tmp"));
    auto rebuilt = v.materialize(record->id, tmp / "open");
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    for (const auto& c : cases) EXPECT_EQ(read(*rebuilt / "d" / c.name), c.bytes) << c.name;
}

// The record file holds the record's JSON as it is dumped, byte for byte, whatever the names.
TEST_F(Store, TheRecordFileIsTheRecordsJson) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
    };
    // The names include a quote, a backslash, control characters, multi-byte UTF-8 and a byte that
    // is not valid UTF-8, since each of these needs care when a path is written as JSON.
    const Case cases[] = {
        {"nothing to store", {}},
        {"one file", {{"a", "x"}}},
        {"odd names and a database",
         {{"q\"uote\\back slash", "1"},
          {"line\nbreak\ttab\x01", "2"},
          {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "3"},
          {"bad \xff byte", "4"},
          {"Media/deep/er/db", database(3 * 65536 + 5, 'r')}}},
    };
    std::int64_t at = 1'700'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = tmp / c.name / "UDID";
        // Needed for the case without files, where write is not called and the folder would not
        // exist.
        fs::create_directories(dir);
        for (const auto& [name, bytes] : c.files) write(dir / name, bytes);
        // Each case finishes one second later, so the saves do not clash on an id.
        auto record = v.save_pull(dir, info_at(at++));
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(record->files.size(), c.files.size());
        // Dumps the returned record with the same indentation, so a save that writes its JSON by
        // another route must still match dump exactly.
        EXPECT_EQ(read(v.root() / "pulls" / (record->id + ".json")), tk_core::json::dump(vault::to_json(*record), 2));
    }
}

TEST_F(Store, SecondSaveStoresOnlyWhatChangedAndDeletionFreesOnlyItsOwn) {
    const std::string db = database(5 * 65536 + 100, 'x');
    std::string changed = db;
    // Flips one bit in block 2, so of the six blocks (five full and one of 100 bytes) only
    // parts[2] differs between the two pulls.
    changed[2 * 65536 + 5] ^= 1;
    write(tmp / "a/UDID/db", db);
    write(tmp / "a/UDID/photo.jpg", "picture");
    write(tmp / "b/UDID/db", changed);
    write(tmp / "b/UDID/photo.jpg", "picture");
    write(tmp / "b/UDID/new.jpg", "another");
    auto first = v.save_pull(tmp / "a/UDID", info_at(1'700'000'000));
    ASSERT_TRUE(first);
    EXPECT_EQ(objects_named(v.root(), ".z"), 6u);
    auto second = v.save_pull(tmp / "b/UDID", info_at(1'700'000'000));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id + "+");  // the same second and phone
    // Six blocks from the first save plus the one changed block; the other five are shared.
    EXPECT_EQ(objects_named(v.root(), ".z"), 7u);
    // Starts at the parent, because the pulled folder itself may be gone and listing a missing
    // folder throws.
    EXPECT_EQ(contents(tmp / "b"), (std::map<std::string, std::string>{}));

    auto list = v.list();
    ASSERT_EQ(list.size(), 2u);
    auto usage = v.usage();
    EXPECT_EQ(usage.pulls, 2u);
    // What the pulls would take as plain copies: two databases of 327780 bytes, "picture" twice
    // (14) and "another" (7).
    EXPECT_EQ(usage.separate_copies_bytes, 2 * db.size() + 14 + 7);
    // files[0] is "db" in both records, as it sorts before "new.jpg" and "photo.jpg".
    const auto changed_block = second->files[0].parts[2];
    const auto old_block = first->files[0].parts[2];
    for (const auto& s : list) {
        SCOPED_TRACE(s.id);
        const bool is_second = s.id == second->id;
        // Counts only the objects no other pull names: the changed block and "another" (7 bytes)
        // for the second pull, the old block for the first. The photo is shared and belongs to
        // neither.
        EXPECT_EQ(s.own_bytes, is_second ? v.stored_size(changed_block) + 7 : v.stored_size(old_block));
    }

    // Asked before the deletion, because the object is gone afterwards.
    const auto old_size = v.stored_size(old_block);
    auto freed = v.delete_pull(first->id);
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, old_size);
    EXPECT_EQ(objects_named(v.root(), ".z"), 6u);
    // The remaining pull must still rebuild from the blocks it shared with the deleted one.
    EXPECT_TRUE(v.materialize(second->id, tmp / "open"));
    EXPECT_EQ(read(tmp / "open/UDID/db"), changed);

    // An id shaped like a path gets the same answer as an unknown one, and the message repeats the
    // id as given.
    for (const char* bad : {"../Vault/pulls/x", "nothing", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(v.delete_pull(bad).error().message(), std::string("No saved pull called ") + bad);
    }
    ASSERT_TRUE(v.delete_pull(second->id));
    // With the last record gone nothing is referenced, so the totals return to zero.
    EXPECT_EQ(v.usage(), vault::Usage{});
}

TEST_F(Store, DamageIsReportedByPath) {
    write(tmp / "a/UDID/db", database(3 * 65536, 'd'));
    write(tmp / "a/UDID/Media/photo.jpg", "picture");
    auto record = v.save_pull(tmp / "a/UDID", info_at(1'700'000'000));
    ASSERT_TRUE(record);
    // Paths sort by bytes: "Media/photo.jpg" before "db".
    ASSERT_EQ(record->files[0].path, "Media/photo.jpg");
    // The middle one of three blocks; the second argument of object selects the block form, and
    // false the whole-file form.
    const fs::path block = v.object(record->files[1].parts[1], true);
    const fs::path whole = v.object(record->files[0].sha256, false);
    fs::remove(block);
    auto r = v.materialize(record->id, tmp / "o1");
    EXPECT_EQ(r.error().message(), vault::damaged_sentence(record->id, "db"));
    // Owner write permission is added first so that write can reopen the stored object.
    fs::permissions(whole, fs::perms::owner_write, fs::perm_options::add);
    // The same length as "picture", so the size gives nothing away and only the hash shows the
    // damage.
    write(whole, "pictura");
    r = v.materialize(record->id, tmp / "o2");
    // The block of db is still missing, but the photo is named because its entry comes first in
    // the record.
    EXPECT_EQ(r.error().message(), vault::damaged_sentence(record->id, "Media/photo.jpg"));
    EXPECT_EQ(v.materialize("missing", tmp / "o3").error().message(), "No saved pull called missing");
}

TEST_F(Store, AFailedSaveKeepsTheFolderWholeAndWritesNoRecord) {
    write(tmp / "a/UDID/db", database(70000, 'f'));
    write(tmp / "a/UDID/Media/photo.jpg", "picture");
    const auto before = contents(tmp / "a");
    tk_core::files::set_fault_hook([](const fs::path& p, tk_core::files::Op op) -> std::optional<std::error_code> {
        // Only the listing of Media fails, so the save breaks after the folder has been found but
        // before all of its files are known.
        if (op == tk_core::files::Op::list && p.filename() == "Media") return std::make_error_code(std::errc::io_error);
        return std::nullopt;
    });
    auto r = v.save_pull(tmp / "a/UDID", info_at(1'700'000'000));
    // Cleared before the first ASSERT, which would return from the test at a failure and leave the
    // hook installed. The comparisons below also read files.
    tk_core::files::set_fault_hook(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(contents(tmp / "a"), before);
    EXPECT_TRUE(v.records().empty());
    EXPECT_TRUE(fs::is_empty(v.root() / "tmp"));
}

// The pulled folder goes only once its record reads back: when the read-back fails, the record is
// taken away again, the folder stays whole and the failure names the record.
TEST_F(Store, ARecordThatDoesNotReadBackKeepsTheFolder) {
    const fs::path dir = tmp / "a/UDID";
    write(dir / "db", database(70000, 'r'));
    write(dir / "Media/photo.jpg", "picture");
    const auto before = contents(dir);
    std::vector<fs::path> refused;
    tk_core::files::set_fault_hook([&](const fs::path& p, tk_core::files::Op op) -> std::optional<std::error_code> {
        // Lets every other operation through, including the writing of the record, so only reading
        // it back from the pulls folder fails.
        if (op != tk_core::files::Op::read || p.parent_path().filename() != "pulls") return std::nullopt;
        refused.push_back(p);
        return std::make_error_code(std::errc::io_error);
    });
    auto r = v.save_pull(dir, info_at(1'700'000'000));
    tk_core::files::set_fault_hook(nullptr);
    ASSERT_FALSE(r);
    // One read-back attempt and no retry; this also guards the use of refused[0] below.
    ASSERT_EQ(refused.size(), 1u);
    const tk_core::IoError cause{refused[0], std::make_error_code(std::errc::io_error)};
    EXPECT_EQ(r.error().message(), "Saved pull record " + tk_core::display::path(refused[0].filename()) +
                                       " cannot be read: " + cause.message());
    EXPECT_EQ(contents(dir), before);
    EXPECT_TRUE(fs::is_empty(v.root() / "pulls"));
    EXPECT_TRUE(v.records().empty());

    // With the hook gone the same folder saves normally, so the failed attempt left nothing in the
    // way.
    auto saved = v.save_pull(dir, info_at(1'700'000'000));
    ASSERT_TRUE(saved) << saved.error().message();
    auto rebuilt = v.materialize(saved->id, tmp / "open");
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(contents(*rebuilt), before);
}

// A block that cannot be stored fails the save wherever it lies in the database, with many
// batches on their way before and after it, and loses nothing: the same save succeeds later.
TEST_F(Store, ABlockThatCannotBeStoredFailsTheSaveWherever) {
    constexpr std::size_t batch = 16;
    // 341 blocks, the last one 11 bytes short, so last_block is 340.
    const std::string db = database((21 * batch + 5) * vault::block_size - 11, 'q');
    const std::size_t last_block = (db.size() - 1) / vault::block_size;
    // Stores every block of db first. Each changed copy below then brings just one new block, and
    // that block decides where the save fails. The lambda writes the folder before handing over
    // its path.
    ASSERT_TRUE(v.save_pull([&] {
        write(tmp / "first/UDID/db", db);
        return tmp / "first/UDID";
    }(), info_at(1'600'000'000)));
    // Blocks 0, 274 and 340: the very first, the third block of the eighteenth batch, and the
    // short last one.
    for (const std::size_t block : {std::size_t{0}, 17 * batch + 2, last_block}) {
        SCOPED_TRACE(block);
        std::string changed = db;
        // Offset 100 lies past the 16-byte header, so block 0 changes without the file ceasing to
        // be a database, and it is also within the shortened last block.
        changed[block * vault::block_size + 100] ^= 1;
        const fs::path dir = tmp / ("b" + std::to_string(block)) / "UDID";
        write(dir / "db", changed);
        write(dir / "Media/photo.jpg", "picture");
        const auto before = contents(dir.parent_path());
        // The one new block's temporary file cannot be made.
        fs::remove_all(v.root() / "tmp");
        // An empty file where the folder belongs makes every attempt to create something inside it
        // fail.
        write(v.root() / "tmp", "");
        auto failed = v.save_pull(dir, info_at(1'700'000'000));
        // The folder is put back before the ASSERT, and the second save needs it.
        fs::remove(v.root() / "tmp");
        fs::create_directory(v.root() / "tmp");
        ASSERT_FALSE(failed);
        // Only the first pull's record; the failed save added none.
        EXPECT_EQ(v.records().size(), 1u);
        EXPECT_EQ(contents(dir.parent_path()), before);

        auto saved = v.save_pull(dir, info_at(1'700'000'000));
        ASSERT_TRUE(saved) << saved.error().message();
        ASSERT_EQ(saved->files.size(), 2u);
        EXPECT_EQ(saved->files[1].path, "db");
        EXPECT_EQ(saved->files[1].parts.size(), last_block + 1);
        auto rebuilt = v.materialize(saved->id, tmp / "open" / std::to_string(block));
        ASSERT_TRUE(rebuilt) << rebuilt.error().message();
        EXPECT_EQ(read(*rebuilt / "db"), changed);
        // Drops this round's record, so the next round again starts with one record and with its
        // changed block not yet stored.
        ASSERT_TRUE(v.delete_pull(saved->id));
    }
}

TEST_F(Store, ADamagedRecordIsNamedAndHoldsBackOnlyWhatItMayName) {
    write(tmp / "a/UDID/file", "one");
    auto record = v.save_pull(tmp / "a/UDID", info_at(1'700'000'000));
    ASSERT_TRUE(record);
    write(tmp / "b/UDID/file", "two");
    auto other = v.save_pull(tmp / "b/UDID", info_at(1'700'000'100));
    ASSERT_TRUE(other);
    // Cut short after naming the first pull's object.
    const std::string kept = record->files[0].sha256;
    // The JSON is invalid, so its references cannot be read as a record, but the full hash still
    // stands in the text.
    write(v.root() / "pulls/damaged.json", "{\"format\": 1, \"files\": [{\"sha256\": \"" + kept + "\"");
    // The damaged record is left out of the list and reported by unreadable instead, without
    // hiding the two good pulls.
    EXPECT_EQ(v.list().size(), 2u);
    ASSERT_EQ(v.unreadable().size(), 1u);
    EXPECT_TRUE(v.unreadable()[0].starts_with("Saved pull record damaged.json cannot be read: ")) << v.unreadable()[0];

    auto freed = v.delete_pull(other->id);
    ASSERT_TRUE(freed);
    EXPECT_EQ(*freed, 3u);  // the other pull's own object goes
    EXPECT_EQ(v.stored_size(other->files[0].sha256), 0u);
    ASSERT_TRUE(v.delete_pull(record->id));
    // The deletion succeeds, but the object stays because its hash appears in the damaged text.
    // The object of the other pull above was not mentioned there and was freed.
    EXPECT_EQ(v.stored_size(kept), 3u);  // the damaged record may name it
    fs::remove(v.root() / "pulls/damaged.json");
    // With the damaged record gone nothing names the object, and its 3 bytes ("one") are freed.
    EXPECT_EQ(v.collect_garbage(), 3u);
}

TEST_F(Store, ARecordBeyondTheSmallFileCapIsListed) {
    write(tmp / "a/UDID/file", "one");
    auto saved = v.save_pull(tmp / "a/UDID", info_at(1'700'000'000));
    ASSERT_TRUE(saved);
    // The same pull listing as many files as a heavy phone's full backup holds.
    vault::PullRecord big = *saved;
    big.id = saved->id + " big";
    const vault::FileEntry one = saved->files[0];
    const std::string folder(1000, 'f');
    // Each path is longer than 1000 bytes, so this many paths exceed the cap by themselves,
    // whatever else the JSON holds. All entries name the same stored object, so no further data is
    // needed.
    const std::size_t count = tk_core::files::small_file_cap / 1000 + 1;
    for (std::size_t i = 0; i < count; ++i)
        big.files.push_back({folder + "/" + std::to_string(i), one.size, one.sha256, one.parts, false});
    const fs::path file = v.root() / "pulls" / (big.id + ".json");
    write(file, tk_core::json::dump(vault::to_json(big)));
    ASSERT_GT(fs::file_size(file), tk_core::files::small_file_cap);

    auto list = v.list();
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == big.id; });
    ASSERT_NE(it, list.end());
    // The added entries plus the one from the original record.
    EXPECT_EQ(it->files, count + 1);
}

TEST_F(Store, DemoPullsKeptListedComparedAndOpened) {
    const fs::path march = pulled("one", "march");
    const fs::path today = pulled("two", "today");
    const auto march_files = contents(march);
    auto older = v.save_pull(march, info_at(1'710'000'000));
    ASSERT_TRUE(older) << older.error().message();
    // Succeeds without writing anything, as there is no earlier pull to compare with.
    EXPECT_TRUE(v.record_changes(older->id));
    EXPECT_FALSE(fs::exists(v.changes_dir()));  // the first pull of the phone
    auto newer = v.save_pull(today, info_at(1'790'000'000));
    ASSERT_TRUE(newer);
    auto recorded = v.record_changes(newer->id);
    ASSERT_TRUE(recorded) << recorded.error().message();
    EXPECT_EQ(v.record_changes("nope").error().message(), "No such pull");

    auto list = v.list();
    ASSERT_EQ(list.size(), 2u);
    // The list puts the newest pull first.
    EXPECT_EQ(list[0].id, newer->id);
    EXPECT_TRUE(list[0].messages);
    EXPECT_FALSE(list[0].changes.empty());
    EXPECT_TRUE(list[1].changes.empty());
    // Changes are filed under the newer pull of the pair and carry its finish time, so the older
    // pull has none.
    for (const auto& c : list[0].changes) EXPECT_EQ(c.newer_at, newer->info.finished_at);
    // Temporary folders carry the process id, so this looks only at those of this run and is not
    // disturbed by other processes. It must follow record_changes to show that the comparison
    // cleaned up.
    const std::string mine = "tk-vault-" + std::to_string(tk_core::platform::current_pid()) + "-";
    for (const auto& entry : fs::directory_iterator(tk_core::platform::temp_dir()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(mine)) << entry.path();

    auto rebuilt = v.materialize(older->id, tmp / "open");
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(contents(*rebuilt), march_files);
}

TEST_F(Store, KeepingAnEncryptedBackupTwiceStoresItOnce) {
    tk_test::EncryptedBackup eb;
    tk_test::BackupFile sms;
    sms.relative_path = "Library/SMS/sms.db";
    sms.content = database(9000, 's');
    eb.files.push_back(sms);
    const fs::path backup_dir = tmp / "Finder" / "00008130-00DE30DE30DE3001";
    tk_test::write_encrypted_backup(backup_dir, eb);
    const UtcTime date = *UtcTime::from_unix(1'750'000'000);
    tk_core::library::DeviceInfo device;
    device.udid = "00008130-00DE30DE30DE3001";

    auto wrong = v.keep_encrypted(backup_dir, "not it", tmp / "scratch", date, device, nullptr);
    // A wrong password must leave neither a record nor the scratch folder behind.
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(v.records().empty());
    EXPECT_FALSE(fs::exists(tmp / "scratch"));

    std::vector<std::string> steps;
    auto id = v.keep_encrypted(backup_dir, std::string(eb.password), tmp / "scratch", date, device,
                               [&](std::string_view step, std::uint64_t, std::uint64_t) { steps.emplace_back(step); });
    ASSERT_TRUE(id) << id.error().message();
    // Saving comes last, after the steps that fill the scratch folder, which must be gone once the
    // call returns.
    EXPECT_EQ(steps.back(), "Saving a private copy");
    EXPECT_FALSE(fs::exists(tmp / "scratch"));
    auto records = v.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].info.encrypted);
    EXPECT_EQ(records[0].info.mode, backup::BackupMode::full);
    // The start time comes from the date passed in, not from the moment of the call.
    EXPECT_EQ(records[0].info.started_at, date);
    const auto usage = v.usage();
    auto again = v.keep_encrypted(backup_dir, std::string(eb.password), tmp / "scratch", date, device, nullptr);
    ASSERT_TRUE(again);
    // The second call returns the existing id, and the unchanged usage shows that no second record
    // or object was added.
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(v.usage(), usage);
}

// A save killed at any moment leaves either no new record or a record whose every object is
// there, and the pulled folder whole unless its record was written.
TEST_F(Store, AKilledSaveLeavesTheOldStateOrTheNew) {
    auto fill = [&](int round) {
        const fs::path dir = tmp / ("k" + std::to_string(round)) / "UDID";
        // The seed depends on the round, so the 41 blocks of the database are new to the Vault and
        // the save has real work to interrupt.
        write(dir / "db", database(40 * 65536 + 7, static_cast<char>('a' + round)));
        // The length varies with i and the ending with the round, so the thirty files differ from
        // each other and from those of other rounds.
        for (int i = 0; i < 30; ++i) write(dir / "Media" / std::to_string(i), std::string(20000 + i, 'm') + std::to_string(round));
        return dir;
    };
    // Kills are spread over the time one whole save takes here.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(v.save_pull(fill(100), info_at(1'600'000'000)));
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    // A fixed seed gives the same random sequence in each run, though the delays still scale with
    // the measured time.
    std::mt19937 random(12345);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const fs::path dir = fill(round);
        const auto before = contents(dir.parent_path());
        const std::size_t records_before = v.records().size();
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child must leave through _exit: returning would carry on with the test in a
            // second process, and a normal exit would run cleanup meant for the parent.
            auto r = v.save_pull(dir, info_at(1'700'000'000 + round));
            ::_exit(r ? 0 : 1);
        }
        // The delay runs from zero to five quarters of the measured time, so a kill can fall
        // before, during or after the save.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, whole.count() * 5 / 4)(random)));
        ::kill(child, SIGKILL);
        // Waiting ensures the child is dead before its files are examined. Its status is not used,
        // as both a finished and a killed save are acceptable.
        int status = 0;
        ::waitpid(child, &status, 0);
        auto records = v.records();
        // Without a new record the folder must be untouched. With one, files may already have been
        // removed from it, so its contents are not compared and the record must be enough to
        // rebuild them.
        if (records.size() == records_before) {
            EXPECT_EQ(contents(dir.parent_path()), before);
        } else {
            ASSERT_EQ(records.size(), records_before + 1);
        }
        // Rebuilds the pulls of earlier rounds as well, so a killed save that harmed shared
        // objects would show up here.
        for (const auto& r : records) {
            auto rebuilt = v.materialize(r.id, tmp / "check" / std::to_string(round));
            EXPECT_TRUE(rebuilt) << rebuilt.error().message();
        }
        fs::remove_all(tmp / "check");
    }
}

}  // namespace
