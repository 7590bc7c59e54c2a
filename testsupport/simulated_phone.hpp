#pragma once
// A phone behind a simulated usbmuxd daemon: the daemon listens on a Unix
// socket in a temporary folder, lists its devices, hands out pairing records
// and its BUID, announces devices to listeners and connects device ports;
// lockdown answers behind port 62078 as the phone's daemon does (QueryType,
// GetValue with or without key and domain, StartSession with a TLS server from
// generated certificates, StartService routed by service name). Replies can be
// scripted, faulty ones included, and every request is recorded.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/plist.hpp"
#include "pairing_certs.hpp"
#include "stream.hpp"
#include "temp_dir.hpp"
#include "tls_server.hpp"

namespace tk_test {

namespace plist = tk_core::plist;

// A pairing record as the daemon keeps it (XML property list), from generated certificates.
std::string pair_record_bytes(const PairingCerts& certs, const std::string& udid);

// The daemon's own BUID, the "SystemBUID" of the pairing records it hands out.
inline constexpr const char* system_buid = "0C7F1D2E-8B3A-4F5C-9D6E-1A2B3C4D5E6F";

struct SimDevice {
    std::uint32_t device_id = 1;
    std::string udid = "00008030-001A2B3C4D5E6F70";
    std::string connection_type = "USB";
    std::optional<std::string> network_address;  // raw socket-address bytes

    std::optional<std::string> pair_record;  // none: the daemon has no record for this phone
    std::uint64_t connect_result = 0;        // the daemon's "Number" for Connect; 0 connects

    // Lockdown: the value of each key, or a whole scripted reply for a key.
    std::map<std::string, plist::Value> values;
    std::map<std::string, plist::Dict> value_replies;
    // The values of each named domain; GetValue with an unknown domain finds nothing.
    std::map<std::string, plist::Dict> domains;
    std::optional<plist::Dict> start_session_reply;  // default: SSL on, with a session id
    bool lockdown_silent = false;                    // lockdown records every request and answers none
    // Lockdown sends each reply a byte at a time, this long apart, as a phone that barely answers.
    std::chrono::milliseconds lockdown_trickle{0};

    // StartService by service name: the port the service listens on and whether it
    // wants TLS. An unknown name is answered with the error "InvalidService".
    struct Service {
        std::uint16_t port = 0;
        bool tls = false;
    };
    std::map<std::string, Service> services;
    std::optional<plist::Dict> start_service_reply;  // replaces the routed answer for every name
    TlsServerOptions tls;                            // the phone's TLS identity

    // A typical phone with values and a valid pairing record from `certs`.
    static SimDevice typical(const PairingCerts& certs, std::uint32_t device_id, const std::string& udid);
};

// What a device connection on the simulated daemon received.
struct LockdownRecord {
    std::uint32_t device_id = 0;
    std::vector<plist::Dict> requests;
    std::vector<bool> under_tls;  // per request
    std::string tls_server_name;  // as presented in the handshake
    std::string tls_error;        // a failed server handshake
};

class SimulatedPhone {
public:
    SimulatedPhone();
    ~SimulatedPhone();
    SimulatedPhone(const SimulatedPhone&) = delete;
    SimulatedPhone& operator=(const SimulatedPhone&) = delete;

    const std::string& socket_path() const { return socket_path_; }
    const PairingCerts& certs() const { return certs_; }

    // Adds a device; clients listening on the daemon are told it was attached.
    void add_device(SimDevice device);
    // Replies with binary property lists instead of XML.
    void set_binary_replies(bool binary);
    // The next daemon request gets these bytes as its reply, then the daemon closes that connection.
    void fault_next_daemon_reply(std::string raw_bytes);
    // A handler for another device port (the backup service, for instance).
    void set_service(std::uint16_t port, std::function<void(phonelink::Stream)> handler);

    // Received daemon requests, in order: the parsed body and the 16 header bytes.
    std::vector<plist::Dict> daemon_requests() const;
    std::vector<std::string> daemon_headers() const;
    // One record per lockdown connection, in the order they were opened.
    std::vector<LockdownRecord> lockdown_records() const;
    // The service names of every StartService request, in the order they came.
    std::vector<std::string> started_services() const;
    // Waits until every connection handler has finished.
    void wait_idle();

private:
    void accept_loop();
    void serve_daemon(int fd);
    void serve_lockdown(phonelink::Stream stream, std::uint32_t device_id);
    std::optional<SimDevice> device_by_id(std::uint32_t id) const;
    std::optional<SimDevice> device_by_udid(const std::string& udid) const;
    std::string encode(const plist::Dict& dict) const;

    TempDir dir_;
    std::string socket_path_;
    PairingCerts certs_;
    int listen_fd_ = -1;
    bool stopping_ = false;

    mutable std::mutex mutex_;
    std::vector<SimDevice> devices_;
    bool binary_ = false;
    std::deque<std::string> daemon_faults_;
    std::map<std::uint16_t, std::function<void(phonelink::Stream)>> services_;
    std::vector<plist::Dict> daemon_requests_;
    std::vector<std::string> daemon_headers_;
    std::vector<LockdownRecord> lockdown_;
    std::set<int> open_fds_;
    std::map<phonelink::ReadWrite*, std::uint32_t> listeners_;  // listening streams and their tags
    int active_ = 0;
    std::condition_variable idle_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tk_test
