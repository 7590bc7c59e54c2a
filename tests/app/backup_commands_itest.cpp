// Pulling the simulated phone through the dispatcher: listed, pulled, trimmed, kept in the pull
// store and answered as its readable copy; a cancelled pull leaves no copy folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "backup/friendly.hpp"
#include "backup/phones.hpp"
#include "command_harness.hpp"
#include "foundation/backup_files.hpp"
#include "phone_backup.hpp"
#include "pulls/delegate.hpp"
#include "scoped_env.hpp"
#include "silent_peer.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace names = tk_core::library::backup_names;

const std::string udid = "00008030-001A2B3C4D5E6F70";

struct Harness : testing::Harness {
    tk_test::SimulatedPhone phone;
    tk_test::ScopedEnv env{"TK_USBMUXD_SOCKET", phone.socket_path()};

    explicit Harness(std::vector<tk_test::PhoneFile> extra = {},
                     std::function<void(std::size_t batch)> before_batch = {}) {
        tk_test::PhoneBackup b;
        b.before_batch = std::move(before_batch);
        b.files = {tk_test::plain_database(udid, names::sms_db),
                   tk_test::plain_database(udid, names::address_book),
                   {tk_test::backup_path(udid, std::string(40, 'a')), "a", 1000},
                   {udid + "/Manifest.plist", "<plist/>"}};
        b.files.insert(b.files.end(), extra.begin(), extra.end());
        tk_test::attach_backup_phone(phone, tk_test::SimDevice::typical(phone.certs(), 1, udid), std::move(b), true,
                                     nullptr);
    }
};

TEST(StartBackup, AKeptPullIsTrimmedSavedAndOpenedFromTheStore) {
    Harness h;
    json::Value phones = h.call("list_phones");
    ASSERT_EQ(phones.size(), 1u) << phones;
    EXPECT_EQ(phones[0]["udid"], udid);

    json::Value outcome = h.call("start_backup", {{"udid", udid}, {"mode", "full"}, {"keep", true}});
    ASSERT_TRUE(outcome.is_object()) << outcome;
    EXPECT_EQ(RUNNING.load(), 0u);
    const fs::path dir = outcome["backup_dir"].get<std::string>();
    EXPECT_TRUE(dir.parent_path().filename().string().starts_with("tk-vault-")) << dir;
    EXPECT_GT(outcome["removed_bytes"].get<std::uint64_t>(), 0u);  // the other file is not a kept type
    EXPECT_TRUE(fs::exists(dir / "3d" / std::string(names::sms_db)));
    EXPECT_TRUE(fs::is_empty(h.desktop.root / "Backups"));
    std::vector<std::string> phases;
    for (const auto& [name, payload] : h.events.all())
        if (name == "backup-progress") phases.push_back(json::Value::parse(payload)["phase"].get<std::string>());
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases[phases.size() - 2], "Removing everything that isn't messages");
    EXPECT_EQ(phases.back(), "Saving the pull");
    EXPECT_EQ(h.call("list_pulls")["pulls"].size(), 1u);
}

TEST(StartBackup, KeepingWhileLockedLeavesTheTrimmedCopyMarkedKept) {
    Harness h;
    fs::create_directories(h.desktop.root / "Protected.sparsebundle");
    EXPECT_EQ(h.call("start_backup", {{"udid", udid}, {"mode", "full"}, {"keep", true}}), "ERR Unlock first.");
    ASSERT_FALSE(fs::is_empty(h.desktop.root / "Backups"));
    const fs::path copy = fs::directory_iterator(h.desktop.root / "Backups")->path();
    auto info = tk_core::backup::read_pull_info(copy / udid);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->keep);
}

TEST(StartBackup, APullWhoseRecordCannotBeWrittenStaysAndSaysSo) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "one-time");
        // The phone makes a folder where the record must go.
        Harness h({{udid + "/pull.json/x", "x"}});
        json::Value outcome = h.call("start_backup", {{"udid", udid}, {"mode", "full"}, {"keep", keep}});
        ASSERT_TRUE(outcome.is_object()) << outcome;
        EXPECT_TRUE(outcome["note"].get<std::string>().starts_with("The backup arrived, but its record could not be written"))
            << outcome;
        const fs::path dir = outcome["backup_dir"].get<std::string>();
        EXPECT_EQ(dir.parent_path().parent_path(), h.desktop.root / "Backups");
        EXPECT_TRUE(fs::exists(dir / "3d" / std::string(names::sms_db)));
        EXPECT_EQ(h.call("list_pulls")["pulls"].size(), 0u);
    }
}

