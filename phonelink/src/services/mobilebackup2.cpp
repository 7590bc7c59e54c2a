/*
 * Speaks the backup service's message protocol over one connection. Opening a client runs two
 * handshakes in a fixed order, first the DeviceLink one and then "Hello", and a client is handed
 * out only when both succeed. Outgoing messages are built in layers: a request becomes a named
 * dictionary, which is wrapped in an array and sent as a binary property list. Incoming arrays are
 * checked for shape before their parts are used. A backup sends one request and then leaves the
 * conversation to the DeviceLink loop, which works through this same client.
 */
#include "services/mobilebackup2.hpp"

#include <utility>

#include "services/dl_loop.hpp"
#include "services/service_connection.hpp"

namespace phonelink::services::mobilebackup2 {

namespace {

PhonelinkError unexpected(std::string text) { return PhonelinkError::unexpected_response(std::move(text)); }

}  // namespace

std::expected<MobileBackup2Client, PhonelinkError> MobileBackup2Client::connect(
    const provider::PhonelinkProvider& provider) {
    auto connection = connect_service(provider, service_name);
    if (!connection) return std::unexpected(connection.error());
    return from_stream(std::move(*connection));
}

// The order matters: "Hello" is itself a DeviceLink message, so it can go out only after the phone
// has reported itself ready in the first handshake. When either handshake fails, the client and
// its connection are dropped and only the error is returned.
std::expected<MobileBackup2Client, PhonelinkError> MobileBackup2Client::from_stream(Phonelink connection) {
    MobileBackup2Client client(std::move(connection));
    if (auto r = client.dl_version_exchange(); !r) return std::unexpected(r.error());
    if (auto r = client.version_exchange(); !r) return std::unexpected(r.error());
    return client;
}

// The phone speaks first here, so this begins with a read. The sequence is its version message,
// our acceptance, then its ready message; any other name at either read ends the handshake.
std::expected<void, PhonelinkError> MobileBackup2Client::dl_version_exchange() {
    auto first = receive_dl_message();
    if (!first) return std::unexpected(first.error());
    if (first->name != "DLMessageVersionExchange") {
        return std::unexpected(unexpected("expected DLMessageVersionExchange during handshake"));
    }
    auto sent = send_dl_array({plist::Value("DLMessageVersionExchange"), plist::Value("DLVersionsOk"),
                               plist::Value(std::int64_t{400})});
    if (!sent) return sent;
    auto ready = receive_dl_message();
    if (!ready) return std::unexpected(ready.error());
    if (ready->name != "DLMessageDeviceReady") {
        return std::unexpected(unexpected("expected DLMessageDeviceReady after version exchange"));
    }
    return {};
}

// Offers versions 2.0 and 2.1 and keeps the one the phone picks in protocol_version_, which stays
// 0.0 until this succeeds.
std::expected<void, PhonelinkError> MobileBackup2Client::version_exchange() {
    plist::Dict options;
    options.set("SupportedProtocolVersions", plist::Array{plist::Value(2.0), plist::Value(2.1)});
    if (auto sent = send_device_link_message("Hello", options); !sent) return sent;
    auto reply = receive_device_link_message("Response");
    if (!reply) return std::unexpected(reply.error());
    if (const plist::Value* code = reply->find("ErrorCode")) {
        // Only a non-zero code counts as a refusal. A missing code, or one that cannot be read as
        // an unsigned integer, lets the check of "ProtocolVersion" decide.
        if (auto n = code->as_uint64(); n && *n != 0) {
            return std::unexpected(unexpected("version exchange failed with non-zero ErrorCode"));
        }
    }
    const plist::Value* version = reply->find("ProtocolVersion");
    auto real = version ? version->as_real() : std::nullopt;
    if (!real) return std::unexpected(unexpected("missing ProtocolVersion in version exchange response"));
    protocol_version_ = *real;
    return {};
}

std::expected<void, PhonelinkError> MobileBackup2Client::send_dl_array(const plist::Array& array) {
    return connection_.send_bplist(plist::Value(array));
}

// With no options the dictionary holds just the message name. The options are merged beside that
// name at the same level, so a key in them must not be "MessageName".
std::expected<void, PhonelinkError> MobileBackup2Client::send_device_link_message(
    std::string_view name, const std::optional<plist::Dict>& options) {
    plist::Dict dict;
    dict.set("MessageName", plist::Value(name));
    if (options) {
        for (const auto& entry : *options) dict.set(entry.key, entry.value);
    }
    return send_dl_array({plist::Value("DLMessageProcessMessage"), plist::Value(std::move(dict))});
}

// Accepts any message whose array starts with a string and leaves the choice of what to do to the
// caller. An empty array, or a value that is not an array, is an error.
std::expected<DlMessage, PhonelinkError> MobileBackup2Client::receive_dl_message() {
    auto value = connection_.read_plist_value();
    if (!value) return std::unexpected(value.error());
    plist::Array* array = value->as_array();
    const std::string* name = array && !array->empty() ? array->front().as_string() : nullptr;
    if (name == nullptr) return std::unexpected(unexpected("invalid DL message format: expected array with string tag"));
    // Braced initializers run from left to right, so the name is copied before the array that
    // holds it is moved away.
    DlMessage message{*name, std::move(*array)};
    return message;
}

// Stricter than receive_dl_message: the array must be a process message with a dictionary as its
// second element. A name that differs from the expected one is an error, and that message has
// already been taken off the connection.
std::expected<plist::Dict, PhonelinkError> MobileBackup2Client::receive_device_link_message(
    std::string_view expected_name) {
    auto value = connection_.read_plist_value();
    if (!value) return std::unexpected(value.error());
    const plist::Array* array = value->as_array();
    // The size test has to come first, because the later conditions index elements 0 and 1.
    if (array == nullptr || array->size() < 2 || (*array)[0].as_string() == nullptr ||
        *(*array)[0].as_string() != "DLMessageProcessMessage" || (*array)[1].as_dict() == nullptr) {
        return std::unexpected(unexpected("invalid device link message format"));
    }
    const plist::Dict& dict = *(*array)[1].as_dict();
    if (!expected_name.empty()) {
        const plist::Value* name = dict.find("MessageName");
        const std::string* text = name ? name->as_string() : nullptr;
        if (text == nullptr) return std::unexpected(unexpected("missing MessageName in DLMessageProcessMessage"));
        if (*text != expected_name) return std::unexpected(unexpected("device link MessageName does not match expected"));
    }
    // The reference points into the local value, so the dictionary is returned as a copy that
    // outlives it.
    return dict;
}

// The array has four elements in every case, so positions keep their meaning. Code 0 with no
// message and no value is sent as ["DLMessageStatusResponse", 0, placeholder, placeholder].
std::expected<void, PhonelinkError> MobileBackup2Client::send_status_response(
    std::int64_t code, const std::optional<std::string>& message, const std::optional<plist::Value>& value) {
    return send_dl_array({plist::Value("DLMessageStatusResponse"), plist::Value(code),
                          plist::Value(message ? *message : std::string(empty_parameter)),
                          value ? *value : plist::Value(empty_parameter)});
}

// Identifiers that are not given are left out. The options stay nested under "Options", unlike the
// merging done in send_device_link_message, so their keys cannot collide with the identifiers.
std::expected<void, PhonelinkError> MobileBackup2Client::send_request(std::string_view request,
                                                                      const std::optional<std::string>& target,
                                                                      const std::optional<std::string>& source,
                                                                      const std::optional<plist::Dict>& options) {
    plist::Dict dict;
    if (target) dict.set("TargetIdentifier", *target);
    if (source) dict.set("SourceIdentifier", *source);
    if (options) dict.set("Options", *options);
    return send_device_link_message(request, dict);
}

std::expected<std::optional<plist::Dict>, PhonelinkError> MobileBackup2Client::backup_from_path(
    const std::filesystem::path& root, const std::optional<std::string>& source,
    const std::optional<plist::Dict>& options, BackupDelegate& delegate) {
    // The target is the identifier stored on the connection, and the source falls back to it. With
    // a source but no stored identifier the request still goes out, without "TargetIdentifier";
    // with neither, the call fails before anything is created or sent.
    const std::optional<std::string> target = connection_.udid();
    const std::optional<std::string> identifier = source ? source : target;
    if (!identifier) return std::unexpected(PhonelinkError(PhonelinkError::Kind::InvalidHostID));
    (void)delegate.create_dir_all(host_path(root, *identifier));  // a failure here does not stop the backup
    // The folder is prepared before this request, because the phone may start asking for files as
    // soon as it has received it. From here on the loop answers the phone and yields the final
    // result.
    if (auto sent = send_request("Backup", target, identifier, options); !sent) return std::unexpected(sent.error());
    return process_dl_loop(*this, root, delegate);
}

}  // namespace phonelink::services::mobilebackup2
