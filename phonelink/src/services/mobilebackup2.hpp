#pragma once
// The phone's backup service: opening it through lockdown, its two handshakes
// (the DeviceLink version exchange and "Hello"), and the DeviceLink framing of
// every later exchange. Messages are property-list arrays named by their first
// element; the host always sends binary lists.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/plist.hpp"
#include "error.hpp"
#include "phonelink.hpp"
#include "provider.hpp"
#include "services/backup_delegate.hpp"

namespace phonelink::services::mobilebackup2 {

namespace plist = tk_core::plist;

inline constexpr std::string_view service_name = "com.apple.mobilebackup2";
// Stands for an absent message or value in a status response.
inline constexpr std::string_view empty_parameter = "___EmptyParameterString___";

// A DeviceLink message from the phone: its name and the whole array.
struct DlMessage {
    std::string name;
    plist::Array message;
};

class MobileBackup2Client {
public:
    // Lockdown session, service start, connection to its port (TLS when asked), both handshakes.
    [[nodiscard]] static std::expected<MobileBackup2Client, PhonelinkError> connect(const provider::PhonelinkProvider& provider);
    // Both handshakes over an open connection to the backup service.
    [[nodiscard]] static std::expected<MobileBackup2Client, PhonelinkError> from_stream(Phonelink connection);

    [[nodiscard]] std::expected<void, PhonelinkError> dl_version_exchange();
    [[nodiscard]] std::expected<void, PhonelinkError> version_exchange();

    [[nodiscard]] std::expected<void, PhonelinkError> send_dl_array(const plist::Array& array);
    // Sends ["DLMessageProcessMessage", {"MessageName": name, options...}].
    [[nodiscard]] std::expected<void, PhonelinkError> send_device_link_message(std::string_view name,
                                                                 const std::optional<plist::Dict>& options);
    [[nodiscard]] std::expected<DlMessage, PhonelinkError> receive_dl_message();
    // The dictionary of a process message named `expected_name` (any name when empty).
    [[nodiscard]] std::expected<plist::Dict, PhonelinkError> receive_device_link_message(std::string_view expected_name);
    [[nodiscard]] std::expected<void, PhonelinkError> send_status_response(std::int64_t code,
                                                             const std::optional<std::string>& message,
                                                             const std::optional<plist::Value>& value);

    [[nodiscard]] std::expected<void, PhonelinkError> send_request(std::string_view request,
                                                     const std::optional<std::string>& target,
                                                     const std::optional<std::string>& source,
                                                     const std::optional<plist::Dict>& options);
    // Sends "Backup" and serves the phone's requests until it ends the backup.
    // Gives the phone's final dictionary, when it sent one.
    [[nodiscard]] std::expected<std::optional<plist::Dict>, PhonelinkError> backup_from_path(
        const std::filesystem::path& root, const std::optional<std::string>& source,
        const std::optional<plist::Dict>& options, BackupDelegate& delegate);

    double protocol_version() const { return protocol_version_; }
    Phonelink& connection() { return connection_; }

private:
    explicit MobileBackup2Client(Phonelink connection) : connection_(std::move(connection)) {}

    Phonelink connection_;
    double protocol_version_ = 0.0;
};

}  // namespace phonelink::services::mobilebackup2
