/*
 * Drives the commands that add and remove message sources, name owners and close everything, along
 * with start and exit, and checks what they leave in the workspace, the message cache and on disk.
 * Each test, and each row of the failure table, has a harness of its own, whose state and fake
 * desktop its calls share. A call answers with a listing of sources, chats and devices, or with a
 * string when it fails. Where a test checks the cache, it fills it before the step in question,
 * since a change of sources empties it.
 */
#include "sources.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "call_databases.hpp"
#include "command_harness.hpp"
#include "common/sqlite.hpp"
#include "damaged_db.hpp"
#include "foundation/backup_files.hpp"
#include "macpull/record.hpp"
#include "messages_db.hpp"
#include "whatsapp_backup.hpp"
#include "backup/pull_info.hpp"
#include "demo_set.hpp"
#include "startup.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::FakeDesktop;
using testing::RecordingEvents;

struct Harness : testing::Harness {
    // A copy of today's demo backup under Backups, registered as made by this process.
    fs::path phone_copy(std::string_view copy, bool keep) {
        // The UDID folder is the backup itself, while its dated parent is what counts as the copy
        // and is removed as a whole.
        const fs::path dir = desktop.root / "Backups" / copy / "UDID";
        fs::create_directories(dir.parent_path());
        fs::copy(tk_test::demo_backup("today"), dir, fs::copy_options::recursive);
        tk_core::backup::PullInfo info;
        info.keep = keep;
        EXPECT_TRUE(tk_core::backup::write_pull_info(dir, info).has_value());
        // Both kinds are registered, kept or not, so the keep in the record alone decides whether
        // closing the source deletes the folder.
        state.one_time.add(dir.parent_path());
        return dir;
    }
};

TEST(OpenSource, AddsPlacesTheSameSourceAtTheEndAndReplacesWithoutAdd) {
    Harness h;
    const fs::path today = tk_test::demo_backup("today");
    EXPECT_EQ(h.kinds(h.open("iphone_backup", today, false)), (std::vector<std::string>{"iphone_backup"}));
    // Kind and path together make a source: the same folder opened as WhatsApp is a second one,
    // not a repeat.
    EXPECT_EQ(h.kinds(h.open("whatsapp_backup", today, true)),
              (std::vector<std::string>{"iphone_backup", "whatsapp_backup"}));
    h.fill_cache();
    auto again = h.open("iphone_backup", today, true);
    // Opened again with add, the iPhone backup is not listed twice but moves from first to last,
    // and its index becomes 1. The cached pages are dropped along with the old order.
    EXPECT_EQ(h.kinds(again), (std::vector<std::string>{"whatsapp_backup", "iphone_backup"}));
    EXPECT_EQ(again["sources"][1]["index"], 1);
    EXPECT_TRUE(h.state.message_cache.empty());
    EXPECT_EQ(h.kinds(h.open("iphone_backup", tk_test::demo_backup("march"), false)),
              (std::vector<std::string>{"iphone_backup"}));
}

TEST(OpenSource, AFailedOpeningChangesNothing) {
    Harness h;
    h.open("iphone_backup", tk_test::demo_backup("today"), false);
    h.fill_cache();
    // The generation is compared as well as the contents, since a cache that was cleared and
    // filled again would also be non-empty.
    const auto generation = h.state.message_cache.generation();
    auto failed = h.open("iphone_backup", h.tmp / "missing", false);
    ASSERT_TRUE(failed.is_string());
    EXPECT_TRUE(failed.get<std::string>().starts_with("ERR " + (h.tmp / "missing").string() + " is not an iPhone backup folder."))
        << failed;
    EXPECT_EQ(h.state.workspace->lock()->size(), 1u);
    EXPECT_EQ(h.state.message_cache.generation(), generation);
    EXPECT_FALSE(h.state.message_cache.empty());
}

