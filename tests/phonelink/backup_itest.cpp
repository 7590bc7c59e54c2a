// A whole backup against the simulated phone: daemon, lockdown with TLS, and
// the backup service behind StartService.
#include <gtest/gtest.h>

#include "backup_peer.hpp"
#include "provider.hpp"
#include "services/mobilebackup2.hpp"
#include "simulated_phone.hpp"
#include "temp_dir.hpp"

namespace mb = phonelink::services::mobilebackup2;
namespace plist = tk_core::plist;
namespace fs = std::filesystem;
using phonelink::provider::UsbmuxdProvider;
using phonelink::usbmuxd::UsbmuxdAddr;
using tk_test::BackupPeer;

namespace {

constexpr std::uint16_t backup_port = 49170;

// One simulated phone with its device record and a folder for the backup. The order of the members
// matters: device takes its certificates from phone, so phone has to be constructed first.
struct Phone {
    tk_test::SimulatedPhone phone;
    tk_test::SimDevice device = tk_test::SimDevice::typical(phone.certs(), 1, "UDID-1");
    tk_test::TempDir dir;

    UsbmuxdProvider provider() {
        return UsbmuxdProvider(UsbmuxdAddr{UsbmuxdAddr::UnixSocket{phone.socket_path()}}, 0, "UDID-1", 1,
                               "threadkeep");
    }
    // The service is installed before the device is added, so the phone receives the record as the
    // installation left it. Changes to device.values must come before this call too.
    void serve(bool tls, tk_test::ScriptedBackup::Script script) {
        tk_test::install_backup_service(phone, device, backup_port, tls, std::move(script));
        phone.add_device(device);
    }
    // Counts how often the host asked the daemon for the pair record.
    std::size_t pair_record_requests() {
        std::size_t n = 0;
        for (const auto& r : phone.daemon_requests()) {
            if (const plist::Value* t = r.find("MessageType"); t && *t == plist::Value("ReadPairRecord")) ++n;
        }
        return n;
    }
};

TEST(BackupService, WholeBackupOverTls) {
    Phone p;
    std::vector<plist::Array> statuses;
    std::string downloaded;
    // The script plays the phone's side. Each request is followed by read_status(), since the host
    // answers each one before it takes the next; the replies pile up in this order and are checked
    // by index below.
    p.serve(true, [&](BackupPeer& peer) {
        plist::Value request = peer.read();
        const plist::Dict* dict = request.as_array() ? (*request.as_array())[1].as_dict() : nullptr;
        // Element 0 of the request is the message tag, element 1 its dictionary.
        EXPECT_TRUE(dict && *dict->find("TargetIdentifier") == plist::Value("UDID-1"));

        peer.send(plist::Array{"DLMessageGetFreeDiskSpace"});
        peer.read_status();
        peer.send(plist::Array{"DLMessageCreateDirectory", "UDID-1/Snapshot"});
        peer.read_status();
        peer.send(plist::Array{"DLMessageUploadFiles", plist::Dict{}, 10.0, 20});
        // Two files go up in one batch, and the zero word after them ends it.
        peer.send_raw(tk_test::upload_file("UDID-1/Snapshot/Manifest.db", "manifest bytes", 5) +
                      tk_test::upload_file("UDID-1/Snapshot/ab/abcdef", "message database") + tk_test::u32_be(0));
        peer.read_status();
        peer.send(plist::Array{"DLContentsOfDirectory", "UDID-1/Snapshot"});
        peer.read_status();
        peer.send(plist::Array{"DLMessageDownloadFiles", plist::Array{"UDID-1/Snapshot/Manifest.db"}, 0, 50.0});
        // That is 59 bytes: a length of 4, the name of 27, a block head of 5, the contents of 14,
        // a closing block of 5 and a final word of 4. A wrong sum would leave the status reply out
        // of step.
        downloaded = peer.read_raw(4 + 27 + 5 + 14 + 5 + 4);
        peer.read_status();
        // After this move the files live under Backup, which is why the removal that follows names
        // UDID-1/Backup/ab.
        plist::Dict moves;
        moves.set("UDID-1/Snapshot", "UDID-1/Backup");
        peer.send(plist::Array{"DLMessageMoveFiles", moves, 0, 90.0});
        peer.read_status();
        peer.send(plist::Array{"DLMessageRemoveFiles", plist::Array{"UDID-1/Backup/ab"}, 0, 95.0});
        peer.read_status();
        peer.send(plist::Array{"DLMessagePurgeDiskSpace"});
        peer.read_status();
        plist::Dict final_status;
        final_status.set("ErrorCode", 0);
        final_status.set("ErrorDescription", "done");
        peer.send(plist::Array{"DLMessageProcessMessage", final_status});
        statuses = peer.statuses();
    });

    auto client = mb::MobileBackup2Client::connect(p.provider());
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->protocol_version(), 2.1);
    EXPECT_EQ(client->connection().udid(), std::optional<std::string>("UDID-1"));
    // The plain service in the next test needs only one of these requests.
    EXPECT_EQ(p.pair_record_requests(), 2u);
    EXPECT_EQ(p.phone.started_services(), std::vector<std::string>{"com.apple.mobilebackup2"});

