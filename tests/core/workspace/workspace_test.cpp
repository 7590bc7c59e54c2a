// The workspace as a container: sources in order, owners and their defaults, the per-device
// summary and the reply after a change.
#include "workspace/workspace.hpp"

#include <gtest/gtest.h>

#include "workspace_env.hpp"

namespace tk_core::workspace {
namespace {

namespace fs = std::filesystem;
using tk_test::at;
using tk_test::t0;
using tk_test::WorkspaceEnv;

// Checks the workspace as the keeper of opened libraries: which position a source takes, whose
// device it belongs to, and what the summary says afterwards. Tests build small backups, open a
// library on each and move it into the workspace through add or place, which can refuse it; a
// refused library loses its snapshot, and the sources already open stay usable. Owners are kept
// per device key, and with several devices open load is refused while one lacks an owner. me is
// the owner assumed for a single device when none was set.
const devices::Owner me{true, "Me", {}};

// An empty workspace is a valid state, so opened returns a summary with empty lists and no error.
// The comparison is on the dumped text, so the order of the keys counts too.
TEST(Workspace, EmptyOpened) {
    Workspace ws;
    const auto opened = ws.opened();
    ASSERT_TRUE(opened);
    EXPECT_EQ(json::dump(to_json(*opened)),
              R"({"chats":[],"total_messages":0,"contacts":0,"source_label":"","sources":[],"source_hashes":[],)"
              R"("devices":[],"owners_missing":[]})");
}

TEST(Workspace, OneBackupHasTheDefaultOwner) {
    WorkspaceEnv env;
    auto b = env.backup("b1", "abc123", at(t0));
    Workspace ws;
    tk_test::add(ws, env.open(b.source()));
    // The UDID was given as abc123; the device key holds it in capitals behind a prefix for the
    // kind of device.
    EXPECT_EQ(ws.owner_of("iphone:ABC123"), me);
    EXPECT_EQ(ws.owner_of("iphone:OTHER"), me) << "one device open: any key gets the default";
    EXPECT_TRUE(ws.owners_missing().empty());
    const auto devices = ws.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].owner, me);
    // The default shows up as the owner, but owner_set stays false, so a caller can tell an
    // assumed owner from one that was set.
    EXPECT_FALSE(devices[0].owner_set);
}

TEST(Workspace, ThisMacAndAPhoneNeedThePhonesOwner) {
    WorkspaceEnv env;
    fs::create_directories(env.dir / "Messages");
    tk_test::MessagesDb mac_db(env.dir / "Messages/chat.db");
    const auto h = mac_db.handle("+15550101");
    mac_db.message(mac_db.chat("+15550101", {h}), {{"guid", "M1"}, {"text", "hi"}, {"date", t0}});
    auto b = env.backup("b1", "abc123", at(t0));
    const auto chat = b.db->chat("+15550101", {b.db->handle("+15550101")});
    b.db->message(chat, {{"guid", "P1"}, {"text", "yo"}, {"date", t0}});

    Workspace ws;
    tk_test::add(ws, env.open(library::MacLibrary{env.dir / "Messages"}));
    tk_test::add(ws, env.open(b.source()));
    // With a second device open the default no longer covers every key: this Mac still has it,
    // while the phone has no owner until one is set.
    EXPECT_EQ(ws.owner_of("mac:this"), me);
    EXPECT_EQ(ws.owner_of("iphone:ABC123"), std::nullopt);
    const auto missing = ws.owners_missing();
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].key, "iphone:ABC123");

    const std::vector<std::int64_t> mac_chat{ws.chats().value().back().id};
    // One chat id is enough to be refused: what counts is that an open device has no owner, not
    // how many chats are asked for.
    const auto refused = ws.load(mac_chat);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Several devices are open. Say whose each one is before combining them: " + missing[0].label + ".");

    ws.set_owner("iphone:ABC123", devices::Owner{true, "Me", {"+15550100"}});
    EXPECT_TRUE(ws.owners_missing().empty());
    EXPECT_TRUE(ws.devices()[1].owner_set);
    EXPECT_TRUE(ws.load(mac_chat));

    // Passing nullopt takes the owner away again, and the phone is back among the missing.
    ws.set_owner("iphone:ABC123", std::nullopt);
    EXPECT_EQ(ws.owners_missing().size(), 1u);
    ws.set_owners({{"iphone:ABC123", me}});
    EXPECT_TRUE(ws.owners_missing().empty());
}

