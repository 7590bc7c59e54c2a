/*
 * Drives the host's message loop with a scripted phone at the other end and a delegate that
 * records its calls and works on a real folder. A test sends requests, collects the status
 * replies, and compares them with the recorded calls and with what is on disk. A request the host
 * can't carry out is answered with code -1 and the loop goes on; it ends on a final message or on
 * a message without a string tag.
 */
#include "services/dl_loop.hpp"

#include <gtest/gtest.h>

#include "backup_peer.hpp"
#include "temp_dir.hpp"

namespace mb = phonelink::services::mobilebackup2;
namespace plist = tk_core::plist;
namespace fs = std::filesystem;
using tk_test::BackupPeer;
using tk_test::ScriptedBackup;

namespace {

// Fills the message or value place of a status reply that has nothing to say there.
const plist::Value E{std::string(mb::empty_parameter)};

plist::Array status(std::int64_t code, plist::Value message, plist::Value value) {
    return {"DLMessageStatusResponse", code, std::move(message), std::move(value)};
}

// Runs the loop against a phone that sends `requests` one by one (reading the
// reply to each), then `last`.
class DlLoop : public ::testing::Test {
protected:
    tk_test::TempDir dir;
    fs::path root = dir / "root";
    tk_test::RecordingDelegate delegate{root};
    std::vector<plist::Array> statuses;

    void SetUp() override { fs::create_directories(root); }

    // Opens a new connection for each call, while the folder and the delegate's records stay. The
    // default last message ends the loop without a result.
    std::expected<std::optional<plist::Dict>, phonelink::PhonelinkError> run(
        std::vector<plist::Value> requests, plist::Value last = plist::Array{"DLMessageDisconnect"}) {
        ScriptedBackup backup([&](BackupPeer& peer) {
            for (const plist::Value& r : requests) {
                peer.send(r);
                peer.read_status();
            }
            peer.send(last);
            peer.read();  // the host sends nothing more: the read ends with the connection
            EXPECT_TRUE(peer.failed());
            // This replaces the replies of an earlier run, so statuses holds those of the latest
            // one.
            statuses = peer.statuses();
        });
        // ASSERT_TRUE can't be used here, because it returns nothing and this function has to
        // return a value.
        EXPECT_TRUE(backup.client());
        auto result = mb::process_dl_loop(*backup.client(), root, delegate);
        // Dropping the client closes the connection, which ends the script's last read. It has to
        // come before join(), or both sides would wait for each other. After join() the script is
        // done and statuses may be read.
        backup.client() = std::unexpected(phonelink::PhonelinkError(phonelink::PhonelinkError::Kind::Socket));
        backup.join();
        return result;
    }
};

TEST_F(DlLoop, AnswersEachRequest) {
    dir.write("root/existing", "x");
    dir.write("root/x", "moved");
    struct Case {
        plist::Value request;
        plist::Array reply;
        std::vector<std::string> calls;
    };
    delegate.free_space = 123456;
    // The cases build on each other: x is moved to y/z, and y/z is later copied to c/d, so their
    // order must stay. Tags have to match exactly, hence the misspelt and the lengthened one. A
    // listing of something missing or misnamed succeeds with an empty dictionary, and a removal
    // passes over "gone" and 5 and still succeeds. Targets that map to the root are refused before
    // the delegate is called.
    const Case cases[] = {
        {plist::Array{"DLMessageGetFreeDiskSpace", "ignored"}, status(0, E, 123456), {"free ."}},
        {plist::Array{"DLMessagePing"}, status(-1, "Operation not supported", E), {}},
        {plist::Array{"DLMessageGetFreeDiskSpacE"}, status(-1, "Operation not supported", E), {}},
        {plist::Array{"DLMessageCopyItemX", "a", "b"}, status(-1, "Operation not supported", E), {}},
        {plist::Array{"DLMessageCreateDirectory"}, status(-1, E, E), {}},
        {plist::Array{"DLMessageCreateDirectory", "new/dir"}, status(0, E, E), {"mkdir new/dir"}},
        {plist::Array{"DLMessageCreateDirectory", "/.."}, status(-1, E, E), {}},
        {plist::Array{"DLContentsOfDirectory", "missing"}, status(0, E, plist::Dict{}), {}},
        {plist::Array{"DLContentsOfDirectory", 7}, status(0, E, plist::Dict{}), {}},
        {plist::Array{"DLMessageMoveFiles", [] {
             plist::Dict d;
             d.set("x", "y/z");
             return d;
         }()},
         status(0, E, plist::Dict{}), {"mkdir y", "rename x y/z"}},
        {plist::Array{"DLMessageMoveItems", "not a dict"}, status(-1, E, plist::Dict{}), {}},
        {plist::Array{"DLMessageRemoveFiles", plist::Array{"gone", 5, "existing"}}, status(0, E, plist::Dict{}),
         {"remove existing"}},
        {plist::Array{"DLMessageRemoveItems", plist::Array{"/"}}, status(-1, E, plist::Dict{}), {}},
        {plist::Array{"DLMessageCopyItem", "y/z"}, status(-1, E, plist::Dict{}), {}},
        {plist::Array{"DLMessageCopyItem", "y/z", "c/d"}, status(0, E, plist::Dict{}), {"mkdir c", "copy y/z c/d"}},
        {plist::Array{"DLMessageCopyItem", "y/z", "."}, status(-1, E, plist::Dict{}), {}},
    };
    for (const Case& c : cases) {
        // Without this the calls of earlier cases would be compared too.
        delegate.calls.clear();
        ASSERT_TRUE(run({c.request}));
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0], c.reply) << *c.request.as_array()->front().as_string();
        EXPECT_EQ(delegate.calls, c.calls) << *c.request.as_array()->front().as_string();
    }
    EXPECT_TRUE(fs::exists(root / "new" / "dir"));
    EXPECT_FALSE(fs::exists(root / "existing"));
    EXPECT_EQ(tk_test::read_text(root / "c" / "d"), "moved");
    // The request to remove "/" left the root in place.
    EXPECT_TRUE(fs::exists(root));
}