    fs::path root = p.dir / "pull";
    tk_test::RecordingDelegate delegate(root);
    auto result = client->backup_from_path(root, std::nullopt, std::nullopt, delegate);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(*(*result)->find("ErrorDescription"), plist::Value("done"));
    // The script copies its statuses after sending the final message, so backup_from_path() may
    // return before they are there. Wait for the phone before reading statuses or downloaded.
    p.phone.wait_idle();

    ASSERT_EQ(statuses.size(), 8u);
    for (std::size_t i : {0, 1, 2, 3, 5, 6}) EXPECT_EQ(statuses[i][1], plist::Value(0)) << i;
    // The last request, purging disk space, is answered with -1, and yet the backup goes on and
    // succeeds.
    EXPECT_EQ(statuses[7][1], plist::Value(-1));
    EXPECT_EQ(statuses[4][1], plist::Value(0));  // the download
    // The listing shows Manifest.db and the folder ab.
    EXPECT_EQ(statuses[3][3].as_dict()->size(), 2u);
    EXPECT_EQ(downloaded.substr(4 + 27 + 5, 14), "manifest bytes");
    EXPECT_EQ(delegate.received, (std::vector<std::string>{"UDID-1/Snapshot/Manifest.db", "UDID-1/Snapshot/ab/abcdef"}));
    EXPECT_EQ(tk_test::read_text(root / "UDID-1" / "Backup" / "Manifest.db"), "manifest bytes");
    EXPECT_FALSE(fs::exists(root / "UDID-1" / "Backup" / "ab"));
    ASSERT_FALSE(delegate.progress.empty());
    // The removal was the last request with a percentage, and the end of the backup doesn't raise
    // it to 100.
    EXPECT_EQ(delegate.progress.back().percent, 95.0);
    // 14 bytes of "manifest bytes" and 16 of "message database" went up, then the first 14 came
    // back down: 44.
    EXPECT_EQ(delegate.progress.back().total_bytes, 44u);  // 30 bytes up, 14 down
}

TEST(BackupService, PlainServiceOfAPhoneWithoutIdentifier) {
    Phone p;
    // This must happen before serve(), which hands the record to the phone.
    p.device.values.erase("UniqueDeviceID");
    p.serve(false, [](BackupPeer& peer) { peer.read(); });
    auto client = mb::MobileBackup2Client::connect(p.provider());
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_FALSE(client->connection().udid());
    EXPECT_EQ(p.pair_record_requests(), 1u);
    tk_test::RecordingDelegate delegate(p.dir / "pull");
    // Connecting works without an identifier, but a backup has to name its target, so the refusal
    // comes here. The text is the one of the InvalidHostID error.
    auto refused = client->backup_from_path(p.dir / "pull", std::nullopt, std::nullopt, delegate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "device does not have pairing file");
}

}  // namespace