TEST(StartBackup, CancelledInTheMiddleLeavesNoCopyAndTheNextPullStartsAfresh) {
    Harness h;
    h.events.hook = [&](std::string_view name, const json::Value& payload) {
        if (name == "backup-progress" && payload["phase"] == "Messages received") h.call("cancel_backup");
    };
    EXPECT_EQ(h.call("start_backup", {{"udid", udid}, {"mode", "full"}, {"keep", false}}), "ERR Backup cancelled.");
    EXPECT_EQ(RUNNING.load(), 0u);
    EXPECT_TRUE(fs::is_empty(h.desktop.root / "Backups"));

    // The flag stays set until a pull starts: the next one clears it and runs to the end.
    h.events.hook = nullptr;
    ASSERT_TRUE(h.state.phone_pull.lock()->cancel->load());
    auto outcome = h.call("start_backup", {{"udid", udid}, {"mode", "full"}, {"keep", false}});
    ASSERT_TRUE(outcome.is_object()) << outcome;
    EXPECT_TRUE(fs::exists(fs::path(outcome["backup_dir"].get<std::string>()) / "3d" / std::string(names::sms_db)));
}

TEST(StartBackup, ASecondPullIsRefusedAndTheFirstStaysCancellable) {
    Harness h;
    const json::Value args = {{"udid", udid}, {"mode", "full"}, {"keep", false}};
    testing::Answer second;
    bool asked = false;
    h.events.hook = [&](std::string_view name, const json::Value&) {
        if (name != "backup-progress" || asked) return;
        asked = true;
        h.dispatcher.invoke("start_backup", args, second.reply());
        if (second.future.wait_for(60s) != std::future_status::ready) return;
        h.call("cancel_backup");
    };
    EXPECT_EQ(h.call("start_backup", args), "ERR Backup cancelled.");
    ASSERT_EQ(second.future.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(second.get(), "error: A pull from an iPhone is already running. Wait for it to finish, or cancel it.");
    EXPECT_EQ(RUNNING.load(), 0u);
    EXPECT_TRUE(fs::is_empty(h.desktop.root / "Backups"));

    // The slot is free again once the first has ended.
    h.events.hook = nullptr;
    EXPECT_TRUE(h.call("start_backup", args).is_object());
}

// The phone service accepts and never answers: the pull waits until the cancel, then ends as
// any cancelled pull does.
TEST(StartBackup, APullFromASilentServiceEndsAtTheCancel) {
    testing::Harness h;
    tk_test::SilentPeer silent;
    tk_test::ScopedEnv env{"TK_USBMUXD_SOCKET", silent.socket_path()};
    testing::Answer pulled;
    h.dispatcher.invoke("start_backup", {{"udid", udid}, {"mode", "full"}, {"keep", false}}, pulled.reply());
    ASSERT_TRUE(silent.wait_for_requests(1));
    EXPECT_EQ(h.call("cancel_backup"), nullptr);
    ASSERT_EQ(pulled.future.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(pulled.get(), "error: Backup cancelled.");
    EXPECT_EQ(RUNNING.load(), 0u);
    EXPECT_TRUE(!fs::exists(h.desktop.root / "Backups") || fs::is_empty(h.desktop.root / "Backups"));
}

const json::Value pull_args = {{"udid", udid}, {"mode", "full"}, {"keep", false}};

bool no_copy_left(const testing::Harness& h) {
    const fs::path backups = h.desktop.root / "Backups";
    return !fs::exists(backups) || fs::is_empty(backups);
}

// The answer of a command, or none when it still waits after a generous last resort.
std::optional<std::string> answer_of(testing::Harness& h, std::string_view command, json::Value args) {
    testing::Answer answer;
    h.dispatcher.invoke(command, std::move(args), answer.reply());
    if (answer.future.wait_for(60s) == std::future_status::ready) return answer.get();
    h.call("cancel_backup");  // lets a waiting pull end, so that the harness can close
    answer.future.wait();
    return std::nullopt;
}

// The service accepts and never answers. Its own requests have the short patience: listing and
// pulling give up with the cable sentence, the pull leaves no copy, and trying again is not
// refused as a pull still running.
TEST(PhonePatience, ASilentServiceIsGivenUpAfterTheShortPatience) {
    testing::Harness h;
    h.ctx.phone_patience.requests = 200ms;
    tk_test::SilentPeer silent;
    tk_test::ScopedEnv env{"TK_USBMUXD_SOCKET", silent.socket_path()};
    const std::string cable = "error: " + tk_core::backup::cable_sentence();
    for (const auto& [command, args] : std::vector<std::pair<std::string, json::Value>>{
             {"list_phones", json::Value::object()}, {"start_backup", pull_args}, {"start_backup", pull_args}}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(answer_of(h, command, args), cable);
        EXPECT_EQ(RUNNING.load(), 0u);
        EXPECT_TRUE(no_copy_left(h));
    }
}

// The daemon answers but the phone's lockdown never does: the phone is listed as not answering and
// the pull gives up saying so, each connection to the silent phone having asked it once.
TEST(PhonePatience, ASilentPhoneIsAskedOncePerConnection) {
    testing::Harness h;
    h.ctx.phone_patience.requests = 200ms;
    tk_test::SimulatedPhone phone;
    tk_test::ScopedEnv env{"TK_USBMUXD_SOCKET", phone.socket_path()};
    auto device = tk_test::SimDevice::typical(phone.certs(), 1, udid);
    device.lockdown_silent = true;
    phone.add_device(std::move(device));

    auto listed = answer_of(h, "list_phones", json::Value::object());
    ASSERT_TRUE(listed);
    const json::Value phones = json::Value::parse(*listed);
    ASSERT_EQ(phones.size(), 1u) << phones;
    EXPECT_TRUE(phones[0]["info"]["model"].is_null()) << phones;
    EXPECT_EQ(phones[0]["note"], tk_core::backup::silent_phone_sentence) << phones;
    EXPECT_EQ(answer_of(h, "start_backup", pull_args),
              "error: " + std::string(tk_core::backup::silent_phone_sentence));
    EXPECT_TRUE(no_copy_left(h));
    phone.wait_idle();
    const auto records = phone.lockdown_records();
    EXPECT_GE(records.size(), 2u);
    for (const auto& record : records) EXPECT_EQ(record.requests.size(), 1u);
}

// The phone prepares, then pauses between files, each time for longer than the short patience
// but alive: the transfer has the long patience, announced by the line that it may take a while,
// so the pull arrives whole.
TEST(PhonePatience, ASlowPhoneIsWaitedForThroughTheTransfer) {
    std::string line_at_first_pause;
    Harness h({}, [&h, &line_at_first_pause](std::size_t batch) {
        if (batch == 0) line_at_first_pause = json::Value::parse(h.events.all().back().second)["phase"].get<std::string>();
        if (batch < 2) std::this_thread::sleep_for(3s);
    });
    h.ctx.phone_patience.requests = 1s;
    json::Value outcome = h.call("start_backup", pull_args);
    ASSERT_TRUE(outcome.is_object()) << outcome;
    EXPECT_TRUE(fs::exists(fs::path(outcome["backup_dir"].get<std::string>()) / "3d" / std::string(names::sms_db)));
    EXPECT_EQ(line_at_first_pause, tk_core::backup::phase::preparing);
}

// The phone stops sending after the messages database, alive but without progress: the transfer
// ends after the long patience, and the pull keeps what arrived and says why it is not whole.
TEST(PhonePatience, ATransferWithoutProgressEndsAfterTheLongPatience) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    Harness h({}, [released](std::size_t batch) {
        if (batch == 1) released.wait();
    });
    h.ctx.phone_patience.transfer = 1s;
    auto pulled = answer_of(h, "start_backup", pull_args);
    release.set_value();
    ASSERT_TRUE(pulled) << "the pull waited for the stalled phone";
    ASSERT_FALSE(pulled->starts_with("error:")) << *pulled;
    const json::Value outcome = json::Value::parse(*pulled);
    ASSERT_TRUE(outcome.is_object()) << *pulled;
    EXPECT_FALSE(outcome["complete"].get<bool>());
    EXPECT_EQ(outcome["note"], tk_core::backup::cable_sentence());
}

// The phone is held while it prepares and the user cancels: the long wait ends at once.
TEST(PhonePatience, ACancelEndsTheLongWaitAtOnce) {
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    Harness h({}, [&h, released](std::size_t batch) {
        if (batch != 0) return;
        EXPECT_EQ(h.call("cancel_backup"), nullptr);
        released.wait();
    });
    testing::Answer pulled;
    h.dispatcher.invoke("start_backup", pull_args, pulled.reply());
    const bool answered = pulled.future.wait_for(60s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered) << "the pull waited for the held phone after the cancel";
    EXPECT_EQ(pulled.get(), "error: Backup cancelled.");
    EXPECT_EQ(RUNNING.load(), 0u);
    EXPECT_TRUE(no_copy_left(h));
}

}  // namespace
}  // namespace threadkeep
