#pragma once
// The one error of the device link. Its text is the only form in which it
// leaves the library, and callers search it for fixed words, so the texts are
// exact (case, backquotes, no final full stop).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace phonelink {

// The usbmuxd daemon's refusals and request faults.
struct UsbmuxdError {
    enum class Kind {
        ConnectionRefused,
        BadCommand,
        BadDevice,
        BadVersion,
        MissingField,
        UnexpectedFieldType,
        UnknownMessageType,
    };
    Kind kind;
    std::string text;  // the field name or message type, where the kind carries one

    std::string message() const;
    friend bool operator==(const UsbmuxdError&, const UsbmuxdError&) = default;
};

enum class HeartbeatFault { DeviceWentToSleep, HeartbeatTimeout };
enum class CdTunnelFault { PacketTooShort, InvalidMagic, SizeMismatch };
struct InstallationProxyFault {
    enum class Kind { OperationFailed, MalformedPackage };
    Kind kind;
    std::string text;
};

class PhonelinkError {
public:
    enum class Kind {
        Socket,
        PemParseFailed,
        Tls,
        TlsVerifierBuild,
        Timeout,
        Plist,
        Utf8,
        Utf8Parse,
        AddrParse,
        NotEnoughBytes,
        IntegerOverflow,
        UnexpectedResponse,
        GetProhibited,
        UnknownErrorType,
        InternalError,
        SessionInactive,
        InvalidHostID,
        NoEstablishedConnection,
        NotFound,
        ServiceNotFound,
        DeviceNotFound,
        DeviceLocked,
        DeveloperModeNotEnabled,
        UnsupportedWatchKey,
        MalformedCommand,
        CanceledByUser,
        BadBuildManifest,
        ImageNotMounted,
        InvalidArgument,
        InvalidString,
        BufferTooSmall,
        Heartbeat,
        CdTunnel,
        Usbmuxd,
        InstallationProxy,
        ApplicationVerificationFailed,
    };

    // A kind that carries nothing.
    explicit PhonelinkError(Kind kind);

    // A failed socket step; `detail` adds what a library said (a TLS handshake).
    static PhonelinkError socket(std::error_code code, std::string detail = {});
    // Wrapped library errors: the reason is kept for inspection, never shown.
    static PhonelinkError tls(std::string reason);
    static PhonelinkError tls_verifier_build(std::string reason);
    static PhonelinkError plist(std::string reason);
    static PhonelinkError utf8(std::string reason);
    static PhonelinkError unexpected_response(std::string text);
    static PhonelinkError unknown_error_type(std::string text);
    static PhonelinkError internal_error(std::string detail);
    static PhonelinkError application_verification_failed(std::string description);
    static PhonelinkError not_enough_bytes(std::uint64_t expected, std::uint64_t got);
    static PhonelinkError buffer_too_small(std::uint64_t needed, std::uint64_t got);
    static PhonelinkError heartbeat(HeartbeatFault fault);
    static PhonelinkError cd_tunnel(CdTunnelFault fault);
    static PhonelinkError installation_proxy(InstallationProxyFault fault);
    static PhonelinkError usbmuxd(UsbmuxdError error);

    Kind kind() const { return kind_; }
    // The error's text, as the rest of the system sees it.
    std::string message() const;
    // What the carried value holds: the text of UnexpectedResponse, UnknownErrorType,
    // ApplicationVerificationFailed, the detail of InternalError, or a wrapped
    // library error's reason.
    const std::string& carried_text() const { return text_; }
    // The platform error of Socket (empty otherwise).
    std::error_code io_code() const { return code_; }
    // The text of the wrapped platform or library error, which message() leaves out:
    // the system's wording of a Socket error (with any library detail), or the
    // reason of a wrapped library error. Empty when the kind wraps nothing.
    std::string cause() const;
    std::optional<UsbmuxdError> usbmuxd_error() const;

private:
    static PhonelinkError with_text(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::error_code code_;
    std::uint64_t first_ = 0;
    std::uint64_t second_ = 0;
    int sub_ = 0;  // the fault of Heartbeat, CdTunnel, InstallationProxy or Usbmuxd
};

// Reads a device error reported in a reply. `error` is the device's error name
// or message; `reply_detail` and `reply_description` are the reply's
// "DetailedError" and "ErrorDescription" when they are strings. Nothing when the
// name is not one the library knows.
std::optional<PhonelinkError> from_device_error_type(std::string_view error,
                                                     const std::optional<std::string>& reply_detail,
                                                     const std::optional<std::string>& reply_description);

// The error category of a stream that ended before the bytes a frame promised.
const std::error_category& stream_category();
enum class StreamErrc { unexpected_eof = 1 };
std::error_code make_error_code(StreamErrc e);

}  // namespace phonelink
