/*
 * Opens the service called service_name through the given provider and moves the connection into a
 * new client; if connecting fails, that error is returned and no client is made.
 */
#include "services/installation_proxy.hpp"

#include <utility>

#include "services/service_connection.hpp"

namespace phonelink::services::installation_proxy {

std::expected<InstallationProxyClient, PhonelinkError> InstallationProxyClient::connect(
    const provider::PhonelinkProvider& provider) {
    auto connection = connect_service(provider, service_name);
    if (!connection) return std::unexpected(connection.error());
    return InstallationProxyClient(std::move(*connection));
}

}  // namespace phonelink::services::installation_proxy