// A failed ASSERT leaves only this function, so a caller has to look at HasFatalFailure to stop,
// as the failure table does.
void run_sql(const fs::path& db, std::string_view sql) {
    auto conn = tk_core::sqlite::Connection::open(db, {.mode = tk_core::sqlite::Mode::read_write});
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec(sql).has_value()) << sql;
}

// A Messages database that opens (it has its message table) but whose chats do not list.
fs::path messages_without_chats(const fs::path& file) {
    fs::create_directories(file.parent_path());
    {
        // The inner block ends the fixture's hold on the file before run_sql opens it to drop the
        // table.
        tk_test::MessagesDb db(file);
        db.message(db.chat("+15550100", {db.handle("+15550100")}), {{"guid", "A"}, {"text", "hi"}, {"date", 700'000'000}});
    }
    run_sql(file, "drop table chat");
    return file;
}

// WhatsApp's chat database without its sessions: it opens, and its chats do not list.
fs::path whatsapp_without_sessions(const fs::path& folder) {
    const fs::path file = tk_test::write_whatsapp_databases(folder, false).chat_storage;
    run_sql(file, "drop table ZWACHATSESSION");
    return file;
}

// A source that fails at any step of being added, of any kind and through any command that adds
// one, is taken out again: the sources loaded before it still list, read, export and go.
TEST(OpenSource, AFailureAtAnyStepTakesTheBadSourceOutAndKeepsTheLoadedOnesWorking) {
    struct Case {
        const char* what;
        // Makes the bad source; gives the command, its arguments and the file the sentence must name.
        std::function<void(testing::Harness&, std::string& command, json::Value& args, fs::path& named)> scene;
    };
    const Case cases[] = {
        {"a Messages file whose chats do not list, replacing what is open",
         [](testing::Harness& h, std::string& command, json::Value& args, fs::path& named) {
             named = messages_without_chats(h.tmp / "reduced" / "chat.db");
             command = "open_source";
             // With add false this asks for a replacement, so the old sources must still be there
             // when the new one turns out bad.
             args = {{"source", {{"kind", "chat_db_file"}, {"path", named.native()}}}, {"add", false}};
         }},
        {"this computer's Messages folder",
         [](testing::Harness& h, std::string& command, json::Value& args, fs::path& named) {
             named = messages_without_chats(h.tmp / "Messages" / "chat.db");
             command = "open_source";
             // The command is given the folder, yet the sentence must name the chat.db in it.
             args = {{"source", {{"kind", "mac_library"}, {"messages_dir", named.parent_path().native()}}}, {"add", true}};
         }},
        {"an iPhone backup (a saved pull and a decrypted backup are opened as one)",
         [](testing::Harness& h, std::string& command, json::Value& args, fs::path& named) {
             named = h.tmp / "Backup" / "00008030-BAD";
             fs::create_directories(named.parent_path());
             // The demo backup is copied first because this scene damages it, and other tests open
             // the same one.
             fs::copy(tk_test::demo_backup("today"), named, fs::copy_options::recursive);
             // Only the Messages database inside is damaged; the sentence has to hold the backup
             // folder's path.
             run_sql(tk_core::library::backup_file(named, tk_core::library::backup_names::sms_db), "drop table chat");
             command = "open_source";
             args = {{"source", {{"kind", "iphone_backup"}, {"backup_dir", named.native()}}}, {"add", true}};
         }},
        {"a WhatsApp file",
         [](testing::Harness& h, std::string& command, json::Value& args, fs::path& named) {
             named = whatsapp_without_sessions(h.tmp / "wa");
             command = "open_source";
             args = {{"source", {{"kind", "whatsapp_file"}, {"path", named.native()}}}, {"add", true}};
         }},
        {"a call history that breaks part way",
         [](testing::Harness& h, std::string& command, json::Value& args, fs::path& named) {
             named = h.tmp / "calls" / "CallHistory.storedata";
             fs::create_directories(named.parent_path());
             tk_test::generate_call_history(named, 2000, 50);
             // The table is still there, so the failure comes while rows are being read, not
             // because the table is missing.
             tk_test::break_table_midway(named, "ZCALLRECORD");
             command = "open_source";
             args = {{"source", {{"kind", "call_history"}, {"path", named.native()}}}, {"add", false}};
         }},
        {"a copy of this computer's data whose WhatsApp fails after its Messages was added",
         [](testing::Harness& h, std::string& command, json::Value& args, fs::path& named) {
             const fs::path dir = h.desktop.root / "MacPulls" / "2026-01-01 10.00.00";
             fs::create_directories(dir);
             {
                 // This half is whole and is added first; that addition is what the failing
                 // WhatsApp half must undo.
                 tk_test::MessagesDb db(dir / "chat.db");
                 db.message(db.chat("+15550100", {db.handle("+15550100")}), {{"guid", "M"}, {"date", 700'000'000}});
             }
             const fs::path wa = whatsapp_without_sessions(h.tmp / "wa");
             named = dir / "ChatStorage.sqlite";
             fs::copy_file(wa, named);
             tk_core::macpull::MacPull pull;
             // The record claims both parts, so mac_open goes on to WhatsApp after Messages.
             pull.has_messages = true;
             pull.has_whatsapp = true;
             std::ofstream(dir / tk_core::macpull::record_file_name, std::ios::binary) << tk_core::macpull::record_text(pull);
             command = "mac_open";
             args = {{"dir", dir.native()}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Harness h;
        const fs::path today = tk_test::demo_backup("today");
        h.open("iphone_backup", today, false);
        const json::Value before = h.open("whatsapp_backup", today, true);
        ASSERT_EQ(h.kinds(before), (std::vector<std::string>{"iphone_backup", "whatsapp_backup"})) << before;

        std::string command;
        json::Value args;
        fs::path named;
        c.scene(h, command, args, named);
        // A scene that could not be set up proves nothing. The check covers the whole test, so
        // after one such failure the later rows are skipped too.
        if (::testing::Test::HasFatalFailure()) continue;
        // Filled only now, since the two openings above would have emptied it.
        h.fill_cache();
        const auto failed = h.call(command, args);
        ASSERT_TRUE(failed.is_string()) << failed;
        EXPECT_NE(failed.get<std::string>().find(named.string()), std::string::npos) << failed;
        EXPECT_FALSE(h.state.message_cache.empty()) << "the workspace is as it was, so are its pages";

        // The loaded sources list as before, and read, export and go as before.
        const auto listed = h.call("remove_source", {{"index", 99}});
        // An index past the end removes nothing and answers with the present listing, which makes
        // it a way to read the list. It also empties the cache, so the cache had to be checked
        // before.
        ASSERT_TRUE(listed.is_object()) << listed;
        EXPECT_EQ(listed["sources"], before["sources"]);
        EXPECT_EQ(listed["chats"], before["chats"]);
        std::vector<std::int64_t> ids;
        for (const auto& chat : listed["chats"]) ids.push_back(chat["id"].get<std::int64_t>());
        ASSERT_FALSE(ids.empty());
        const auto read = h.call("read_messages", {{"chatIds", {ids.back()}}, {"ask", json::Value::object()}});
        EXPECT_TRUE(read.is_object()) << read;
        // Takes the chats of both loaded sources, so the export has to reach into each of them.
        const auto exported = h.call("run_export", {{"filter", {{"chat_ids", ids}}},
                                                   {"opts", {{"formats", {"txt"}}, {"order", "timeline"}}},
                                                   {"outDir", (h.tmp / "exports").native()}});
        EXPECT_TRUE(exported.is_object()) << exported;
        // A good source still joins them, and each can go.
        const fs::path calls = h.tmp / "good" / "CallHistory.storedata";
        fs::create_directories(calls.parent_path());
        tk_test::generate_call_history(calls, 5, 2);
        const auto added = h.call("open_source", {{"source", {{"kind", "call_history"}, {"path", calls.native()}}}, {"add", true}});
        // Three kinds in this order show that no half-added source was left in between.
        EXPECT_EQ(h.kinds(added), (std::vector<std::string>{"iphone_backup", "whatsapp_backup", "call_history"})) << added;
        const auto removed = h.call("remove_source", {{"index", 0}});
        EXPECT_EQ(h.kinds(removed), (std::vector<std::string>{"whatsapp_backup", "call_history"})) << removed;
    }
}

TEST(OpenSource, ReadsItsArguments) {
    Harness h;
    const json::Value source = {{"kind", "iphone_backup"}, {"backup_dir", tk_test::demo_backup("today").native()}};
    EXPECT_EQ(h.call("open_source", {{"add", true}}),
              "ERR invalid args `source` for command `open_source`: command open_source missing required key source");
    EXPECT_EQ(h.call("open_source", {{"source", source}, {"add", "yes"}}),
              "ERR invalid args `add` for command `open_source`: invalid type: string \"yes\", expected a boolean");
    // Null is accepted and counts as left out; for load that means both attachments and contacts.
    auto opened = h.call("open_source", {{"source", source}, {"add", nullptr}, {"load", nullptr}});
    EXPECT_EQ(h.kinds(opened), (std::vector<std::string>{"iphone_backup"}));
    EXPECT_EQ(opened["sources"][0]["load"], json::Value::parse(R"({"attachments":true,"contacts":true})"));
    // A load that names only attachments keeps contacts at its default, true. The same source
    // opened again takes the new load.
    opened = h.call("open_source", {{"source", source}, {"load", {{"attachments", false}}}});
    EXPECT_EQ(opened["sources"][0]["load"], json::Value::parse(R"({"attachments":false,"contacts":true})"));
}

TEST(RemoveSource, ClosesOneSourceAndItsOneTimeCopy) {
    Harness h;
    const fs::path once = h.phone_copy("2024-01-01 10.00.00", false);
    const fs::path kept = h.phone_copy("2024-01-02 10.00.00", true);
    h.open("iphone_backup", once, true);
    h.open("iphone_backup", kept, true);
    h.fill_cache();

    // With two sources, 5 is past the end: both stay and it is no error, but the cache is emptied
    // all the same. A negative index is refused as a bad argument instead.
    auto past_end = h.call("remove_source", {{"index", 5}});
    EXPECT_EQ(past_end["sources"].size(), 2u);
    EXPECT_TRUE(h.state.message_cache.empty());
    EXPECT_EQ(h.call("remove_source", {{"index", -1}}),
              "ERR invalid args `index` for command `remove_source`: invalid value: integer `-1`, expected usize");

    auto left = h.call("remove_source", {{"index", 0}});
    ASSERT_EQ(left["sources"].size(), 1u);
    // The kept copy moves from index 1 to 0, so the second removal below uses 0 again.
    EXPECT_EQ(left["sources"][0]["index"], 0);
    EXPECT_EQ(left["sources"][0]["backup_dir"], kept.native());
    EXPECT_FALSE(fs::exists(once.parent_path()));
    h.call("remove_source", {{"index", 0}});
    // Closing a kept copy takes it out of the list and leaves its files, the record among them.
    EXPECT_TRUE(fs::exists(kept / "pull.json"));
}

TEST(SetOwner, SavesTheOwnersOutsideDemoModeOnly) {
    Harness h;
    auto opened = h.open("iphone_backup", tk_test::demo_backup("today"), false);
    // Owners are stored by device, not by source, so the key comes from the listing's devices.
    const std::string key = opened["devices"][0]["device"]["key"].get<std::string>();
    const json::Value ann = {{"mine", false}, {"name", "Ann"}, {"handles", {"+15550100"}}};
    const fs::path file = h.desktop.root / "owners.json";

    h.fill_cache();
    auto set = h.call("set_owner", {{"deviceKey", key}, {"owner", ann}});
    EXPECT_EQ(set["devices"][0]["owner"]["name"], "Ann");
    EXPECT_TRUE(h.state.message_cache.empty());
    auto saved = json::Value::parse(tk_test::read_text(file));
    EXPECT_EQ(saved["by_device"][key]["name"], "Ann");

    // A null owner takes the entry away. That also clears the file for the last step, where Ann
    // must be set in memory and still be missing on disk.
    EXPECT_TRUE(h.call("set_owner", {{"deviceKey", key}, {"owner", nullptr}}).is_object());
    EXPECT_FALSE(json::Value::parse(tk_test::read_text(file))["by_device"].contains(key));

    // An empty demo value is enough to turn demo mode on; no demo set has to be opened.
    h.state.demo.lock()->emplace();
    EXPECT_TRUE(h.call("set_owner", {{"deviceKey", key}, {"owner", ann}}).is_object());
    EXPECT_EQ(h.state.workspace->lock()->owners().at(key).name, "Ann");
    EXPECT_FALSE(json::Value::parse(tk_test::read_text(file))["by_device"].contains(key));
}

TEST(SetOwner, RefusesWhileTheStoreIsLocked) {
    Harness h;
    // The protected store's folder without an unlocked one beside it counts as locked; an empty
    // folder is enough here.
    fs::create_directories(h.desktop.root / "Protected.sparsebundle");
    EXPECT_EQ(h.call("set_owner", {{"deviceKey", "mac:this"}, {"owner", {{"mine", true}, {"name", "Me"}}}}),
              "ERR Unlock first.");
    // The refusal has to come before the owner is set or written, so both memory and the place of
    // the unlocked store are looked at.
    EXPECT_TRUE(h.state.workspace->lock()->owners().empty());
    EXPECT_FALSE(fs::exists(h.desktop.root / "Unlocked" / "owners.json"));
}

TEST(CloseAll, RefusesWhileBusyThenInDemoModeAndOtherwiseClosesEverything) {
    Harness h;
    h.open("iphone_backup", tk_test::demo_backup("today"), false);
    h.state.demo.lock()->emplace();
    {
        // Busy lasts as long as this mark lives. Demo mode is on as well, so the answer shows that
        // being busy is checked first; once the block ends, the same call names demo mode.
        BusyMark pull;
        EXPECT_EQ(close_all(h.state, h.desktop).error(), "Wait for the pull or export in progress to finish.");
    }
    EXPECT_EQ(close_all(h.state, h.desktop).error(), "Exit demo mode first.");
    EXPECT_EQ(h.state.workspace->lock()->size(), 1u);
    h.state.demo.lock()->reset();
    h.fill_cache();
    EXPECT_TRUE(close_all(h.state, h.desktop).has_value());
    EXPECT_TRUE(h.state.workspace->lock()->empty());
    EXPECT_TRUE(h.state.message_cache.empty());
}

TEST(StartAndExit, OwnersAreLoadedAndOneTimeCopiesGoAtExit) {
    Harness h;
    // The path is the fake desktop's root seen from tmp, where load_owners looks for owners.json.
    h.tmp.write("com.larkspire.threadkeep/owners.json",
                R"({"by_device":{"iphone:ABC":{"mine":false,"name":"Ann","handles":[]}}})");
    load_owners(h.state, h.desktop);
    EXPECT_EQ(h.state.workspace->lock()->owners().at("iphone:ABC").name, "Ann");

    const fs::path once = h.phone_copy("2024-01-01 10.00.00", false);
    h.open("iphone_backup", once, false);
    // Exit empties the sources and deletes the copy that is not kept, while the owners stay in the
    // workspace: empty() speaks of sources only.
    on_exit(h.state, h.desktop);
    EXPECT_TRUE(h.state.workspace->lock()->empty());
    EXPECT_FALSE(fs::exists(once.parent_path()));
    EXPECT_EQ(h.state.workspace->lock()->owners().size(), 1u);
}

}  // namespace
}  // namespace threadkeep
