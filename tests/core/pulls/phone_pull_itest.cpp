// Pulls from the simulated phone: its daemon, lockdown under TLS, the
// installation proxy and a scripted backup service.
#include <gtest/gtest.h>

#include "backup/friendly.hpp"
#include "backup/phones.hpp"
#include "foundation/backup_files.hpp"
#include "phone_backup.hpp"
#include "platform/words.hpp"
#include "pulls/phone_pull.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace names = tk_core::library::backup_names;
namespace backup = tk_core::backup;
namespace phase = tk_core::backup::phase;
namespace plist = tk_core::plist;
using namespace std::chrono_literals;
using backup::BackupMode;
using tk_test::PhoneBackup;
using tk_test::PhoneFile;

// Serves both as the simulated phone's identifier and as the name of the folder the backup arrives
// in.
const std::string udid = "00008030-001A2B3C4D5E6F70";

// A file that raises no milestone of its own. The character repeated 40 times makes the file name,
// so 'b' lands in bb/ under the backup folder; size is what the transfer counts.
PhoneFile other_file(char c, std::uint64_t size = 1000) {
    return {tk_test::backup_path(udid, std::string(40, c)), std::string(1, c), size};
}
PhoneFile sms() {
    return tk_test::plain_database(udid, names::sms_db);
}
PhoneFile address_book() {
    return tk_test::plain_database(udid, names::address_book);
}
PhoneFile chat_storage() {
    return tk_test::plain_database(udid, names::whatsapp_chat_storage);
}
PhoneFile manifest() {
    return {udid + "/Manifest.plist", "<plist/>"};
}

// Shared ownership lets a test keep a pointer and read the lookups after the phone has answered
// them.
std::shared_ptr<tk_test::InstalledApps> apps(std::vector<std::string> ids) {
    auto a = std::make_shared<tk_test::InstalledApps>();
    a->bundle_ids = std::move(ids);
    return a;
}

// Holds one simulated phone and all that a pull against it needs. A test attaches a device, may
// change step, patience or on_report, calls run, and then reads the reports and what the phone
// saw. The order of phone and env matters: env takes the socket path from phone, and members are
// destroyed in reverse, so the variable is released before the phone goes away.
struct Pull {
    tk_test::SimulatedPhone phone;
    tk_test::ScopedEnv env{"TK_USBMUXD_SOCKET", phone.socket_path()};
    tk_test::TempDir dir;
    std::atomic<bool> cancel{false};
    std::vector<backup::Progress> reports;
    std::vector<std::chrono::milliseconds> report_times;  // the clock when each report went out
    std::chrono::steady_clock::time_point now{};
    std::chrono::milliseconds step = 1000ms;  // how far the clock moves at each reading
    std::function<void(const backup::Progress&)> on_report;
    backup::PullPatience patience;
    // Handed to the phone's backup service by attach, which notes there the request it got, the
    // files it sent and whether the host left.
    std::shared_ptr<tk_test::PhoneBackupSeen> seen = std::make_shared<tk_test::PhoneBackupSeen>();

    tk_test::SimDevice device(std::uint32_t id = 1) {
        return tk_test::SimDevice::typical(phone.certs(), id, udid);
    }
    // Call before run. The defaults describe a phone with WhatsApp installed that speaks TLS;
    // tests that need another kind of device call attach_backup_phone themselves.
    void attach(PhoneBackup b,
                std::shared_ptr<tk_test::InstalledApps> installed = apps({"net.whatsapp.WhatsApp"}),
                bool tls = true) {
        tk_test::attach_backup_phone(phone, device(), std::move(b), tls, std::move(installed), seen);
    }
    fs::path destination() const { return dir / "2025-03-01 09.30.05"; }
    fs::path backup_dir() const { return destination() / udid; }