TEST(Workspace, PlaceReplacesAnEqualSourceAndRemoveShifts) {
    WorkspaceEnv env;
    auto b1 = env.backup("b1", "abc123", at(t0));
    auto b2 = env.backup("b2", "abc123", at(t0 + 100));
    auto b3 = env.backup("b3", "abc123", at(t0 + 200));
    Workspace ws;
    tk_test::add(ws, env.open(b1.source()));
    tk_test::add(ws, env.open(b2.source()));
    tk_test::add(ws, env.open(b3.source()));
    // The path is noted before place, as index 0 holds another library afterwards.
    const fs::path old_snapshot = ws.libraries()[0].snapshot_dir();

    // Sources are matched without regard to load options, so b1 opened without attachments
    // replaces the first b1. The old entry leaves index 0 and the new one goes to the end: b1, b2,
    // b3 becomes b2, b3, b1, hence index 2 with the size still 3.
    auto placed = ws.place(env.open(b1.source(), /*attachments=*/false));
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, 2u);
    ASSERT_EQ(ws.size(), 3u);
    EXPECT_FALSE(fs::exists(old_snapshot)) << "the replaced library's snapshot goes with it";
    EXPECT_EQ(ws.libraries()[0].source(), library::Source(b2.source()));
    EXPECT_FALSE(ws.libraries()[2].load_options().attachments);

    // remove hands the library back to the caller and the later ones move down: b2, b3, b1 becomes
    // b3, b1. Indexes noted before the call no longer fit.
    auto removed = ws.remove(0);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->source(), library::Source(b2.source()));
    ASSERT_EQ(ws.size(), 2u);
    EXPECT_EQ(ws.libraries()[0].source(), library::Source(b3.source()));
    // With two libraries left the valid indexes are 0 and 1, so 2 is refused and nothing changes.
    EXPECT_FALSE(ws.remove(2));
    EXPECT_EQ(ws.size(), 2u);
}

// Both folders carry the same UDID, so they fall under one device. They give two copies in the
// order of opening, each with the time of its own pull record, and the device's bytes are the sum
// of both folders.
TEST(Workspace, TwoPullsOfOnePhoneAreOneDeviceWithTwoCopies) {
    WorkspaceEnv env;
    auto b1 = env.backup("b1", "abc123", at(t0));
    auto b2 = env.backup("b2", "abc123", at(t0 + 100));
    Workspace ws;
    tk_test::add(ws, env.open(b1.source()));
    tk_test::add(ws, env.open(b2.source()));
    const auto devices = ws.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].copies,
              (std::vector<DeviceCopy>{{0, "Messages · iPhone", at(t0)}, {1, "Messages · iPhone", at(t0 + 100)}}));
    const auto both = *ws.libraries()[0].data_bytes() + *ws.libraries()[1].data_bytes();
    EXPECT_EQ(devices[0].folder_bytes, both);
}

TEST(Workspace, AFolderReadByTwoSourcesCountsOnce) {
    WorkspaceEnv env;
    auto b = env.backup("b1", "abc123", at(t0));
    library::DeviceInfo named;
    named.model = "iPhone 15";
    Workspace ws;
    // Two sources that differ only in their own device record read the same folder.
    tk_test::add(ws, env.open(b.source()));
    tk_test::add(ws, env.open(library::IphoneBackup{b.dir, named}));
    const auto devices = ws.devices();
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_EQ(devices[0].copies.size(), 2u);
    // Both sources stay listed as copies, but they read one folder, so the total is the size of
    // one library and not twice that.
    EXPECT_EQ(devices[0].folder_bytes, *ws.libraries()[0].data_bytes());
}

TEST(Workspace, OpenedSummary) {
    WorkspaceEnv env;
    // Thirty seconds after t0 is 20:27:10 UTC, the time that the copies entry below must show.
    auto b = env.backup("b1", "abc123", at(t0 + 30));
    const auto h = b.db->handle("+15550101");
    const auto chat = b.db->chat("+15550101", {h});
    b.db->message(chat, {{"guid", "A"}, {"text", "hi"}, {"handle_id", h}, {"date", t0}});
    b.db->message(chat, {{"guid", "B"}, {"text", "ho"}, {"date", t0 + 5}});
    Workspace ws;
    tk_test::add(ws, env.open(b.source(), /*attachments=*/false));

    const auto opened = ws.opened();
    ASSERT_TRUE(opened) << opened.error().message();
    const auto v = to_json(*opened);
    std::vector<std::string> keys;
    for (const auto& [k, value] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"chats", "total_messages", "contacts", "source_label", "sources",
                                              "source_hashes", "devices", "owners_missing"}));
    EXPECT_EQ(v["total_messages"], 2);
    EXPECT_EQ(v["source_label"], "Messages · iPhone");
    ASSERT_EQ(v["chats"].size(), 1u);
    // For source 0 the chat id equals the database's own row id; ids of later sources start at
    // their index times id_stride.
    EXPECT_EQ(v["chats"][0]["id"], chat);
    EXPECT_EQ(v["chats"][0]["source"], 0);

    const auto& lib = ws.libraries()[0];
    // The expected size is summed from the files the library hashed, which ties data_bytes to the
    // same files that source_hashes lists.
    std::uint64_t bytes = 0;
    for (const auto& f : lib.file_hashes()) bytes += f.bytes;
    json::Value source = json::Value::object();
    source["index"] = 0;
    source["label"] = "Messages · iPhone";
    source["kind"] = "iphone_backup";
    source["backup_dir"] = b.dir.string();
    source["device_key"] = "iphone:ABC123";
    source["data_bytes"] = bytes;
    source["pull_dir"] = nullptr;
    source["load"] = json::parse(R"({"attachments":false,"contacts":false})").value();
    // The whole array is compared, so a field added to a source's JSON has to be added here as
    // well.
    EXPECT_EQ(v["sources"], json::Value::array({source}));
    EXPECT_EQ(v["source_hashes"].size(), lib.file_hashes().size());

    ASSERT_EQ(v["devices"].size(), 1u);
    const auto& device = v["devices"][0];
    EXPECT_EQ(device["device"]["key"], "iphone:ABC123");
    EXPECT_EQ(device["owner"], json::parse(R"({"mine":true,"name":"Me","handles":[]})").value());
    EXPECT_EQ(device["owner_set"], false);
    // A copy is written as an array of index, label and time, not as an object with keys.
    EXPECT_EQ(device["copies"], json::parse(R"([[0,"Messages · iPhone","2023-03-08T20:27:10Z"]])").value());
    EXPECT_EQ(device["folder_bytes"], *lib.data_bytes());
    EXPECT_EQ(v["owners_missing"], json::Value::array());
}

