/*
 * Carries property lists and raw bytes over one stream to a phone service, and can swap that
 * stream for a TLS one in place. Reads take a 4-byte length, then the body, and parse it; for
 * dictionaries a device error entry turns the result into a failure. Sends serialise first and
 * then share one frame writer. The methods share socket_, which a failed handshake leaves null,
 * and the optional per-step patience, which is armed again as each step begins.
 */
#include "phonelink.hpp"

#include <fmt/format.h>

#include "tls.hpp"

namespace phonelink {

namespace {

constexpr std::string_view server_name = "Device";

PhonelinkError no_connection() { return PhonelinkError(PhonelinkError::Kind::NoEstablishedConnection); }

// Null stands for both a missing key and a value that is not a string. The pointer leads into the
// dictionary, so it must not outlive it.
const std::string* string_entry(const plist::Dict& dict, std::string_view key) {
    const plist::Value* v = dict.find(key);
    return v ? v->as_string() : nullptr;
}

std::optional<std::string> optional_string(const plist::Dict& dict, std::string_view key) {
    if (const std::string* s = string_entry(dict, key)) return *s;
    return std::nullopt;
}

}  // namespace

// The name comes from a string Error, or for an integer from ErrorString, or else from the digits.
// An Error of 5 with no ErrorString gives the name "5"; if that is not a known type and the
// description is "Busy", the text becomes "5 (Busy)".
std::optional<PhonelinkError> device_error_of(const plist::Dict& reply) {
    const plist::Value* error = reply.find("Error");
    if (!error) return std::nullopt;
    std::string name;
    if (const std::string* s = error->as_string()) {
        name = *s;
    } else if (auto n = error->as_int64()) {
        const std::string* text = string_entry(reply, "ErrorString");
        name = text ? *text : std::to_string(*n);
    } else if (auto u = error->as_uint64()) {
        const std::string* text = string_entry(reply, "ErrorString");
        name = text ? *text : std::to_string(*u);
    } else {
        // An Error entry of another type still counts as a failure, so such a reply is not taken
        // for a success.
        return PhonelinkError::unexpected_response("error value is not a string or integer");
    }
    auto description = optional_string(reply, "ErrorDescription");
    if (auto known = from_device_error_type(name, optional_string(reply, "DetailedError"), description)) return known;
    if (description) return PhonelinkError::unknown_error_type(fmt::format("{} ({})", name, *description));
    return PhonelinkError::unknown_error_type(name);
}

Phonelink::Phonelink(Stream socket, std::string label) : label_(std::move(label)), socket_(std::move(socket)) {}

void Phonelink::set_patience(Patience patience) {
    // Without this reset the next begin_step would replace the single deadline with a per-step
    // one.
    step_patience_.reset();
    if (socket_) socket_->set_patience(patience);
}

void Phonelink::set_step_patience(Patience patience) {
    step_patience_ = patience;
    begin_step();
}

void Phonelink::begin_step() {
    if (step_patience_ && socket_) socket_->set_patience(*step_patience_);
}

std::expected<plist::Value, PhonelinkError> Phonelink::read_plist_value() {
    // Reached with a null socket_ after a failed start_session.
    if (!socket_) return std::unexpected(no_connection());
    begin_step();
    auto header = read_exact(*socket_, 4);
    if (!header) return std::unexpected(PhonelinkError::socket(header.error()));
    const auto* b = reinterpret_cast<const unsigned char*>(header->data());
    // The bytes are read as unsigned so that values over 127 do not turn negative. The header 00
    // 01 02 03 gives 66051.
    std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    // Four bytes can announce almost 4 GiB, while the limit is 32 MiB; a frame of exactly the
    // limit passes. The refused body stays unread, so the stream no longer stands at a frame
    // boundary.
    if (length > max_frame_size)
        return std::unexpected(
            PhonelinkError::plist(fmt::format("frame of {} bytes is over the limit of {}", length, max_frame_size)));
    // No new step begins here: header and body share one deadline.
    auto body = read_exact(*socket_, length);
    if (!body) return std::unexpected(PhonelinkError::socket(body.error()));
    auto value = plist::read(*body);
    if (!value) return std::unexpected(PhonelinkError::plist(value.error().message()));
    return std::move(*value);
}

std::expected<plist::Dict, PhonelinkError> Phonelink::read_plist() {
    auto value = read_plist_value();
    if (!value) return std::unexpected(value.error());
    plist::Dict* dict = value->as_dict();
    if (!dict) return std::unexpected(PhonelinkError::plist(fmt::format("expected a dict, got {}", value->kind_name())));
    // Must come before the move below, which empties the dictionary.
    if (auto error = device_error_of(*dict)) return std::unexpected(std::move(*error));
    return std::move(*dict);
}

// Needs a non-null socket_; both callers check it. Header, body and flush run as one step.
std::expected<void, PhonelinkError> Phonelink::send_frame(std::string_view body) {
    if (body.size() > 0xFFFFFFFFu) return std::unexpected(PhonelinkError::plist("body too large for one frame"));
    auto n = static_cast<std::uint32_t>(body.size());
    // Highest byte first, matching the reader: a body of 258 bytes gets the header 00 00 01 02.
    const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    auto io = [](std::expected<void, std::error_code> r) -> std::expected<void, PhonelinkError> {
        if (!r) return std::unexpected(PhonelinkError::socket(r.error()));
        return {};
    };
    begin_step();
    if (auto r = io(write_all(*socket_, std::string_view(header, 4))); !r) return r;
    if (auto r = io(write_all(*socket_, body)); !r) return r;
    return io(socket_->flush());
}

std::expected<void, PhonelinkError> Phonelink::send_plist(const plist::Value& value) {
    if (!socket_) return std::unexpected(no_connection());
    // Serialising comes before the first write, so a value that cannot be written leaves the
    // stream untouched.
    auto xml = plist::write_xml(value);
    if (!xml) return std::unexpected(PhonelinkError::plist(xml.error().message()));
    return send_frame(*xml);
}

std::expected<void, PhonelinkError> Phonelink::send_bplist(const plist::Value& value) {
    if (!socket_) return std::unexpected(no_connection());
    auto binary = plist::write_binary(value);
    if (!binary) return std::unexpected(PhonelinkError::plist(binary.error().message()));
    return send_frame(*binary);
}

std::expected<std::string, PhonelinkError> Phonelink::read_raw(std::size_t n) {
    if (!socket_) return std::unexpected(no_connection());
    begin_step();
    auto bytes = read_exact(*socket_, n);
    if (!bytes) return std::unexpected(PhonelinkError::socket(bytes.error()));
    return std::move(*bytes);
}

std::expected<void, PhonelinkError> Phonelink::send_raw(std::string_view bytes) {
    if (!socket_) return std::unexpected(no_connection());
    // With 150000 bytes the pieces are 65536, 65536 and 18928, as substr shortens the last one.
    // Empty input goes straight to the flush.
    for (std::size_t at = 0; at < bytes.size(); at += raw_chunk_size) {
        begin_step();
        if (auto put = write_all(*socket_, bytes.substr(at, raw_chunk_size)); !put)
            return std::unexpected(PhonelinkError::socket(put.error()));
    }
    begin_step();
    if (auto flushed = socket_->flush(); !flushed) return std::unexpected(PhonelinkError::socket(flushed.error()));
    return {};
}

std::expected<void, PhonelinkError> Phonelink::start_session(const PairingFile& record, bool /*legacy*/) {
    // A phone older than major version 5 wants SSL versions we do not offer; the
    // handshake is tried anyway and fails on its own if so.
    ensure_default_crypto_provider();
    // Built while socket_ is still in place, so that a failure here leaves the plain connection
    // usable.
    auto config = create_client_config(record);
    if (!config) return std::unexpected(config.error());
    if (!socket_) return std::unexpected(no_connection());
    // The move empties socket_, and it is filled again only on success. The step patience is kept
    // apart from the stream, so the next step arms it on the new one.
    auto tls = tls_connect(std::move(socket_), *config, std::string(server_name));
    if (!tls) return std::unexpected(tls.error());
    socket_ = std::move(*tls);
    return {};
}

}  // namespace phonelink