    // Runs the pull with both clocks injected: the steady one moves only when it is read, by step,
    // and the calendar one stands still at 09:30:05. Pacing therefore depends on the number of
    // readings and not on the speed of the machine.
    std::expected<backup::Outcome, tk_core::library::Error> run(BackupMode mode, bool whatsapp_wanted = true,
                                                                std::string_view which = udid) {
        backup::PullClock clock{
            [this] { return now += step; },
            [] { return tk_core::time::UtcTime::parse_rfc3339("2025-03-01T09:30:05Z").value(); }};
        auto result = backup::run(
            destination(), which, mode, true, whatsapp_wanted, cancel,
            [this](backup::Progress p) {
                // Looks at now without advancing it, so recording a report does not disturb the
                // pacing. One time is pushed for each report, which keeps report_times[i] paired
                // with reports[i].
                report_times.push_back(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()));
                // Runs inside the pull's own callback, so a test can raise cancel at an exact
                // point of the transfer. It comes before the move below, which empties p.
                if (on_report) on_report(p);
                reports.push_back(std::move(p));
            },
            clock, patience);
        // Lets the phone finish its side before a test reads seen, the started services or the
        // lookups.
        phone.wait_idle();
        return result;
    }
    // Leaves out the copying reports, whose number depends on the pacing, so tests can compare an
    // exact list of phases.
    std::vector<std::string> milestones() const {
        std::vector<std::string> out;
        for (const auto& r : reports)
            if (r.phase != phase::copying) out.push_back(r.phase);
        return out;
    }
};

std::vector<std::string> texts(std::initializer_list<std::string_view> list) {
    return {list.begin(), list.end()};
}

TEST(PhonePull, WholeBackup) {
    Pull p;
    // Five files in batches of two travel as 2, 2 and 1. The messages come in the first batch and
    // the contacts in the second, which fixes the order of the milestones below.
    p.attach({.files = {other_file('a'), sms(), address_book(), other_file('b'), manifest()},
              .files_per_batch = 2});
    auto outcome = p.run(BackupMode::full);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->backup_dir, p.backup_dir());
    EXPECT_EQ(outcome->device.model, "iPhone 15 Pro (iPhone16,1)");
    EXPECT_EQ(outcome->device.udid, udid);
    EXPECT_TRUE(outcome->complete);
    EXPECT_FALSE(outcome->stopped_early);
    EXPECT_FALSE(outcome->note);
    EXPECT_FALSE(outcome->encrypted);
    EXPECT_EQ(outcome->kept_bytes, 0u);
    EXPECT_TRUE(fs::exists(p.backup_dir() / "bb" / std::string(40, 'b')));
    EXPECT_EQ(p.milestones(),
              texts({phase::asking, phase::preparing, phase::messages, phase::contacts, phase::finished}));

    // One target and source, the checked UDID; no options; a full pull asks nothing about apps.
    plist::Dict request = *p.seen->request;
    EXPECT_EQ(*request.find("MessageName"), plist::Value("Backup"));
    EXPECT_EQ(*request.find("TargetIdentifier"), plist::Value(udid));
    EXPECT_EQ(*request.find("SourceIdentifier"), plist::Value(udid));
    EXPECT_EQ(request.find("Options"), nullptr);
    EXPECT_EQ(p.phone.started_services(), texts({"com.apple.mobilebackup2"}));

    auto record = backup::read_pull_info(p.backup_dir());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mode, BackupMode::full);
    EXPECT_TRUE(record->keep);
    EXPECT_FALSE(record->encrypted);
    EXPECT_EQ(record->device, outcome->device);
    EXPECT_EQ(record->started_at.to_rfc3339(), "2025-03-01T09:30:05Z");
    // The record belongs inside the folder named by the UDID, not one level up beside it.
    EXPECT_FALSE(fs::exists(p.destination() / "pull.json"));
    // The first 15 characters cover the opening brace, the key and the opening quote of its value,
    // so this pins backup_dir as the first key and the output as free of spaces.
    EXPECT_EQ(tk_core::json::dump(backup::to_json(*outcome).value()).substr(0, 15), R"({"backup_dir":")");
}

