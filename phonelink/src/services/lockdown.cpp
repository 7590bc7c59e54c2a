/*
 * Talks to the phone's lockdown service in strict turns: a request goes out as a property-list
 * dictionary and its reply is read before the next one is sent. A caller connects, starts a
 * session with a pairing record, and then starts services over that same connection, which is
 * encrypted by then. The session step asks for the product version first, since the TLS upgrade
 * has to know whether the system is an old one. The first failing step ends a call and its error
 * is returned as a value.
 */
#include "services/lockdown.hpp"

#include <charconv>

namespace phonelink::services::lockdown {

// Only the part before the first dot counts: "4.3.5" gives 4 and true, "16.2" gives 16 and false.
// Text with no plain number there, such as "4a.1", is taken as not legacy, and so is a number
// above 255.
bool is_legacy_version(const std::string& product_version) {
    std::string_view major = product_version;
    if (auto dot = major.find('.'); dot != std::string_view::npos) major = major.substr(0, dot);
    // from_chars does not accept a plus sign, so a single one is dropped here; the digit check
    // below then refuses a second.
    if (!major.empty() && major.front() == '+') major.remove_prefix(1);
    if (major.empty() || major.front() < '0' || major.front() > '9') return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
    // from_chars stops quietly at the first character that is not a digit, so the end must be
    // compared too, or "4a" would pass as 4.
    if (ec != std::errc() || end != major.data() + major.size() || value > 255) return false;
    return value < 5;
}

std::expected<LockdownClient, PhonelinkError> LockdownClient::connect(const provider::PhonelinkProvider& provider) {
    auto connection = provider.connect(lockdown_port);
    if (!connection) return std::unexpected(connection.error());
    return LockdownClient(std::move(*connection));
}

// A key or domain that is not given is left out of the request. The value is returned as the phone
// sent it, whatever its kind, so the caller has to check the type.
std::expected<plist::Value, PhonelinkError> LockdownClient::get_value(const std::optional<std::string>& key,
                                                                      const std::optional<std::string>& domain) {
    plist::Dict request;
    request.set("Label", connection_.label());
    request.set("Request", "GetValue");
    if (key) request.set("Key", *key);
    if (domain) request.set("Domain", *domain);
    if (auto sent = connection_.send_plist(plist::Value(std::move(request))); !sent)
        return std::unexpected(sent.error());
    auto reply = connection_.read_plist();
    if (!reply) return std::unexpected(reply.error());
    const plist::Value* value = reply->find("Value");
    if (!value) return std::unexpected(PhonelinkError::unexpected_response("missing Value in GetValue response"));
    return *value;
}

std::expected<bool, PhonelinkError> LockdownClient::start_session(const PairingFile& record) {
    if (!connection_.has_socket()) return std::unexpected(PhonelinkError(PhonelinkError::Kind::NoEstablishedConnection));
    bool legacy = false;
    // Asked before StartSession because the upgrade comes straight after that reply and needs the
    // answer. If the phone refuses, or the value is not text, legacy stays false.
    auto version = get_value("ProductVersion", std::nullopt);
    // A refused value is no error; a failed link (a silent phone) leaves nothing to start a session on.
    if (!version && version.error().kind() == PhonelinkError::Kind::Socket) return std::unexpected(version.error());
    if (const std::string* text = version ? version->as_string() : nullptr) legacy = is_legacy_version(*text);

    plist::Dict request;
    request.set("Label", connection_.label());
    request.set("Request", "StartSession");
    request.set("HostID", record.host_id);
    request.set("SystemBUID", record.system_buid);
    if (auto sent = connection_.send_plist(plist::Value(std::move(request))); !sent)
        return std::unexpected(sent.error());
    auto reply = connection_.read_plist();
    if (!reply) return std::unexpected(reply.error());
    const plist::Value* ssl = reply->find("EnableSessionSSL");
    // A missing entry and one that is not a boolean both become "no value" and share one error. An
    // explicit false is refused separately below, as this client only goes on with an encrypted
    // session.
    auto enable = ssl ? ssl->as_bool() : std::nullopt;
    if (!enable)
        return std::unexpected(PhonelinkError::unexpected_response("missing EnableSessionSSL in StartSession response"));
    if (!*enable)
        return std::unexpected(PhonelinkError::unexpected_response("EnableSessionSSL is false in StartSession response"));
    const plist::Value* session = reply->find("SessionID");
    // The identifier is optional: a reply without a text "SessionID" clears any earlier one and
    // the session still goes ahead.
    session_id_ = session && session->as_string() ? std::optional<std::string>(*session->as_string()) : std::nullopt;
    // Nothing may be sent between the StartSession reply and this upgrade, since the phone expects
    // the TLS handshake next.
    if (auto upgraded = connection_.start_session(record, legacy); !upgraded) return std::unexpected(upgraded.error());
    return legacy;
}

std::expected<std::pair<std::uint16_t, bool>, PhonelinkError> LockdownClient::start_service(
    const std::string& service) {
    return start_service_with_escrow(service, std::nullopt);
}

// The escrow bag travels as binary data, not text, and its key is left out when there is none;
// start_service is this same call without a bag.
std::expected<std::pair<std::uint16_t, bool>, PhonelinkError> LockdownClient::start_service_with_escrow(
    const std::string& service, const std::optional<std::string>& escrow_bag) {
    plist::Dict request;
    request.set("Request", "StartService");
    request.set("Service", service);
    if (escrow_bag) request.set("EscrowBag", plist::Data{*escrow_bag});
    if (auto sent = connection_.send_plist(plist::Value(std::move(request))); !sent)
        return std::unexpected(sent.error());
    auto reply = connection_.read_plist();
    if (!reply) return std::unexpected(reply.error());
    const plist::Value* ssl = reply->find("EnableServiceSSL");
    // A missing or non-boolean flag means a plain connection, whereas a missing port below is an
    // error, as there would be nothing to connect to.
    bool tls = ssl && ssl->as_bool().value_or(false);
    const plist::Value* port = reply->find("Port");
    if (!port || port->kind() != plist::Kind::integer)
        return std::unexpected(PhonelinkError::unexpected_response("missing Port in StartService response"));
    auto number = port->as_uint64();
    if (!number)
        return std::unexpected(PhonelinkError::unexpected_response("Port is not an unsigned integer in StartService response"));
    // A port that does not fit 16 bits is refused rather than cut down to another port.
    if (*number > 65535)
        return std::unexpected(PhonelinkError::unexpected_response("Port is out of range in StartService response"));
    // The range check makes this cast exact; without it 70000 would turn into port 4464.
    return std::pair{static_cast<std::uint16_t>(*number), tls};
}

}  // namespace phonelink::services::lockdown
