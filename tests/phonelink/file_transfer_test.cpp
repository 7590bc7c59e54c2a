/*
 * Runs the host's device-link loop against a scripted phone and checks both directions of file
 * transfer. A test builds the phone's message and raw byte stream, run() plays them over a
 * connection, and the assertions then look at the folder under root, the calls and progress
 * recorded by the delegate, the host's status reply and, for downloads, the bytes it sent. An
 * upload stream is a row of files, a name header and then blocks for a file, and a zero length
 * where the next header would start ends the batch. A file the phone could not read does not fail
 * the batch, while a host-side write error or a lost connection does.
 */
#include "services/file_transfer.hpp"

#include <gtest/gtest.h>

#include "backup_peer.hpp"
#include "services/dl_loop.hpp"
#include "temp_dir.hpp"

namespace mb = phonelink::services::mobilebackup2;
namespace plist = tk_core::plist;
namespace fs = std::filesystem;
using tk_test::BackupPeer;
using tk_test::code_block;
using tk_test::data_block;
using tk_test::ScriptedBackup;
using tk_test::u32_be;
using tk_test::upload_file;

namespace {

const plist::Value E{std::string(mb::empty_parameter)};
// The reply to a download without errors and to an upload batch, even one in which the phone
// failed to read a file: code 0, the empty parameter as text and an empty dictionary.
const plist::Array ok_reply{"DLMessageStatusResponse", 0, E, plist::Dict{}};

// Both strings carry their own big-endian length, so header("f") is 4 + 4 + 4 + 1 = 13 bytes. The
// text "name" appears in none of the expected paths below; the second string decides where the
// file goes.
std::string header(std::string_view path) { return u32_be(4) + "name" + u32_be(static_cast<std::uint32_t>(path.size())) + std::string(path); }

class Transfers : public ::testing::Test {
protected:
    // Declaration order matters here: root is initialised from dir, and delegate from root.
    tk_test::TempDir dir;
    fs::path root = dir / "root";
    tk_test::RecordingDelegate delegate{root};
    std::vector<plist::Array> statuses;
    std::string sent;  // the host's raw stream of a download
    bool hang_up = false;  // the phone closes the connection after its stream

    void SetUp() override { fs::create_directories(root); }

    // The phone sends `message` and then `stream`; it then reads the host's reply
    // (after `download` raw bytes, when it asked for files) and disconnects.
    std::expected<std::optional<plist::Dict>, phonelink::PhonelinkError> run(plist::Array message, std::string stream,
                                                                            std::size_t download = 0) {
        // The script captures the arguments and the fixture by reference, so it must be joined
        // before run() returns.
        ScriptedBackup backup([&](BackupPeer& peer) {
            peer.send(plist::Value(message));
            peer.send_raw(stream);
            // This return skips the assignments below, so after a hang-up `sent` and `statuses`
            // still hold what an earlier run left there.
            if (hang_up) return peer.close();
            // The status reply follows the raw bytes on the same connection, so `download` must be
            // the exact length of the host's stream; otherwise read_status() would start in the
            // wrong place.
            sent = peer.read_raw(download);
            peer.read_status();
            // The disconnect message is what lets the loop end with success. It is skipped when
            // the host has already given up on the connection.
            if (!peer.failed()) peer.send(plist::Array{"DLMessageDisconnect"});
            statuses = peer.statuses();
        });
        EXPECT_TRUE(backup.client());
        auto result = mb::process_dl_loop(*backup.client(), root, delegate);
        // Replacing the client drops the host's end of the connection. This must come before
        // join(): after an early error the script may still be waiting for a reply, and the closed
        // connection is what ends that wait.
        backup.client() = std::unexpected(phonelink::PhonelinkError(phonelink::PhonelinkError::Kind::Socket));
        backup.join();
        return result;
    }
    auto upload(std::string stream, plist::Value percent = 0, plist::Value total = 0) {
        return run(plist::Array{"DLMessageUploadFiles", plist::Dict{}, percent, total}, std::move(stream));
    }
};

TEST_F(Transfers, UploadOfNothing) {
    ASSERT_TRUE(upload(u32_be(0)));
    EXPECT_EQ(statuses, std::vector<plist::Array>{ok_reply});
    EXPECT_TRUE(delegate.calls.empty());
    ASSERT_EQ(delegate.progress.size(), 1u);
    EXPECT_EQ(delegate.progress[0].batch_bytes, 0u);
}

TEST_F(Transfers, UploadsFiles) {
    dir.write("root/Snap/old", "older contents");
    // A success block creates the file even with no data before it, so the older contents must be
    // gone afterwards.
    std::string stream = header("Snap/old") + code_block(0x00);   // one success block: an empty file
    stream += header("skipped") + u32_be(0);                        // no blocks: skipped
    stream += header("/a/b/eight") + data_block("abc") + data_block("defgh") + u32_be(0);
    stream += upload_file("big", std::string(100000, 'z'), 40000);
    stream += u32_be(0);
    // The announced total is the data alone: 3 + 5 bytes for "eight" and 100000 for "big", without
    // headers or length prefixes.
    ASSERT_TRUE(upload(stream, 0, 100008));

    EXPECT_EQ(statuses, std::vector<plist::Array>{ok_reply});
    // Paths are reported as the phone wrote them, leading slash included, while the delegate calls
    // below use the path relative to root.
    EXPECT_EQ(delegate.received, (std::vector<std::string>{"Snap/old", "/a/b/eight", "big"}));
    EXPECT_EQ(delegate.received_contents[1], "abcdefgh");  // complete when reported
    EXPECT_EQ(delegate.received_contents[2].size(), 100000u);
    EXPECT_EQ(tk_test::read_text(root / "Snap" / "old"), "");
    EXPECT_FALSE(fs::exists(root / "skipped"));
    // The parent folder is made before the first block is looked at: the first "mkdir ." belongs
    // to "skipped", which gets no remove or write after it.
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{
                                  "mkdir Snap", "remove Snap/old", "write Snap/old", "mkdir .", "mkdir a/b",
                                  "remove a/b/eight", "write a/b/eight", "mkdir .", "remove big", "write big"}));
    ASSERT_EQ(delegate.progress.size(), 1u);
    EXPECT_EQ(delegate.progress[0].batch_bytes, 100008u);
    EXPECT_EQ(delegate.progress[0].batch_total, 100008u);
    EXPECT_EQ(delegate.progress[0].total_bytes, 100008u);
}