// A messages-only pull ends once the databases it waits for have arrived. Which ones those are
// depends on whether WhatsApp is wanted and, if so, on what the installation proxy answers.
TEST(PhonePull, MessagesOnlyStopsEarly) {
    struct Case {
        const char* name;
        bool whatsapp_wanted;
        std::shared_ptr<tk_test::InstalledApps> installed;
        bool whatsapp_arrives;  // the WhatsApp database arrives before the stop
        std::vector<std::string> services;
    };
    const std::string proxy = "com.apple.mobile.installation_proxy";
    const std::string service = "com.apple.mobilebackup2";
    const Case cases[] = {
        {"WhatsApp wanted and installed",
         true,
         apps({"com.example", "net.whatsapp.WhatsApp"}),
         true,
         {proxy, service}},
        {"WhatsApp wanted, not installed", true, apps({"com.example"}), false, {proxy, service}},
        {"WhatsApp not wanted", false, apps({"net.whatsapp.WhatsApp"}), false, {service}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pull p;
        // Copies the pointer, not the object, so the lookups the phone receives can be read
        // through it later.
        auto installed = c.installed;
        // The batches are sms, a, contacts; then b, chat storage, c; then d. Without WhatsApp the
        // pull stops at b, the first file after the contacts. With it the pull goes on through the
        // chat storage and refuses c, in the middle of the second batch.
        p.attach({.files = {sms(), other_file('a'), address_book(), other_file('b'), chat_storage(),
                            other_file('c'), other_file('d')},
                  .files_per_batch = 3},
                 installed);
        auto outcome = p.run(BackupMode::messages_only, c.whatsapp_wanted);
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_TRUE(outcome->stopped_early);
        EXPECT_FALSE(outcome->complete);
        EXPECT_FALSE(outcome->note);
        EXPECT_EQ(p.reports.back().phase, phase::stopped_early);
        // The pull is the side that leaves; the phone still had files to send.
        EXPECT_TRUE(p.seen->host_left);
        // Nothing from the refused file on was created.
        auto arrived = [&](const PhoneFile& f) { return fs::exists(p.destination() / f.path); };
        EXPECT_TRUE(arrived(sms()) && arrived(other_file('a')) && arrived(address_book()));
        EXPECT_EQ(arrived(other_file('b')), c.whatsapp_arrives);
        EXPECT_EQ(arrived(chat_storage()), c.whatsapp_arrives);
        EXPECT_FALSE(arrived(other_file('c')) || arrived(other_file('d')));
        EXPECT_EQ(p.phone.started_services(), c.services);
        EXPECT_EQ(backup::read_pull_info(p.backup_dir())->mode, BackupMode::messages_only);
        // No report of such a pull may carry a total or a remaining time, since it ends before the
        // whole backup has come over.
        for (const auto& r : p.reports) {
            EXPECT_EQ(r.bytes_total_est, 0u);
            EXPECT_FALSE(r.eta_s);
        }
        // Two services mean the proxy was asked. It must be asked once, and for the one bundle ID
        // rather than for a list of all apps.
        if (c.services.size() == 2) {
            auto lookups = installed->requests();
            ASSERT_EQ(lookups.size(), 1u);
            EXPECT_EQ(*lookups[0].find("Command"), plist::Value("Lookup"));
            const plist::Dict& options = *lookups[0].find("ClientOptions")->as_dict();
            EXPECT_EQ(*options.find("ApplicationType"), plist::Value("User"));
            EXPECT_EQ(*options.find("BundleIDs"), plist::Value(plist::Array{"net.whatsapp.WhatsApp"}));
        }
    }
}

// Without an answer the pull cannot rule out that a WhatsApp database is still to come, so it must
// not stop after the contacts. None arrives here, so all four files are taken and the backup
// counts as complete.
TEST(PhonePull, AnUnansweredWhatsAppQuestionWaitsForWhatsApp) {
    Pull p;
    // No installation proxy on the phone: StartService answers InvalidService.
    p.attach({.files = {sms(), address_book(), other_file('a'), other_file('b')}}, nullptr);
    auto outcome = p.run(BackupMode::messages_only);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_FALSE(outcome->stopped_early);
    EXPECT_TRUE(outcome->complete);
    EXPECT_EQ(p.seen->sent(), 4u);
    EXPECT_EQ(p.reports.back().phase, phase::finished);
}

TEST(PhonePull, CancelDuringTheTransfer) {
    Pull p;
    p.attach({.files = {other_file('a'), sms(), other_file('b'), address_book(), other_file('c')}});
    p.on_report = [&](const backup::Progress& r) {
        // The messages report goes out when sms, the second file, has arrived, so the flag is up
        // before b is created.
        if (r.phase == phase::messages) p.cancel = true;
    };
    auto outcome = p.run(BackupMode::full);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "Backup cancelled.");
    // Cancelling keeps the files that already arrived but writes no pull.json, so the folder does
    // not read as a finished pull.
    EXPECT_TRUE(fs::exists(p.destination() / sms().path));
    EXPECT_FALSE(fs::exists(p.destination() / other_file('b').path));
    EXPECT_FALSE(fs::exists(p.backup_dir() / "pull.json"));
    EXPECT_EQ(p.milestones().back(), phase::messages);
}

