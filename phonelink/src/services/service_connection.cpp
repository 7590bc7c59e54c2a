/*
 * Opens a named service in two stages: a short lockdown conversation learns the port and whether
 * TLS is wanted, and a second connection then goes to that port. Only plain values leave the first
 * stage, so its connection can close before the second one opens.
 */
#include "services/service_connection.hpp"

#include <optional>
#include <string>
#include <tuple>

#include "services/lockdown.hpp"

namespace phonelink::services {

std::expected<Phonelink, PhonelinkError> connect_service(const provider::PhonelinkProvider& provider,
                                                         std::string_view service) {
    std::optional<std::string> udid;
    std::uint16_t port = 0;
    bool wants_tls = false;
    bool legacy = false;
    {
        // The lockdown client is closed when this block ends, whatever the outcome.
        auto lockdown = lockdown::LockdownClient::connect(provider);
        if (!lockdown) return std::unexpected(lockdown.error());
        auto record = provider.get_pairing_file();
        if (!record) return std::unexpected(record.error());
        auto session = lockdown->start_session(*record);
        if (!session) return std::unexpected(session.error());
        // The phone's age is learned only in the lockdown session, so it is kept for the service's
        // own TLS upgrade below.
        legacy = *session;
        if (auto value = lockdown->get_value("UniqueDeviceID", std::nullopt)) {
            if (const std::string* text = value->as_string()) udid = *text;
        }
        auto started = lockdown->start_service(std::string(service));
        if (!started) return std::unexpected(started.error());
        std::tie(port, wants_tls) = *started;
    }
    auto connection = provider.connect(port);
    if (!connection) return std::unexpected(connection.error());
    if (wants_tls) {
        // The earlier record ended with the block above, so the provider is asked again, and only
        // when TLS is wanted.
        auto record = provider.get_pairing_file();
        if (!record) return std::unexpected(record.error());
        if (auto tls = connection->start_session(*record, legacy); !tls) return std::unexpected(tls.error());
    }
    if (udid) connection->set_udid(udid);
    // The connection sits inside a local expected, so without the move this would ask for a copy.
    return std::move(*connection);
}

}  // namespace phonelink::services
