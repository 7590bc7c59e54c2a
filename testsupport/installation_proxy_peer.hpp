#pragma once
// The phone's installation proxy, for tests: lockdown routes its service name to
// a port on the simulated phone, and each "Lookup" is answered with those of the
// asked bundle ids that are installed, as the phone's own service does.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/plist.hpp"
#include "simulated_phone.hpp"

namespace tk_test {

inline constexpr const char* installation_proxy_service = "com.apple.mobile.installation_proxy";

struct InstalledApps {
    std::vector<std::string> bundle_ids;
    std::optional<plist::Dict> reply;  // answers every request instead, when set
    bool tls = true;

    // The requests the service received, in order.
    std::vector<plist::Dict> requests() const;

    mutable std::mutex mutex;
    std::vector<plist::Dict> received;
};

// Serves the installation proxy of `device` on `port`. Install before the device is added.
void install_installation_proxy(SimulatedPhone& phone, SimDevice& device, std::uint16_t port,
                                std::shared_ptr<InstalledApps> apps);

}  // namespace tk_test