// An encrypted message database changes a messages-only pull: it has to run to the end, because
// the keys are in Manifest.plist and that file comes last here. Without the manifest the pull
// fails and leaves no record.
TEST(PhonePull, EncryptedBackupNeedsItsKeys) {
    for (bool with_manifest : {true, false}) {
        SCOPED_TRACE(with_manifest ? "with Manifest.plist" : "without");
        Pull p;
        PhoneBackup b{
            .files = {tk_test::encrypted_database(udid, names::sms_db), address_book(), other_file('a')}};
        if (with_manifest) b.files.push_back(manifest());
        p.attach(std::move(b));
        // With WhatsApp not wanted, a plain sms database would let this pull stop after the
        // contacts; here all four files are sent.
        auto outcome = p.run(BackupMode::messages_only, false);
        if (!with_manifest) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message(), backup::no_keys_sentence);
            EXPECT_FALSE(fs::exists(p.backup_dir() / "pull.json"));
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_TRUE(outcome->encrypted);
        EXPECT_FALSE(outcome->stopped_early);
        EXPECT_EQ(p.seen->sent(), 4u);
        EXPECT_TRUE(backup::read_pull_info(p.backup_dir())->encrypted);
        // The encrypted phase stands where the messages phase would be. The address book in this
        // backup is plain and still reports contacts.
        EXPECT_EQ(p.milestones(), texts({phase::asking, phase::preparing, phase::encrypted, phase::contacts,
                                         phase::finished}));
    }
}

// Builds the dictionary the phone ends with, leaving out a key whose argument is empty. The code
// is a plist value and not a number, so that a case can send it as text.
plist::Dict final_status(std::optional<plist::Value> code,
                         std::optional<std::string> description = std::nullopt) {
    plist::Dict d;
    if (code) d.set("ErrorCode", *code);
    if (description) d.set("ErrorDescription", *description);
    return d;
}

