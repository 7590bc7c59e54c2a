#pragma once
// The phone's installation proxy: which apps are installed. Its connection sends
// one dictionary and reads one reply per request.
#include <expected>
#include <string_view>

#include "error.hpp"
#include "phonelink.hpp"
#include "provider.hpp"

namespace phonelink::services::installation_proxy {

inline constexpr std::string_view service_name = "com.apple.mobile.installation_proxy";

class InstallationProxyClient {
  public:
    // Through lockdown as every service (services/service_connection.hpp).
    [[nodiscard]] static std::expected<InstallationProxyClient, PhonelinkError> connect(
        const provider::PhonelinkProvider& provider);

    Phonelink& connection() { return connection_; }

  private:
    explicit InstallationProxyClient(Phonelink connection) : connection_(std::move(connection)) {}

    Phonelink connection_;
};

}  // namespace phonelink::services::installation_proxy
