#pragma once
// The generic way to reach a service of the phone: a lockdown connection, the
// pairing record, the lockdown session under TLS, the phone's "UniqueDeviceID",
// "StartService" of the service's name, and a connection to the port it names,
// under TLS when the phone asks for it.
#include <expected>
#include <string_view>

#include "error.hpp"
#include "phonelink.hpp"
#include "provider.hpp"

namespace phonelink::services {

// The open connection to the named service, carrying the phone's "UniqueDeviceID"
// (none when it could not be read, which is no error). Fails with the first
// failing step's error; the lockdown connection is closed either way.
[[nodiscard]] std::expected<Phonelink, PhonelinkError> connect_service(const provider::PhonelinkProvider& provider,
                                                         std::string_view service);

}  // namespace phonelink::services