// Whether the messages arrived decides most endings: with them, an error or a lost connection
// becomes a note on a successful pull; without them, the pull fails. Codes 24 and 208 fail it even
// when the messages are there.
TEST(PhonePull, HowThePhoneEndsTheBackup) {
    struct Case {
        const char* name;
        PhoneBackup::Ending ending;
        plist::Dict status;
        bool with_messages;
        // Empty means the pull succeeds; only then are complete and note compared.
        std::string error;  // the pull fails with this
        bool complete;
        std::optional<std::string> note;
        // Number of files after which the phone drops the connection; the default is so large that
        // it never does.
        std::size_t hang_up_after = std::numeric_limits<std::size_t>::max();
    };
    const std::string e104 = "The iPhone ended the backup with error 104: Some files failed";
    // Code 104 after the messages still counts as complete and adds a note, while -17 at the same
    // point leaves the backup incomplete. A code sent as text is treated like no code at all, so
    // "24" ends well where the number 24 fails.
    const Case cases[] = {
        {"code 0", PhoneBackup::Ending::status, final_status(0), true, "", true, std::nullopt},
        {"no code", PhoneBackup::Ending::status, final_status(std::nullopt), true, "", true, std::nullopt},
        {"a code as text", PhoneBackup::Ending::status, final_status(plist::Value("24")), true, "", true,
         std::nullopt},
        {"a disconnect", PhoneBackup::Ending::disconnect, {}, true, "", true, std::nullopt},
        {"24 after the messages", PhoneBackup::Ending::status, final_status(24), true,
         std::string(backup::locked_sentence), false, std::nullopt},
        {"208", PhoneBackup::Ending::status, final_status(208), true,
         std::string(backup::encrypted_locked_sentence), false, std::nullopt},
        {"104 after the messages", PhoneBackup::Ending::status, final_status(104, "Some files failed"), true,
         "", true, std::string(backup::partial_sentence)},
        {"104 without the messages", PhoneBackup::Ending::status, final_status(104, "Some files failed"),
         false, e104, false, std::nullopt},
        {"another code", PhoneBackup::Ending::status, final_status(-17), true, "", false,
         "The iPhone ended the backup with error -17: no description"},
        {"a clean end without the messages", PhoneBackup::Ending::status, final_status(0), false,
         std::string(backup::no_messages_sentence), false, std::nullopt},
        {"cable pulled after the messages",
         PhoneBackup::Ending::status,
         {},
         true,
         "",
         false,
         "device socket io failed",
         2},
        {"cable pulled before",
         PhoneBackup::Ending::status,
         {},
         true,
         "device socket io failed",
         false,
         std::nullopt,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pull p;
        PhoneBackup b{.files = {other_file('a'), other_file('b')},
                      .ending = c.ending,
                      .final_status = c.status,
                      .hang_up_after = c.hang_up_after};
        // Puts the messages second, giving a, sms, b. Hanging up after 2 files thus cuts the line
        // just after the messages, and after 0 before anything arrived.
        if (c.with_messages) b.files.insert(b.files.begin() + 1, sms());
        p.attach(std::move(b));
        auto outcome = p.run(BackupMode::full);
        if (!c.error.empty()) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message(), c.error);
            EXPECT_FALSE(fs::exists(p.backup_dir() / "pull.json"));
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(outcome->complete, c.complete);
        EXPECT_EQ(outcome->note, c.note);
        EXPECT_FALSE(outcome->stopped_early);
        EXPECT_TRUE(fs::exists(p.backup_dir() / "pull.json"));
    }
}

// A phone that cannot be found or named must fail the pull before the first report, so not even
// the asking phase is seen.
TEST(PhonePull, FindingThePhone) {
    struct Case {
        const char* name;
        std::string udid;
        std::string error;
    };
    // The identifier becomes a folder below the destination, so "../00008030" would lead out of
    // it; it is refused for its form, as is one of 65 characters. The first case is well formed
    // and fails only because no such phone is attached.
    const Case cases[] = {
        {"not attached", "00008030-FFFFFFFFFFFFFFFF", std::string(backup::disconnected_sentence)},
        {"an identifier that cannot name a folder", "../00008030",
         std::string(backup::invalid_udid_sentence)},
        {"too long", std::string(65, 'a'), std::string(backup::invalid_udid_sentence)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pull p;
        p.attach({.files = {sms()}});
        auto outcome = p.run(BackupMode::full, true, c.udid);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), c.error);
        EXPECT_TRUE(p.reports.empty());
    }

    tk_test::TempDir nowhere;
    // Points the socket variable at a path in an empty directory where nothing listens, so the
    // device service itself cannot be reached. The call passes no progress callback and leaves
    // clock and patience at their defaults.
    tk_test::ScopedEnv env("TK_USBMUXD_SOCKET", (nowhere / "usbmuxd").string());
    std::atomic<bool> cancel{false};
    auto unreachable = backup::run(nowhere / "d", udid, BackupMode::full, false, true, cancel, nullptr);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), tk_core::platform::system_words().device_service_off);
}

