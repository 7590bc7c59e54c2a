#pragma once
// One open connection to one service on the phone. Property lists travel in
// frames of a 4-byte big-endian length and the list; file contents travel raw.
// The connection can be upgraded in place to TLS with the pairing record.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/plist.hpp"
#include "error.hpp"
#include "pairing_file.hpp"
#include "stream.hpp"

namespace phonelink {

namespace plist = tk_core::plist;

// The largest frame a peer may announce; a larger one is refused before
// anything is allocated for it.
inline constexpr std::size_t max_frame_size = 32u << 20;
// File contents go out in chunks of this size.
inline constexpr std::size_t raw_chunk_size = 65536;

// Reads the reply's device error entry ("Error", with "ErrorString",
// "ErrorDescription", "DetailedError") into an error; nothing when there is none.
std::optional<PhonelinkError> device_error_of(const plist::Dict& reply);

class Phonelink {
public:
    Phonelink(Stream socket, std::string label);

    const std::string& label() const { return label_; }
    const std::optional<std::string>& udid() const { return udid_; }
    void set_udid(std::optional<std::string> udid) { udid_ = std::move(udid); }
    bool has_socket() const { return socket_ != nullptr; }
    // Arms one deadline, from now, for every later read and write on the connection.
    void set_patience(Patience patience);
    // Gives each later step its own deadline (a frame, a raw piece of at most a chunk, a
    // flush), for a transfer that may last for hours: it ends only when one step makes no
    // progress within the patience, however slowly its bytes trickle in.
    void set_step_patience(Patience patience);

    // One frame, any property-list value; the device's error entry is not examined.
    [[nodiscard]] std::expected<plist::Value, PhonelinkError> read_plist_value();
    // One frame whose body must be a dictionary; a device error entry becomes the error.
    [[nodiscard]] std::expected<plist::Dict, PhonelinkError> read_plist();
    [[nodiscard]] std::expected<void, PhonelinkError> send_plist(const plist::Value& value);   // XML body
    [[nodiscard]] std::expected<void, PhonelinkError> send_bplist(const plist::Value& value);  // binary body
    [[nodiscard]] std::expected<std::string, PhonelinkError> read_raw(std::size_t n);
    [[nodiscard]] std::expected<void, PhonelinkError> send_raw(std::string_view bytes);

    // Upgrades the connection to TLS. A configuration failure keeps the plain
    // socket; a failed handshake leaves the connection without one.
    [[nodiscard]] std::expected<void, PhonelinkError> start_session(const PairingFile& record, bool legacy);

private:
    [[nodiscard]] std::expected<void, PhonelinkError> send_frame(std::string_view body);
    // Starts the step's own deadline when the connection has one per step.
    void begin_step();

    std::string label_;
    std::optional<std::string> udid_;
    Stream socket_;
    std::optional<Patience> step_patience_;
};

}  // namespace phonelink