TEST_F(Transfers, FailedAndRefusedFilesAreNotKept) {
    dir.write("root/failed", "an older copy");
    // The error block ends this file without a zero length after it, and the file is deleted along
    // with the older copy it replaced.
    std::string stream = header("failed") + data_block("partial") + code_block(0x06, "phone could not read it");
    // "/" and ".." name no file below root, so they are refused. Their blocks still have to be
    // read off the stream, or the header of "after" would be looked for in the middle of them.
    stream += header("/") + data_block("into the root?") + u32_be(0);
    stream += header("..") + code_block(0x00);
    // The text inside a closing success block is not file data, so the file holds "fine" and
    // nothing more.
    stream += header("after") + data_block("fine") + code_block(0x00, "stray");
    stream += u32_be(0);
    ASSERT_TRUE(upload(stream));
    EXPECT_EQ(statuses, std::vector<plist::Array>{ok_reply});
    EXPECT_EQ(delegate.received, (std::vector<std::string>{"after"}));
    EXPECT_FALSE(fs::exists(root / "failed"));
    EXPECT_EQ(tk_test::read_text(root / "after"), "fine");
    EXPECT_TRUE(fs::is_directory(root));
}

TEST_F(Transfers, UploadProgressFollowsTheAnnouncedTotal) {
    std::string stream = header("f");
    for (int i = 0; i < 4; ++i) stream += data_block(std::string(262144, 'x'));
    stream += u32_be(0) + u32_be(0);
    ASSERT_TRUE(upload(stream, 50.0, 1048576));
    // Four blocks of 262144 bytes make up the announced 1048576. Four reports come from the blocks
    // and the fifth closes the batch.
    ASSERT_EQ(delegate.progress.size(), 5u);
    const auto& half = delegate.progress[1];
    EXPECT_EQ(half.batch_bytes, 524288u);
    EXPECT_EQ(half.batch_total, 1048576u);
    // The phone's 50 percent is the goal for the end of the batch, and reports are scaled towards
    // it: 524288 / 1048576 * 50 = 25.
    EXPECT_EQ(half.percent, 25.0);
    EXPECT_EQ(delegate.progress[4].percent, 50.0);
    EXPECT_EQ(delegate.progress[4].batch_bytes, 1048576u);
}