TEST(Workspace, RefusesConversationNumbersBeyondTheStride) {
    WorkspaceEnv env;
    auto small = env.backup("b1", "abc123", at(t0));
    small.db->message(small.db->chat("+15550101", {small.db->handle("+15550101")}), {{"guid", "A"}, {"date", t0}});
    auto big = env.backup("b2", "abc123", at(t0 + 1));
    const auto h = big.db->handle("+15550101");
    // A row id this large would spill over the range of its source, and dividing the chat id by
    // id_stride would then name the wrong one.
    const auto chat = big.db->chat("+15550101", {h}, {{"ROWID", 1'000'000'000LL}});
    big.db->message(chat, {{"guid", "B"}, {"text", "b"}, {"date", t0}});

    Workspace ws;
    tk_test::add(ws, env.open(small.source()));
    auto lib = env.open(big.source());
    // Noted before the move, since lib is not to be read once it has been handed over.
    const fs::path snapshot = lib.snapshot_dir();
    const auto refused = ws.add(std::move(lib));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Messages · iPhone numbers a conversation 1000000000, beyond what can be kept apart from other sources, "
              "so it was not opened.");
    EXPECT_EQ(ws.size(), 1u);
    EXPECT_FALSE(fs::exists(snapshot));
    // place applies the same limit as add, and its refusal also leaves the one open source where
    // it was.
    EXPECT_FALSE(ws.place(env.open(big.source())));
    EXPECT_EQ(ws.size(), 1u);
}

TEST(Workspace, RefusesASourceWhoseConversationsDoNotListAndNamesItsFolder) {
    WorkspaceEnv env;
    auto good = env.backup("b1", "abc123", at(t0));
    good.db->message(good.db->chat("+15550101", {good.db->handle("+15550101")}),
                     {{"guid", "A"}, {"text", "hi"}, {"date", t0}});
    auto bad = env.backup("b2", "abc123", at(t0 + 1));
    // The database still opens without this table, so the refusal comes from listing the
    // conversations inside add or place, not from opening the library.
    bad.db->exec("drop table chat");

    Workspace ws;
    tk_test::add(ws, env.open(good.source()));
    // The open copy of b1 is private: spoiling the folder now spoils only a new opening of it,
    // which place must not let replace the one that works.
    good.db->exec("drop table chat");
    for (const auto* backup : {&bad, &good}) {
        SCOPED_TRACE(backup->dir.string());
        auto lib = env.open(backup->source());
        const fs::path snapshot = lib.snapshot_dir();
        // bad is a new source and goes through add. good has the same source as the library
        // already open, so place has to try the new one before it drops the old one.
        const auto refused = backup == &bad ? ws.add(std::move(lib)) : ws.place(std::move(lib));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), backup->dir.string() +
                                                 " could not be opened. Database error: no such table: chat");
        EXPECT_FALSE(fs::exists(snapshot));
        ASSERT_EQ(ws.size(), 1u);
        const auto opened = ws.opened();
        ASSERT_TRUE(opened) << opened.error().message();
        // The one chat comes from the library that was opened before the table was dropped.
        EXPECT_EQ(opened->chats.size(), 1u);
    }
}

TEST(Workspace, CopyTimeFallsBackToTheOpeningTime) {
    WorkspaceEnv env;
    fs::create_directories(env.dir / "Messages");
    tk_test::MessagesDb db(env.dir / "Messages/chat.db");
    const auto lib = env.open(library::MacLibrary{env.dir / "Messages"});
    // This folder was given no pull record, so there is no finish time to use and the moment of
    // opening takes its place.
    EXPECT_EQ(copy_time(lib), lib.opened_at());
}

}  // namespace
}  // namespace tk_core::workspace
