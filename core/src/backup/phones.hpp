#pragma once
// The iPhones attached by cable, with what each tells about itself.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "foundation/error.hpp"
#include "foundation/source.hpp"
#include "usbmuxd.hpp"

namespace tk_core::backup {

// One attached iPhone.
struct Phone {
    std::string udid;
    library::DeviceInfo info;
    friend bool operator==(const Phone&, const Phone&) = default;
};

json::Value to_json(const Phone& phone);

// The phones attached by USB, in the multiplexing service's order, each with its
// lockdown values read without pairing; a phone that cannot be asked is listed
// with its udid alone. Fails only when the service cannot be reached or its list
// cannot be read, with the user's sentence; a service or phone that stops answering fails or is
// left undescribed once the patience's deadline has passed.
[[nodiscard]] std::expected<std::vector<Phone>, library::Error> list_phones(phonelink::Patience patience = {});

// "iPhone 15 Pro (iPhone16,1)" for a known product identifier; any other text unchanged.
std::string marketing_name(std::string_view product_type);

// The device link's daemon, at the platform's socket, reached with the given patience.
phonelink::usbmuxd::UsbmuxdAddr daemon_addr(phonelink::Patience patience = {});

}  // namespace tk_core::backup
