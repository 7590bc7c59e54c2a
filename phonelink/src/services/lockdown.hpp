#pragma once
// The phone's front-door service on port 62078: device values, the
// authenticated session (TLS from then on) and starting other services.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "common/plist.hpp"
#include "error.hpp"
#include "pairing_file.hpp"
#include "phonelink.hpp"
#include "provider.hpp"

namespace phonelink::services::lockdown {

namespace plist = tk_core::plist;

inline constexpr std::uint16_t lockdown_port = 62078;

// Whether a "ProductVersion" names a system older than major version 5, which
// needs SSL versions that are not offered.
bool is_legacy_version(const std::string& product_version);

class LockdownClient {
public:
    explicit LockdownClient(Phonelink connection) : connection_(std::move(connection)) {}

    // Connects to port 62078 through the provider; nothing is sent.
    [[nodiscard]] static std::expected<LockdownClient, PhonelinkError> connect(const provider::PhonelinkProvider& provider);

    [[nodiscard]] std::expected<plist::Value, PhonelinkError> get_value(const std::optional<std::string>& key,
                                                          const std::optional<std::string>& domain);
    // Starts the session and upgrades the connection to TLS; gives the legacy flag.
    [[nodiscard]] std::expected<bool, PhonelinkError> start_session(const PairingFile& record);
    // The service's port and whether it wants TLS.
    [[nodiscard]] std::expected<std::pair<std::uint16_t, bool>, PhonelinkError> start_service(const std::string& service);
    [[nodiscard]] std::expected<std::pair<std::uint16_t, bool>, PhonelinkError> start_service_with_escrow(
        const std::string& service, const std::optional<std::string>& escrow_bag);

    const std::optional<std::string>& session_id() const { return session_id_; }
    Phonelink& connection() { return connection_; }

private:
    Phonelink connection_;
    std::optional<std::string> session_id_;
};

}  // namespace phonelink::services::lockdown