TEST_F(DlLoop, FailedMovesAndRemovalsStopAtTheFirstFailure) {
    plist::Dict moves;
    moves.set("a", "b");
    moves.set("c", "d");
    // The delegate is told to fail these two calls; creating folders still works.
    delegate.failing = {"rename", "remove"};
    dir.write("root/p", "");
    dir.write("root/q", "");
    ASSERT_TRUE(run({plist::Array{"DLMessageMoveFiles", moves}, plist::Array{"DLMessageRemoveFiles", plist::Array{"p", "q"}}}));
    EXPECT_EQ(statuses[0], status(-1, E, plist::Dict{}));
    EXPECT_EQ(statuses[1], status(-1, E, plist::Dict{}));
    // The move of c and the removal of q were never tried. "mkdir ." makes the parent of b, which
    // is the root itself. The second request was still answered, so a failure ends its own request
    // and not the loop.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"mkdir .", "rename a b", "remove p"}));
}

TEST_F(DlLoop, ListsAFolder) {
    fs::create_directories(root / "d" / "a");
    dir.write("root/d/b", "0123456789");
    // The leading slash is dropped, so "/d" means d inside the root.
    ASSERT_TRUE(run({plist::Array{"DLContentsOfDirectory", "/d"}}));
    const plist::Dict* listing = statuses[0][3].as_dict();
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->size(), 2u);
    const plist::Dict* a = listing->find("a")->as_dict();
    const plist::Dict* b = listing->find("b")->as_dict();
    EXPECT_EQ(*a->find("DLFileType"), plist::Value("DLFileTypeDirectory"));
    EXPECT_EQ(*b->find("DLFileType"), plist::Value("DLFileTypeRegular"));
    EXPECT_EQ(*b->find("DLFileSize"), plist::Value(10));
    ASSERT_TRUE(b->find("DLFileModificationDate") && b->find("DLFileModificationDate")->as_date());
    // The order of the keys is checked as well as their values: type first, date third.
    EXPECT_EQ(b->entries()[0].key, "DLFileType");
    EXPECT_EQ(b->entries()[2].key, "DLFileModificationDate");
}

