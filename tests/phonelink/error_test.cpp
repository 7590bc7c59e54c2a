/*
 * Pins down how error names sent by the device become error values, and the exact text each value
 * shows. A name that isn't recognised gives nothing rather than a general error, so the caller can
 * tell the two apart. An error may also carry details, and the tests fix which of message(),
 * cause() and carried_text() reveals them.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using phonelink::from_device_error_type;
using phonelink::PhonelinkError;
using Kind = PhonelinkError::Kind;

namespace {

// One device error with its optional extra fields and the expected result. When kind is empty,
// text isn't looked at.
struct DeviceErrorCase {
    std::string error;
    std::optional<std::string> detail;
    std::optional<std::string> description;
    std::optional<Kind> kind;  // nothing: not a known device error
    std::string text;
};

TEST(DeviceErrorType, MapsDeviceErrorNames) {
    // Plain names match as a whole, so another case or a trailing space is unknown. The cancelled
    // and developer mode errors are found anywhere in the text, and cancelling wins when both
    // occur; the developer mode text needs its full stop. The detail can turn an InternalError
    // into ImageNotMounted.
    const DeviceErrorCase cases[] = {
        {"DeviceLocked", {}, {}, Kind::DeviceLocked, "device locked"},
        {"devicelocked", {}, {}, std::nullopt, ""},
        {"DeviceLocked ", {}, {}, std::nullopt, ""},
        {"GetProhibited", {}, {}, Kind::GetProhibited, "this request was prohibited"},
        {"InvalidHostID", {}, {}, Kind::InvalidHostID, "device does not have pairing file"},
        {"SessionInactive", {}, {}, Kind::SessionInactive, "no SSL session is active"},
        {"MalformedCommand", {}, {}, Kind::MalformedCommand, "malformed command"},
        {"UnsupportedWatchKey", {}, {}, Kind::UnsupportedWatchKey, "unsupported watch key"},
        {"x NSDebugDescription=Canceled by user. y", {}, {}, Kind::CanceledByUser, "canceled by user"},
        {"Developer mode is not enabled. NSDebugDescription=Canceled by user.", {}, {}, Kind::CanceledByUser,
         "canceled by user"},
        {"oh: Developer mode is not enabled.", {}, {}, Kind::DeveloperModeNotEnabled, "Developer mode is not enabled"},
        {"Developer mode is not enabled", {}, {}, std::nullopt, ""},
        {"InternalError", {}, {}, Kind::InternalError, "internal error"},
        {"InternalError", "There is no matching entry in the device map for /dev/x", {}, Kind::ImageNotMounted,
         "image not mounted"},
        {"ApplicationVerificationFailed", {}, "bad sig", Kind::ApplicationVerificationFailed,
         "Application verification failed: bad sig"},
        {"ApplicationVerificationFailed", {}, {}, Kind::ApplicationVerificationFailed,
         "Application verification failed: No context"},
        {"PasswordProtected", {}, {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto got = from_device_error_type(c.error, c.detail, c.description);
        // Names the failing case, as all of them share the same lines.
        SCOPED_TRACE(c.error);
        // It must stop the test here: once both agree, the values below can be read without a
        // further check.
        ASSERT_EQ(got.has_value(), c.kind.has_value());
        if (!got) continue;
        EXPECT_EQ(got->kind(), *c.kind);
        EXPECT_EQ(got->message(), c.text);
    }
}

TEST(DeviceErrorType, InternalErrorKeepsDetailOrNoContext) {
    // The message of this error is just "internal error", so the detail has to be read from
    // carried_text(), with "No context" when the device sent none.
    EXPECT_EQ(from_device_error_type("InternalError", std::nullopt, std::nullopt)->carried_text(), "No context");
    EXPECT_EQ(from_device_error_type("InternalError", "disk", std::nullopt)->carried_text(), "disk");
}

TEST(PhonelinkErrorText, CarriedValuesAreShownExactly) {
    // PasswordProtected isn't in the table of known names above; the name is kept in the text so
    // that it isn't lost.
    EXPECT_EQ(PhonelinkError::unknown_error_type("PasswordProtected").message(),
              "unknown error `PasswordProtected` returned from device");
    EXPECT_EQ(PhonelinkError::unexpected_response("missing Value in GetValue response").message(),
              "unexpected response from device: missing Value in GetValue response");
    EXPECT_EQ(PhonelinkError::usbmuxd({phonelink::UsbmuxdError::Kind::ConnectionRefused, {}}).message(),
              "device refused connection");
    EXPECT_EQ(PhonelinkError::usbmuxd({phonelink::UsbmuxdError::Kind::MissingField, "DeviceID"}).message(),
              "request missing required field: DeviceID");
    // The needed number comes first, the actual one second. Swapping them would compile and only
    // show in the text.
    EXPECT_EQ(PhonelinkError::not_enough_bytes(16, 4).message(), "not enough bytes, expected 16, got 4");
    EXPECT_EQ(PhonelinkError::buffer_too_small(16, 4).message(), "buffer passed is too small - needs 16, got 4");
    EXPECT_EQ(PhonelinkError::heartbeat(phonelink::HeartbeatFault::HeartbeatTimeout).message(), "heartbeat timeout");
    EXPECT_EQ(PhonelinkError::cd_tunnel(phonelink::CdTunnelFault::SizeMismatch).message(),
              "proclaimed packet size does not match actual size");
    EXPECT_EQ(PhonelinkError::installation_proxy({phonelink::InstallationProxyFault::Kind::OperationFailed, "busy"})
                  .message(),
              "installation proxy operation failed: busy");
}

TEST(PhonelinkErrorText, WrappedErrorsKeepTheirCauseOutOfTheText) {
    auto socket = PhonelinkError::socket(std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(socket.message(), "device socket io failed");
    // Only part of the system's text is compared, since the full wording depends on the platform.
    EXPECT_NE(socket.cause().find("No such file"), std::string::npos);
    auto plist = PhonelinkError::plist("bad tag");
    EXPECT_EQ(plist.message(), "io on plist");
    EXPECT_EQ(plist.cause(), "bad tag");
    auto internal = PhonelinkError::internal_error("secret detail");
    EXPECT_EQ(internal.message(), "internal error");
    // The detail appears neither in the message nor in the cause, so printing both doesn't
    // disclose it.
    EXPECT_EQ(internal.cause(), "");
}

}  // namespace