// The same UDID is listed twice, first over the network as device 7 and then over USB as device 1.
// Only the USB entry has a backup service, so the InvalidService error shows that the pull went
// through the first entry.
TEST(PhonePull, APhoneListedTwiceIsPulledThroughItsFirstEntry) {
    Pull p;
    auto on_wifi = p.device(7);
    on_wifi.connection_type = "Network";
    // The explicit length of 8 is needed because the literal contains zero bytes, at which a plain
    // C string would end. Eight more zeros make 16 bytes.
    on_wifi.network_address = std::string("\x10\x02\x00\x00\xc0\xa8\x00\x09", 8) + std::string(8, '\0');
    p.phone.add_device(on_wifi);  // first in the list, and its backup service is not set up
    p.attach({.files = {sms()}});
    auto outcome = p.run(BackupMode::full);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "unknown error `InvalidService` returned from device");
    // Described from its USB entry all the same.
    auto records = p.phone.lockdown_records();
    // The last lockdown record belongs to device 7, the entry used for the pull, and not to the
    // USB one.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().device_id, 7u);
}

// A phone that does not answer its describing stops the pull at once with the sentence that says
// so, before any other request could wait out its own patience; a second phone that does not answer
// is never asked, so it holds up no pull of the phone beside it.
TEST(PhonePull, APhoneThatDoesNotAnswerStopsItsPullAndHoldsUpNoOther) {
    for (const bool target_silent : {true, false}) {
        SCOPED_TRACE(target_silent ? "the pulled phone" : "the phone beside it");
        Pull p;
        // Shortens the wait for an unanswered request, so the silent phone is given up after a
        // fraction of a second.
        p.patience.requests = 300ms;
        auto silent = tk_test::SimDevice::typical(p.phone.certs(), 2, target_silent ? udid : "00008030-00FFFFFFFFFFFFFF");
        silent.lockdown_silent = true;
        if (target_silent) {
            p.phone.add_device(silent);
            // Nothing else is attached, so the silent phone is the only one with this UDID; the
            // pull must end before any report and before a service is started.
            auto outcome = p.run(BackupMode::full);
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message(), backup::silent_phone_sentence);
            EXPECT_TRUE(p.reports.empty());
            EXPECT_TRUE(p.phone.started_services().empty());
            continue;
        }
        // Added before the answering phone, so a pull that described the devices in list order
        // would meet the silent one first.
        p.phone.add_device(silent);
        p.attach({.files = {sms()}});
        auto outcome = p.run(BackupMode::full);
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(outcome->device.name, "Anna's iPhone");
        for (const auto& record : p.phone.lockdown_records()) EXPECT_NE(record.device_id, 2u);
    }
}

TEST(PhonePull, ANetworkOnlyPhoneIsPulledWithoutDescription) {
    Pull p;
    auto device = p.device();
    device.connection_type = "Network";
    device.network_address = std::string("\x10\x02\x00\x00\xc0\xa8\x00\x09", 8) + std::string(8, '\0');
    // Goes around Pull::attach, which always uses the device from device(). The null app list does
    // no harm, since a full pull does not ask about apps.
    tk_test::attach_backup_phone(p.phone, device, {.files = {sms()}}, true, nullptr, p.seen);
    auto outcome = p.run(BackupMode::full);
    ASSERT_TRUE(outcome) << outcome.error().message();
    // With no USB entry to describe it from, the device information stays at its defaults and the
    // pull still succeeds.
    EXPECT_EQ(outcome->device, tk_core::library::DeviceInfo{});
}