TEST_F(DlLoop, EndsOnTheFinalMessages) {
    plist::Dict final_status;
    final_status.set("ErrorCode", 0);
    auto with_dict = run({}, plist::Array{"DLMessageProcessMessage", final_status});
    // The first test is for an error, the second for a missing dictionary.
    ASSERT_TRUE(with_dict && *with_dict);
    EXPECT_EQ(**with_dict, final_status);
    for (plist::Value last : {plist::Value(plist::Array{"DLMessageProcessMessage", "text"}),
                              plist::Value(plist::Array{"DLMessageProcessMessage"}),
                              plist::Value(plist::Array{"DLMessageDisconnect"})}) {
        auto r = run({}, last);
        ASSERT_TRUE(r);
        // Success without a dictionary: the phone ended the session but gave no final status.
        EXPECT_FALSE(r->has_value());
        // Final messages get no status reply.
        EXPECT_TRUE(statuses.empty());
    }
    // A tag that is no string is an error that ends the loop, whereas an unknown string tag only
    // gets a -1 reply.
    auto bad = run({}, plist::Array{42});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "unexpected response from device: invalid DL message format: expected array with string tag");
}

TEST_F(DlLoop, ReportsThePercentageOfMovesAndRemovals) {
    // The integer 42 isn't taken as a percentage; the value has to be a real number like the 42.5
    // below.
    ASSERT_TRUE(run({plist::Array{"DLMessageRemoveItems", plist::Array{}, 0, 42}}));
    EXPECT_TRUE(delegate.progress.empty());
    ASSERT_TRUE(run({plist::Array{"DLMessageRemoveItems", plist::Array{}, 0, 42.5},
                     plist::Array{"DLMessageMoveItems", plist::Dict{}, 0, 30.0}}));
    ASSERT_EQ(delegate.progress.size(), 2u);
    EXPECT_EQ(delegate.progress[0].percent, 42.5);
    EXPECT_EQ(delegate.progress[1].percent, 42.5);  // a lower percentage never lowers it
}

TEST_F(DlLoop, BackupRequestNamesThePhone) {
    ScriptedBackup backup([](BackupPeer& peer) {
        plist::Dict request;
        // Without a target or source given, both are the phone's own identifier.
        request.set("MessageName", "Backup");
        request.set("TargetIdentifier", "U");
        request.set("SourceIdentifier", "U");
        EXPECT_EQ(peer.read(), plist::Value(plist::Array{"DLMessageProcessMessage", request}));
        peer.send(plist::Array{"DLMessageDisconnect"});
    }, true, "U");
    ASSERT_TRUE(backup.client());
    auto r = backup.client()->backup_from_path(root, std::nullopt, std::nullopt, delegate);
    ASSERT_TRUE(r);
    // The phone's folder is made before the loop starts, although the phone asked for nothing.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"mkdir U"}));
    EXPECT_TRUE(fs::is_directory(root / "U"));

    ScriptedBackup anonymous([](BackupPeer& peer) {
        peer.read();
        EXPECT_TRUE(peer.failed());  // nothing was sent
    }, true, std::nullopt);
    ASSERT_TRUE(anonymous.client());
    // The refusal comes before the first byte, so the script's read finds only the end of the
    // connection.
    auto refused = anonymous.client()->backup_from_path(root, std::nullopt, std::nullopt, delegate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "device does not have pairing file");
}

}  // namespace
