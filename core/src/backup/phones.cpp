/*
 * Finds the iPhones on the cable and asks each one who it is. usb_devices fetches the daemon's
 * list and keeps the USB entries; describe then opens a lockdown connection to one phone and reads
 * a few values from it. list_phones describes every entry in turn, while describe_phone picks one
 * by udid. A failing phone still yields an entry with whatever was read, whereas a failing daemon
 * yields an error or, from describe_phone, nothing.
 */
#include "backup/phones.hpp"

#include <array>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/friendly.hpp"
#include "platform/platform.hpp"
#include "provider.hpp"
#include "services/lockdown.hpp"
#include "usbmuxd.hpp"

namespace tk_core::backup {

phonelink::usbmuxd::UsbmuxdAddr daemon_addr(phonelink::Patience patience) {
    return phonelink::usbmuxd::UsbmuxdAddr::unix_socket(platform::usbmuxd_socket(), patience);
}

namespace {

constexpr const char* client_label = "threadkeep";

using phonelink::services::lockdown::LockdownClient;

// The kind is checked as well as the code, since only a timeout on the socket means that the phone
// stayed silent.
bool timed_out(const phonelink::PhonelinkError& error) {
    return error.kind() == phonelink::PhonelinkError::Kind::Socket && error.io_code() == std::errc::timed_out;
}

// The connection to lockdown is the one the daemon's "Connect" was asked on, so one deadline,
// armed when it is opened, bounds the whole describing.
Phone describe(const phonelink::usbmuxd::UsbmuxdDevice& device, phonelink::Patience patience) {
    // The udid is set in both places before anything is asked, so every early return below still
    // identifies the phone.
    Phone phone{device.udid, {}, std::nullopt};
    phone.info.udid = device.udid;
    phonelink::provider::UsbmuxdProvider provider(daemon_addr(patience), 0, device.udid,
                                                  device.device_id, client_label);
    auto client = LockdownClient::connect(provider);
    if (!client) {
        // Only silence earns the note. A connection that fails for another reason returns the bare
        // udid with no note.
        if (timed_out(client.error())) phone.note = std::string(silent_phone_sentence);
        return phone;
    }
    std::optional<std::string> product;
    // Each key is paired with the place its value goes. The product type goes to a local because
    // it is turned into a marketing name before it is stored.
    const std::array<std::pair<const char*, std::optional<std::string>*>, 4> fields = {{
        {"ProductType", &product},
        {"ProductVersion", &phone.info.ios_version},
        {"DeviceName", &phone.info.name},
        {"SerialNumber", &phone.info.serial},
    }};
    for (const auto& [key, into] : fields) {
        auto value = client->get_value(key, std::nullopt);
        // A refused value leaves the connection usable; a failed link (a phone that stopped
        // answering, a pulled cable) does not, and asking on would only wait again.
        if (!value && value.error().kind() == phonelink::PhonelinkError::Kind::Socket) {
            if (timed_out(value.error())) phone.note = std::string(silent_phone_sentence);
            break;
        }
        // A refused value, or one that is not a string, leaves its field empty and the loop goes
        // on to the next key.
        if (const std::string* text = value ? value->as_string() : nullptr) *into = *text;
    }
    // Runs after a broken link too: if the product type was read before the failure, the model is
    // still filled in.
    if (product) phone.info.model = marketing_name(*product);
    return phone;
}

}  // namespace

json::Value to_json(const Phone& phone) {
    json::Value v = json::Value::object();
    v["udid"] = phone.udid;
    v["info"] = library::to_json(phone.info);
    v["note"] = phone.note ? json::Value(*phone.note) : json::Value(nullptr);
    return v;
}

namespace {

std::expected<std::vector<phonelink::usbmuxd::UsbmuxdDevice>, library::Error> usb_devices(phonelink::Patience patience) {
    auto connection = daemon_addr(patience).connect(0);
    if (!connection) return std::unexpected(library::Error::other(friendly(connection.error())));
    auto devices = connection->get_devices();
    if (!devices) return std::unexpected(library::Error::other(friendly(devices.error())));
    // The daemon can also list phones reached over the network; without this filter they would
    // appear as attached by cable.
    std::erase_if(*devices, [](const auto& d) { return d.connection_type.type != phonelink::usbmuxd::Connection::Type::Usb; });
    return std::move(*devices);
}

}  // namespace

std::expected<std::vector<Phone>, library::Error> list_phones(phonelink::Patience patience) {
    auto devices = usb_devices(patience);
    if (!devices) return std::unexpected(devices.error());
    std::vector<Phone> phones;
    // Phones are asked one after another, each with the full patience. With three silent phones
    // the call can last about four times the patience: once for the list and once for each phone.
    for (const auto& device : *devices) phones.push_back(describe(device, patience));
    return phones;
}

std::optional<Phone> describe_phone(std::string_view udid, phonelink::Patience patience) {
    auto devices = usb_devices(patience);
    // An unreachable daemon and an absent phone look the same to the caller, as the error is
    // dropped here.
    if (!devices) return std::nullopt;
    for (const auto& device : *devices)
        if (device.udid == udid) return describe(device, patience);
    return std::nullopt;
}

std::string marketing_name(std::string_view product_type) {
    // The array size must match the number of entries. A larger size would leave empty pairs at
    // the end, and an empty product type would then match one and come back as " ()".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> names = {{
        {"iPhone12,1", "iPhone 11"},
        {"iPhone12,3", "iPhone 11 Pro"},
        {"iPhone12,5", "iPhone 11 Pro Max"},
        {"iPhone12,8", "iPhone SE (2nd generation)"},
        {"iPhone13,1", "iPhone 12 mini"},
        {"iPhone13,2", "iPhone 12"},
        {"iPhone13,3", "iPhone 12 Pro"},
        {"iPhone13,4", "iPhone 12 Pro Max"},
        {"iPhone14,2", "iPhone 13 Pro"},
        {"iPhone14,3", "iPhone 13 Pro Max"},
        {"iPhone14,4", "iPhone 13 mini"},
        {"iPhone14,5", "iPhone 13"},
        {"iPhone14,6", "iPhone SE (3rd generation)"},
        {"iPhone14,7", "iPhone 14"},
        {"iPhone14,8", "iPhone 14 Plus"},
        {"iPhone15,2", "iPhone 14 Pro"},
        {"iPhone15,3", "iPhone 14 Pro Max"},
        {"iPhone15,4", "iPhone 15"},
        {"iPhone15,5", "iPhone 15 Plus"},
        {"iPhone16,1", "iPhone 15 Pro"},
        {"iPhone16,2", "iPhone 15 Pro Max"},
        {"iPhone17,1", "iPhone 16 Pro"},
        {"iPhone17,2", "iPhone 16 Pro Max"},
        {"iPhone17,3", "iPhone 16"},
        {"iPhone17,4", "iPhone 16 Plus"},
        {"iPhone17,5", "iPhone 16e"},
    }};
    for (const auto& [id, name] : names)
        if (id == product_type) return fmt::format("{} ({})", name, id);
    return std::string(product_type);
}

}  // namespace tk_core::backup
