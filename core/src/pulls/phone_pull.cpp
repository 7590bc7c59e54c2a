#include "pulls/phone_pull.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "backup/friendly.hpp"
#include "backup/phones.hpp"
#include "common/utf8.hpp"
#include "services/installation_proxy.hpp"
#include "services/mobilebackup2.hpp"
#include "usbmuxd.hpp"
#include "common/private_files.hpp"

namespace tk_core::backup {

namespace fs = std::filesystem;
namespace mb = phonelink::services::mobilebackup2;
using phonelink::PhonelinkError;

namespace {

constexpr const char* client_label = "threadkeep";
constexpr const char* whatsapp_bundle = "net.whatsapp.WhatsApp";
constexpr std::size_t max_udid_length = 64;

library::Error sentence(std::string_view text) {
    return library::Error::other(std::string(text));
}

// How the transfer ended: a sentence for the user, and whether the phone ended it cleanly.
struct Judgement {
    std::optional<std::string> sentence;
    bool complete = false;
    bool fails_at_once = false;  // the sentence ends the pull whatever has arrived
};

// The phone's final dictionary.
Judgement judge_final(const plist::Dict& final, bool messages_received) {
    const plist::Value* code_value = final.find("ErrorCode");
    std::optional<std::int64_t> code = code_value ? code_value->as_int64() : std::nullopt;
    if (!code || *code == 0) return {std::nullopt, true, false};
    if (*code == 24) return {std::string(locked_sentence), false, true};
    if (*code == 208) return {std::string(encrypted_locked_sentence), false, true};
    if (*code == 104 && messages_received) return {std::string(partial_sentence), true, false};
    const plist::Value* description = final.find("ErrorDescription");
    const std::string* text = description ? description->as_string() : nullptr;
    return {
        fmt::format("The iPhone ended the backup with error {}: {}", *code, text ? *text : "no description"),
        false, false};
}

Judgement judge(const std::expected<std::optional<plist::Dict>, PhonelinkError>& ended,
                const std::optional<std::string>& stop_reason, bool messages_received) {
    if (!ended) {
        if (stop_reason == stop_messages_only) return {std::nullopt, false, false};
        return {friendly(ended.error()), false, false};
    }
    if (!ended->has_value()) return {std::nullopt, true, false};
    return judge_final(**ended, messages_received);
}

// The first entry of the multiplexing service's list with this UDID, whatever its connection.
std::expected<phonelink::usbmuxd::UsbmuxdDevice, library::Error> find_device(const std::string& udid,
                                                                           phonelink::Patience patience) {
    auto connection = daemon_addr(patience).connect(0);
    if (!connection) return std::unexpected(sentence(friendly(connection.error())));
    auto devices = connection->get_devices();
    if (!devices) return std::unexpected(sentence(friendly(devices.error())));
    for (const auto& d : *devices)
        if (d.udid == udid) return d;
    return std::unexpected(sentence(disconnected_sentence));
}

bool plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

json::Result<json::Value> to_json(const Outcome& o) {
    const std::string& dir = o.backup_dir.native();
    if (!utf8::is_valid(dir))
        return std::unexpected(json::Error{"path contains invalid UTF-8 characters"});
    json::Value v = json::Value::object();
    v["backup_dir"] = dir;
    v["device"] = library::to_json(o.device);
    v["messages_received"] = o.messages_received;
    v["complete"] = o.complete;
    v["stopped_early"] = o.stopped_early;
    v["note"] = o.note ? json::Value(*o.note) : json::Value(nullptr);
    v["elapsed_s"] = o.elapsed_s;
    v["encrypted"] = o.encrypted;
    v["kept_bytes"] = o.kept_bytes;
    v["removed_bytes"] = o.removed_bytes;
    return v;
}

bool valid_udid(std::string_view udid) {
    if (udid.empty() || udid.size() > max_udid_length) return false;
    for (char c : udid) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

bool has_whatsapp(const phonelink::provider::PhonelinkProvider& provider) {
    using phonelink::services::installation_proxy::InstallationProxyClient;
    auto client = InstallationProxyClient::connect(provider);
    if (!client) return true;
    plist::Dict options;
    options.set("ApplicationType", "User");
    options.set("BundleIDs", plist::Array{plist::Value(whatsapp_bundle)});
    plist::Dict request;
    request.set("Command", "Lookup");
    request.set("ClientOptions", std::move(options));
    if (!client->connection().send_plist(plist::Value(std::move(request)))) return true;
    auto reply = client->connection().read_plist();
    if (!reply) return true;
    const plist::Value* result = reply->find("LookupResult");
    const plist::Dict* apps = result ? result->as_dict() : nullptr;
    if (apps == nullptr) return true;  // "missing LookupResult dictionary in response"
    return apps->find(whatsapp_bundle) != nullptr;
}

namespace {

std::expected<Outcome, library::Error> pull(const fs::path& destination, std::string_view udid, BackupMode mode,
                                            bool keep, bool whatsapp_wanted, const std::atomic<bool>& cancel,
                                            ProgressCallback progress, PullClock clock, PullPatience waits) {
    const std::string phone_udid(udid);
    const time::UtcTime started_at = clock.utc();
    const phonelink::Patience patience{waits.requests, &cancel};

    auto device = find_device(phone_udid, patience);
    if (!device) return std::unexpected(device.error());
    const phonelink::provider::UsbmuxdProvider provider(daemon_addr(patience), 0,
                                                        device->udid, device->device_id, client_label);

    // A phone that does not answer its describing would not answer the requests after it either:
    // each would wait out its own patience before the pull said anything.
    const std::optional<Phone> described = describe_phone(phone_udid, patience);
    if (described && described->note) return std::unexpected(sentence(*described->note));
    const library::DeviceInfo info = described ? described->info : library::DeviceInfo{};

    std::error_code ec;
    if (auto made = private_files::create_dirs(destination); !made)
        return std::unexpected(library::Error::from_io(made.error().code));

    const bool wait_for_whatsapp =
        mode == BackupMode::messages_only && whatsapp_wanted && has_whatsapp(provider);
    Delegate delegate(destination, cancel, std::move(progress), mode == BackupMode::full, wait_for_whatsapp,
                      clock);
    delegate.emit(phase::asking, true);

    auto client = mb::MobileBackup2Client::connect(provider);
    if (!client) return std::unexpected(sentence(friendly(client.error())));
    // From the backup request on, the phone takes its time: it prepares, may ask for its passcode,
    // and sends at its own pace. The line says so.
    client->connection().set_step_patience({waits.transfer, &cancel});
    delegate.emit(phase::preparing, true);

    // The checked UDID is the backup's target and source, so the phone's files,
    // "pull.json" and the reply all name one folder.
    client->connection().set_udid(phone_udid);
    auto ended = client->backup_from_path(destination, std::nullopt, std::nullopt, delegate);

    const std::optional<std::string> stop_reason = delegate.stop_reason();
    const std::uint64_t elapsed = delegate.elapsed_s();
    // A cancel also ends the transfer at the socket, before the phone asks for its next file.
    if (stop_reason == stop_cancelled || (!ended && cancel.load())) return std::unexpected(sentence(cancelled_sentence));

    Judgement judgement = judge(ended, stop_reason, delegate.messages_received());
    if (judgement.fails_at_once) return std::unexpected(sentence(*judgement.sentence));
    if (!delegate.messages_received())
        return std::unexpected(
            sentence(judgement.sentence ? *judgement.sentence : std::string(no_messages_sentence)));

    const fs::path backup_dir = destination / phone_udid;
    if (delegate.encrypted() && !plain_file(backup_dir / "Manifest.plist"))
        return std::unexpected(sentence(no_keys_sentence));

    delegate.emit(stop_reason ? phase::stopped_early : phase::finished, true);

    PullInfo record{started_at, clock.utc(),  info,         mode,
                    keep,       std::nullopt, std::nullopt, delegate.encrypted()};
    // What arrived is kept all the same; only saving it with the user's pulls needs the record.
    const auto written = write_pull_info(backup_dir, record);
    if (!written) {
        std::string unrecorded = fmt::format(record_failed_sentence, written.error().message());
        judgement.sentence = judgement.sentence ? *judgement.sentence + " " + unrecorded : unrecorded;
    }

    Outcome outcome;
    outcome.backup_dir = backup_dir;
    outcome.device = info;
    outcome.messages_received = true;
    outcome.complete = judgement.complete;
    outcome.stopped_early = stop_reason.has_value();
    outcome.note = std::move(judgement.sentence);
    outcome.elapsed_s = elapsed;
    outcome.encrypted = delegate.encrypted();
    outcome.recorded = written.has_value();
    return outcome;
}

}  // namespace

std::expected<Outcome, library::Error> run(const fs::path& destination, std::string_view udid,
                                           BackupMode mode, bool keep, bool whatsapp_wanted,
                                           const std::atomic<bool>& cancel, ProgressCallback progress,
                                           PullClock clock, PullPatience patience) {
    // The UDID names the backup's folder, so it is checked before anything else.
    if (!valid_udid(udid)) return std::unexpected(sentence(invalid_udid_sentence));
    auto pulled = pull(destination, udid, mode, keep, whatsapp_wanted, cancel, std::move(progress), clock, patience);
    // A cancel may end the pull at any step, while the phone or its service is silent too.
    if (!pulled && cancel.load()) return std::unexpected(sentence(cancelled_sentence));
    return pulled;
}

}  // namespace tk_core::backup
