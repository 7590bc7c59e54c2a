#pragma once
// Pulling a backup from one iPhone attached by cable into a folder: find the
// phone through the multiplexing service, describe it, ask whether WhatsApp is
// installed when that decides how far a messages-only pull must go, run the
// phone's backup service through the pull's delegate, judge how the backup
// ended, and write "pull.json". Nothing is trimmed, saved or deleted here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/pull_info.hpp"
#include "common/json.hpp"
#include "foundation/error.hpp"
#include "foundation/source.hpp"
#include "provider.hpp"
#include "pulls/delegate.hpp"

namespace tk_core::backup {

// The result of a pull, and the reply of the pull command.
struct Outcome {
    std::filesystem::path backup_dir;  // destination / udid: the backup and its "pull.json"
    library::DeviceInfo device;
    bool messages_received = true;
    bool complete = false;       // the phone ended the backup without reporting a failure
    bool stopped_early = false;  // the delegate stopped the transfer
    std::optional<std::string> note;
    std::uint64_t elapsed_s = 0;
    bool encrypted = false;
    std::uint64_t kept_bytes = 0;  // filled in by the caller after trimming
    std::uint64_t removed_bytes = 0;
    bool recorded = true;  // "pull.json" was written, so the pull can be saved; not in the reply
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The keys in field order, `note` null when absent. Fails only on a path that is not UTF-8.
[[nodiscard]] json::Result<json::Value> to_json(const Outcome& outcome);

// Sentences of the pull.
inline constexpr std::string_view disconnected_sentence =
    "The iPhone was disconnected. Plug it back in and try again.";
inline constexpr std::string_view invalid_udid_sentence =
    "The iPhone's identifier is not one that can name a folder, so its backup cannot be stored.";
inline constexpr std::string_view cancelled_sentence = "Backup cancelled.";
inline constexpr std::string_view no_messages_sentence =
    "The backup ended before the messages database arrived.";
inline constexpr std::string_view no_keys_sentence =
    "The iPhone ended its encrypted backup before sending the keys (Manifest.plist). Keep it unlocked and "
    "try again.";
inline constexpr std::string_view locked_sentence =
    "The iPhone refused the backup because it was locked. Unlock it and keep it unlocked until the backup "
    "finishes.";
inline constexpr std::string_view encrypted_locked_sentence =
    "The iPhone could not start an encrypted backup because it was locked (error 208). Unlock it, set "
    "Auto-Lock to "
    "Never for the backup, and try again.";
inline constexpr std::string_view partial_sentence =
    "The iPhone reported that some files could not be copied (error 104). The messages database arrived; a "
    "few "
    "attachments may be missing.";

// Said in the note when "pull.json" cannot be written; the placeholder takes the system's reason.
inline constexpr std::string_view record_failed_sentence =
    "The backup arrived, but its record could not be written, so it cannot be saved with your pulls: {}";

// How long a pull may wait for the phone. The service's own requests (the device list, the
// describing, connecting, the lockdown session, starting a service and its handshakes) are
// answered at once when all is well: each connection they open is bounded whole by the short
// patience, however its bytes trickle in. Once the backup is asked for, the phone prepares, may
// wait for its passcode and sends at its own pace: the transfer lasts as long as it makes
// progress, and ends when one step (a message, a piece of a file) takes longer than the long
// patience. A cancel ends either at once.
struct PullPatience {
    std::chrono::milliseconds requests = phonelink::Patience{}.deadline;
    std::chrono::milliseconds transfer = std::chrono::minutes(10);
};

// A phone's UDID as a folder name: 1 to 64 characters, hexadecimal digits and "-".
bool valid_udid(std::string_view udid);

// Pulls the phone `udid` into `destination`/`udid`, creating the folders. The
// cancel flag is read before every file the phone sends; `progress` receives
// every report on the calling thread, and the transfer waits while it runs.
// Each wait for the phone or its service has the patience of its step.
// Fails with the user's sentence; on failure no "pull.json" is written and the
// folder keeps whatever arrived, for the caller to remove. A "pull.json" that
// cannot be written fails nothing: the note says so.
[[nodiscard]] std::expected<Outcome, library::Error> run(const std::filesystem::path& destination, std::string_view udid,
                                           BackupMode mode, bool keep, bool whatsapp_wanted,
                                           const std::atomic<bool>& cancel, ProgressCallback progress,
                                           PullClock clock = PullClock::system(), PullPatience patience = {});

// Whether WhatsApp is installed on the phone; true whenever the question cannot be answered.
bool has_whatsapp(const phonelink::provider::PhonelinkProvider& provider);

}  // namespace tk_core::backup
