#pragma once
// The iPhones attached by cable, with what each tells about itself.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "foundation/error.hpp"
#include "foundation/source.hpp"
#include "usbmuxd.hpp"

namespace tk_core::backup {

// Said of a listed phone that did not answer its describing within the patience.
inline constexpr std::string_view silent_phone_sentence =
    "This iPhone does not answer. Unlock it, tap Trust if it asks, or reconnect the cable.";

// One attached iPhone.
struct Phone {
    std::string udid;
    library::DeviceInfo info;
    // Why the phone is not described: it did not answer in time. None when it answered.
    std::optional<std::string> note;
    friend bool operator==(const Phone&, const Phone&) = default;
};

// {"udid", "info", "note"}, `note` null when the phone answered.
json::Value to_json(const Phone& phone);

// The phones attached by USB, in the multiplexing service's order, each with its
// lockdown values read without pairing; a phone that cannot be asked is listed
// with its udid alone. Fails only when the service cannot be reached or its list
// cannot be read, with the user's sentence. The patience bounds each request whole: the device
// list, and the describing of each phone. A service that does not answer its list in time
// fails the call; a phone that does not answer in time is listed with what it told and the
// note that it does not answer.
[[nodiscard]] std::expected<std::vector<Phone>, library::Error> list_phones(phonelink::Patience patience = {});

// The phone `udid` described as list_phones does, asking no other phone, so a second phone that
// does not answer holds nothing up. None when it is not attached by USB or the list cannot be read.
[[nodiscard]] std::optional<Phone> describe_phone(std::string_view udid, phonelink::Patience patience = {});

// "iPhone 15 Pro (iPhone16,1)" for a known product identifier; any other text unchanged.
std::string marketing_name(std::string_view product_type);

// The device link's daemon, at the platform's socket, reached with the given patience.
phonelink::usbmuxd::UsbmuxdAddr daemon_addr(phonelink::Patience patience = {});

}  // namespace tk_core::backup
