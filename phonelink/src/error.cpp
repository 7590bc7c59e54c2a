/*
 * Builds the error value of the device link and turns it into text. A factory sets the kind and
 * fills only the slots that kind uses: a text, a platform code, two numbers, or a fault kept as an
 * int. The text methods switch on the kind to decide which slots to read, so a factory and its
 * case must agree. Errors named in a device's reply are mapped to a kind by
 * from_device_error_type, and the stream category at the end gives an early end of stream an error
 * code of its own.
 */
#include "error.hpp"

#include <fmt/format.h>

#include <utility>

namespace phonelink {

// Only the last three kinds put the carried text into the sentence; for the first four it is
// ignored. MissingField with the text "HostID" gives "request missing required field: HostID".
std::string UsbmuxdError::message() const {
    switch (kind) {
        case Kind::ConnectionRefused: return "device refused connection";
        case Kind::BadCommand: return "bad command";
        case Kind::BadDevice: return "bad device";
        case Kind::BadVersion: return "usb bad version";
        case Kind::MissingField: return fmt::format("request missing required field: {}", text);
        case Kind::UnexpectedFieldType: return fmt::format("request field had an unexpected type: {}", text);
        case Kind::UnknownMessageType: return fmt::format("unknown or unsupported MessageType: {}", text);
    }
    // Reached only when kind holds a value outside the enumeration. The switch has no default, so
    // a compiler can warn when a new kind lacks its case.
    return {};
}

// Leaves text, code, numbers and fault empty or zero. A kind whose message reads one of them needs
// its factory: a bare NotEnoughBytes would say "expected 0, got 0", and a bare Heartbeat would
// read as fault 0, "device went to sleep".
PhonelinkError::PhonelinkError(Kind kind) : kind_(kind) {}

PhonelinkError PhonelinkError::with_text(Kind kind, std::string text) {
    PhonelinkError e(kind);
    e.text_ = std::move(text);
    return e;
}

// Code and detail stay in separate slots, so a caller can test io_code() while cause() joins the
// two into one line.
PhonelinkError PhonelinkError::socket(std::error_code code, std::string detail) {
    PhonelinkError e(Kind::Socket);
    e.code_ = code;
    e.text_ = std::move(detail);
    return e;
}

// For these four wrapped errors message() is a fixed phrase; the reason comes out through cause()
// and carried_text().
PhonelinkError PhonelinkError::tls(std::string reason) { return with_text(Kind::Tls, std::move(reason)); }
PhonelinkError PhonelinkError::tls_verifier_build(std::string reason) {
    return with_text(Kind::TlsVerifierBuild, std::move(reason));
}
PhonelinkError PhonelinkError::plist(std::string reason) { return with_text(Kind::Plist, std::move(reason)); }
PhonelinkError PhonelinkError::utf8(std::string reason) { return with_text(Kind::Utf8, std::move(reason)); }
// Unlike the wrapped reasons above, this text becomes part of message(), so rewording it at a call
// site changes what callers searching the message find.
PhonelinkError PhonelinkError::unexpected_response(std::string text) {
    return with_text(Kind::UnexpectedResponse, std::move(text));
}
PhonelinkError PhonelinkError::unknown_error_type(std::string text) {
    return with_text(Kind::UnknownErrorType, std::move(text));
}
// The detail appears neither in message(), which stays "internal error", nor in cause();
// carried_text() is the way to read it.
PhonelinkError PhonelinkError::internal_error(std::string detail) {
    return with_text(Kind::InternalError, std::move(detail));
}
PhonelinkError PhonelinkError::application_verification_failed(std::string description) {
    return with_text(Kind::ApplicationVerificationFailed, std::move(description));
}

// The wanted count goes into first_ and the actual one into second_, the order message() prints
// them: (16, 4) gives "not enough bytes, expected 16, got 4".
PhonelinkError PhonelinkError::not_enough_bytes(std::uint64_t expected, std::uint64_t got) {
    PhonelinkError e(Kind::NotEnoughBytes);
    e.first_ = expected;
    e.second_ = got;
    return e;
}

PhonelinkError PhonelinkError::buffer_too_small(std::uint64_t needed, std::uint64_t got) {
    PhonelinkError e(Kind::BufferTooSmall);
    e.first_ = needed;
    e.second_ = got;
    return e;
}

// sub_ is shared by four kinds with different enumerations, so its number means something only
// together with kind_; check the kind before casting it back.
PhonelinkError PhonelinkError::heartbeat(HeartbeatFault fault) {
    PhonelinkError e(Kind::Heartbeat);
    e.sub_ = static_cast<int>(fault);
    return e;
}

PhonelinkError PhonelinkError::cd_tunnel(CdTunnelFault fault) {
    PhonelinkError e(Kind::CdTunnel);
    e.sub_ = static_cast<int>(fault);
    return e;
}

PhonelinkError PhonelinkError::installation_proxy(InstallationProxyFault fault) {
    PhonelinkError e(Kind::InstallationProxy);
    e.sub_ = static_cast<int>(fault.kind);
    e.text_ = std::move(fault.text);
    return e;
}

// Splits the daemon error into sub_ and text_; usbmuxd_error() puts the same two parts together
// again.
PhonelinkError PhonelinkError::usbmuxd(UsbmuxdError error) {
    PhonelinkError e(Kind::Usbmuxd);
    e.sub_ = static_cast<int>(error.kind);
    e.text_ = std::move(error.text);
    return e;
}

// The kind test comes first because sub_ may hold another enumeration's value, which the cast
// would turn into an unrelated daemon error.
std::optional<UsbmuxdError> PhonelinkError::usbmuxd_error() const {
    if (kind_ != Kind::Usbmuxd) return std::nullopt;
    return UsbmuxdError{static_cast<UsbmuxdError::Kind>(sub_), text_};
}

std::string PhonelinkError::cause() const {
    switch (kind_) {
        case Kind::Socket:
            // Without a detail the system's wording stands alone, even for a code of zero.
            if (text_.empty()) return code_.message();
            // With a detail, a code of zero would add the system's wording for success, so the
            // detail is then given alone; otherwise the two are joined as "system wording:
            // detail".
            return code_ ? fmt::format("{}: {}", code_.message(), text_) : text_;
        case Kind::Tls:
        case Kind::TlsVerifierBuild:
        case Kind::Plist:
        case Kind::Utf8:
        case Kind::Utf8Parse:
        case Kind::AddrParse: return text_;
        // Kinds that carry text but wrap no library error, such as UnexpectedResponse, also end
        // here, since message() already shows their text or deliberately short phrase.
        default: return {};
    }
}

std::string PhonelinkError::message() const {
    switch (kind_) {
        case Kind::Socket: return "device socket io failed";
        case Kind::PemParseFailed: return "PEM parse failed";
        case Kind::Tls: return "TLS error";
        case Kind::TlsVerifierBuild: return "TLS verification build failed";
        case Kind::Timeout: return "Operation Timeout";
        case Kind::Plist: return "io on plist";
        case Kind::Utf8: return "can't convert bytes to utf8";
        case Kind::Utf8Parse: return "failed to parse bytes as valid utf8";
        case Kind::AddrParse: return "cannot parse string as IpAddr";
        case Kind::NotEnoughBytes: return fmt::format("not enough bytes, expected {}, got {}", first_, second_);
        case Kind::IntegerOverflow: return "integer overflow";
        case Kind::UnexpectedResponse: return fmt::format("unexpected response from device: {}", text_);
        case Kind::GetProhibited: return "this request was prohibited";
        case Kind::UnknownErrorType: return fmt::format("unknown error `{}` returned from device", text_);
        case Kind::InternalError: return "internal error";
        case Kind::SessionInactive: return "no SSL session is active";
        case Kind::InvalidHostID: return "device does not have pairing file";
        case Kind::NoEstablishedConnection: return "no established connection";
        case Kind::NotFound: return "not found";
        case Kind::ServiceNotFound: return "service not found";
        case Kind::DeviceNotFound: return "device not found";
        case Kind::DeviceLocked: return "device locked";
        case Kind::DeveloperModeNotEnabled: return "Developer mode is not enabled";
        case Kind::UnsupportedWatchKey: return "unsupported watch key";
        case Kind::MalformedCommand: return "malformed command";
        case Kind::CanceledByUser: return "canceled by user";
        case Kind::BadBuildManifest: return "bad build manifest";
        case Kind::ImageNotMounted: return "image not mounted";
        case Kind::InvalidArgument: return "invalid arguments were passed";
        case Kind::InvalidString: return "invalid string was passed";
        case Kind::BufferTooSmall: return fmt::format("buffer passed is too small - needs {}, got {}", first_, second_);
        case Kind::Heartbeat:
            // Every value other than DeviceWentToSleep reads as a timeout, so a fault added to the
            // enumeration needs its own branch here.
            return static_cast<HeartbeatFault>(sub_) == HeartbeatFault::DeviceWentToSleep ? "device went to sleep"
                                                                                          : "heartbeat timeout";
        case Kind::CdTunnel:
            switch (static_cast<CdTunnelFault>(sub_)) {
                case CdTunnelFault::PacketTooShort: return "CDTunnel packet too short";
                case CdTunnelFault::InvalidMagic: return "CDTunnel packet invalid magic";
                case CdTunnelFault::SizeMismatch: return "proclaimed packet size does not match actual size";
            }
            return {};
        // The dereference holds because usbmuxd_error() is empty only for other kinds, and this
        // case has just established the kind.
        case Kind::Usbmuxd: return usbmuxd_error()->message();
        case Kind::InstallationProxy:
            // Two-way choice: anything but OperationFailed is worded as a malformed archive.
            return static_cast<InstallationProxyFault::Kind>(sub_) == InstallationProxyFault::Kind::OperationFailed
                       ? fmt::format("installation proxy operation failed: {}", text_)
                       : fmt::format("malformed package archive: {}", text_);
        case Kind::ApplicationVerificationFailed: return fmt::format("Application verification failed: {}", text_);
    }
    return {};
}

// Substring tests run first, because those two errors arrive as wording inside a longer message;
// the rest must equal the device's name exactly, case included. The reply's extra fields are
// consulted only for the two names that use them.
std::optional<PhonelinkError> from_device_error_type(std::string_view error,
                                                     const std::optional<std::string>& reply_detail,
                                                     const std::optional<std::string>& reply_description) {
    using Kind = PhonelinkError::Kind;
    if (error.find("NSDebugDescription=Canceled by user.") != std::string_view::npos)
        return PhonelinkError(Kind::CanceledByUser);
    if (error.find("Developer mode is not enabled.") != std::string_view::npos)
        return PhonelinkError(Kind::DeveloperModeNotEnabled);
    if (error == "DeviceLocked") return PhonelinkError(Kind::DeviceLocked);
    if (error == "GetProhibited") return PhonelinkError(Kind::GetProhibited);
    if (error == "InvalidHostID") return PhonelinkError(Kind::InvalidHostID);
    if (error == "SessionInactive") return PhonelinkError(Kind::SessionInactive);
    if (error == "MalformedCommand") return PhonelinkError(Kind::MalformedCommand);
    if (error == "UnsupportedWatchKey") return PhonelinkError(Kind::UnsupportedWatchKey);
    if (error == "InternalError") {
        // A reply without a detail still yields an error, carrying "No context" as its text.
        std::string detail = reply_detail.value_or("No context");
        // The device reports an unmounted image as a general InternalError, so only this phrase in
        // the detail tells it apart. The test must precede the general return, or callers would
        // never see ImageNotMounted from here.
        if (detail.find("There is no matching entry in the device map for") != std::string::npos)
            return PhonelinkError(Kind::ImageNotMounted);
        return PhonelinkError::internal_error(std::move(detail));
    }
    if (error == "ApplicationVerificationFailed")
        return PhonelinkError::application_verification_failed(reply_description.value_or("No context"));
    // An unknown name is left to the caller, which still has the original string and can choose
    // its own error.
    return std::nullopt;
}

namespace {

// Ignores the value it is given, as StreamErrc has a single member; a second one would need
// message() to look at its argument.
class StreamCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "phonelink-stream"; }
    std::string message(int) const override { return "the stream ended early"; }
};

}  // namespace

// Error categories are compared by address, so every code must refer to this one object. The local
// static is built on first use, which also makes it usable during the start-up of other globals.
const std::error_category& stream_category() {
    static const StreamCategory category;
    return category;
}

// unexpected_eof is 1, not 0, so the resulting code tests as an error and cause() includes its
// wording beside a detail.
std::error_code make_error_code(StreamErrc e) { return {static_cast<int>(e), stream_category()}; }

}  // namespace phonelink