TEST(PhonePull, AnUntrustedPhoneGetsTheTrustSentence) {
    Pull p;
    auto device = p.device();
    // Removes the pairing, so the pull gets as far as reporting that it is asking and then fails
    // with the trust sentence.
    device.pair_record.reset();
    tk_test::attach_backup_phone(p.phone, device, {.files = {sms()}}, true, nullptr, p.seen);
    auto outcome = p.run(BackupMode::full);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), backup::trust_sentence());
    EXPECT_EQ(p.milestones(), texts({phase::asking}));
}

TEST(PhonePull, AnUnwritablePullRecordKeepsWhatArrivedAndSaysSo) {
    struct Case {
        const char* name;
        plist::Dict status;
        std::string note_before;  // what the note says of the ending, before the record's sentence
    };
    // The record's sentence must not replace an earlier note: after 104 the note holds the partial
    // sentence, a space, and then the sentence about the record.
    const Case cases[] = {
        {"a clean end", final_status(0), ""},
        {"104 after the messages", final_status(104, "Some files failed"), std::string(backup::partial_sentence) + " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pull p;
        // The phone makes a folder where the record must go.
        p.attach({.files = {sms(), {udid + "/pull.json/x", "x"}}, .final_status = c.status});
        auto outcome = p.run(BackupMode::full);
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_FALSE(outcome->recorded);
        ASSERT_TRUE(outcome->note);
        // Only the start is compared, because the reason that follows the colon is not fixed by
        // this test.
        EXPECT_TRUE(outcome->note->starts_with(
            c.note_before + "The backup arrived, but its record could not be written, so it cannot be saved with "
                            "your pulls: "))
            << *outcome->note;
        EXPECT_TRUE(fs::exists(p.destination() / sms().path));
    }
}

TEST(PhonePull, ProgressIsPacedOnTheInjectedClock) {
    Pull p;
    // At 150 ms a reading, three readings after a report make 450 ms, which is too soon; the
    // fourth makes 600 ms and allows the next copying report.
    p.step = 150ms;
    std::vector<PhoneFile> files;
    for (char c : std::string("abcdefgh")) files.push_back(other_file(c, 600'000));
    // The order becomes a to d, sms, then e to h: nine files in three batches, with the messages
    // in the middle one.
    files.insert(files.begin() + 4, sms());
    p.attach({.files = files, .files_per_batch = 3});
    auto outcome = p.run(BackupMode::full);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(p.milestones(), texts({phase::asking, phase::preparing, phase::messages, phase::finished}));
    std::size_t copying = 0;
    // Starts at 1 because each report is measured against the one before it, whatever its phase. A
    // copying report must therefore also keep 500 ms from a milestone, while milestones themselves
    // are not held to the gap.
    for (std::size_t i = 1; i < p.reports.size(); ++i) {
        if (p.reports[i].phase != phase::copying) continue;
        ++copying;
        EXPECT_GE(p.report_times[i] - p.report_times[i - 1], 500ms) << i;
        EXPECT_GE(p.reports[i].bytes_done, p.reports[i - 1].bytes_done);
    }
    // Without this the loop would pass even if no copying report had been sent.
    EXPECT_GT(copying, 0u);
    EXPECT_EQ(p.reports.back().files, 9u);
    // Eight files of 600'000 bytes and the 4096-byte sms database make 4'804'096, so the last
    // report must cover every byte, including those no copying report showed.
    EXPECT_EQ(p.reports.back().bytes_done, 8u * 600'000 + 4096);
}

}  // namespace