TEST_F(Transfers, UploadFailuresEndTheBackup) {
    // An error set by the delegate ends the loop with that same error, and the phone gets no
    // status reply.
    delegate.write_error = phonelink::PhonelinkError::unexpected_response("stopped by host");
    auto stopped = upload(header("f") + data_block("x") + u32_be(0) + u32_be(0));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "unexpected response from device: stopped by host");
    EXPECT_TRUE(statuses.empty());

    delegate.write_error.reset();
    delegate.failing = {"write-data"};
    auto full = upload(header("g") + data_block("x") + u32_be(0) + u32_be(0));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "internal error");
    EXPECT_EQ(full.error().carried_text(), "No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(root / "g"));

    delegate.failing.clear();
    hang_up = true;
    // The length counts the code byte, so 999 bytes of data are announced and 9 arrive before the
    // connection closes.
    auto cut = upload(header("h") + u32_be(1000) + '\x0c' + "only part");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "device socket io failed");
    EXPECT_FALSE(fs::exists(root / "h"));  // a partial file is not left behind

    // No name bytes follow and the phone hangs up, so waiting for the name would give a Socket
    // error. UnexpectedResponse shows that the length is refused before the name is read.
    auto long_name = upload(u32_be(mb::max_upload_name_length + 1));
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().kind(), phonelink::PhonelinkError::Kind::UnexpectedResponse);
}

TEST_F(Transfers, DownloadsFiles) {
    dir.write("root/d/full", std::string(32768, 'f'));
    dir.write("root/d/empty", "");
    // 32768 bytes of data fit in one block, whose length is 32769 because it includes the code
    // byte. The number 5 in the request leaves no trace in this stream.
    std::string expected = u32_be(6) + "d/full" + u32_be(32769) + '\x0c' + std::string(32768, 'f') + code_block(0x00);
    expected += u32_be(7) + "d/empty" + code_block(0x00);
    expected += u32_be(7) + "missing" + code_block(0x06, "not found");
    expected += u32_be(1) + "/" + code_block(0x06, "invalid arguments were passed");
    expected += u32_be(0);
    auto r = run(plist::Array{"DLMessageDownloadFiles", plist::Array{"d/full", "d/empty", 5, "missing", "/"}, 0, 40.0},
                 "", expected.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(sent, expected);
    plist::Dict multi;
    plist::Dict missing, root_entry;
    missing.set("DLFileErrorString", "not found");
    // A file that is not there gets -6; the other failures tested here get -1.
    missing.set("DLFileErrorCode", -6);
    root_entry.set("DLFileErrorString", "invalid arguments were passed");
    root_entry.set("DLFileErrorCode", -1);
    multi.set("missing", missing);
    multi.set("/", root_entry);
    // A failed entry turns the status of the whole batch into -13, with the failures keyed by the
    // path as requested. Files that were sent are not listed.
    EXPECT_EQ(statuses, (std::vector<plist::Array>{{"DLMessageStatusResponse", -13, "Multi status", multi}}));

    // One report per entry (the number included), then the end of the batch.
    ASSERT_EQ(delegate.progress.size(), 6u);
    EXPECT_EQ(delegate.progress[2].percent, 24.0);  // 3 of 5 towards 40
    EXPECT_EQ(delegate.progress[5].batch_bytes, 32768u);
    EXPECT_EQ(delegate.progress[5].percent, 40.0);
}

TEST_F(Transfers, DownloadOfAFolderFailsOnItsFirstRead) {
    fs::create_directories(root / "d");
    const std::string text = "Is a directory (os error 21)";
    std::string expected = u32_be(1) + "d" + code_block(0x06, text) + u32_be(0);
    // The message stops after the path list, so the missing progress items must be tolerated.
    ASSERT_TRUE(run(plist::Array{"DLMessageDownloadFiles", plist::Array{"d"}}, "", expected.size()));
    EXPECT_EQ(sent, expected);
    plist::Dict entry, multi;
    entry.set("DLFileErrorString", text);
    entry.set("DLFileErrorCode", -1);
    multi.set("d", entry);
    EXPECT_EQ(statuses, (std::vector<plist::Array>{{"DLMessageStatusResponse", -13, "Multi status", multi}}));
}

TEST_F(Transfers, DownloadWithoutPaths) {
    // Even without a path list the phone expects the four-byte end marker before the status reply.
    ASSERT_TRUE(run(plist::Array{"DLMessageDownloadFiles"}, "", 4));
    EXPECT_EQ(sent, u32_be(0));
    EXPECT_EQ(statuses, std::vector<plist::Array>{ok_reply});
}

}  // namespace
