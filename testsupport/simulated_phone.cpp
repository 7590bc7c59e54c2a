#include "simulated_phone.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

namespace tk_test {

namespace {

constexpr std::uint16_t lockdown_port = 62078;

std::uint32_t le32(const std::string& b, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::optional<plist::Dict> read_lockdown_frame(phonelink::ReadWrite& stream) {
    auto header = phonelink::read_exact(stream, 4);
    if (!header) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(header->data());
    std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    auto body = phonelink::read_exact(stream, length);
    if (!body) return std::nullopt;
    auto value = plist::read(*body);
    if (!value || !value->as_dict()) return std::nullopt;
    return *value->as_dict();
}

bool write_lockdown_frame(phonelink::ReadWrite& stream, const std::string& body,
                          std::chrono::milliseconds trickle = {}) {
    std::string frame;
    auto n = static_cast<std::uint32_t>(body.size());
    frame += static_cast<char>(n >> 24);
    frame += static_cast<char>(n >> 16);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
    frame += body;
    if (trickle.count() == 0) return phonelink::write_all(stream, frame).has_value();
    // Ends when the host hangs up, as the write then fails.
    for (char c : frame) {
        std::this_thread::sleep_for(trickle);
        if (!phonelink::write_all(stream, std::string_view(&c, 1))) return false;
    }
    return true;
}

plist::Dict dict_of(std::initializer_list<std::pair<const char*, plist::Value>> entries) {
    plist::Dict d;
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

// The entry of one device as ListDevices and Listen announce it.
plist::Dict attached_message(const SimDevice& d) {
    plist::Dict props;
    props.set("ConnectionType", d.connection_type);
    props.set("DeviceID", static_cast<std::int64_t>(d.device_id));
    if (d.network_address) props.set("NetworkAddress", plist::Data{*d.network_address});
    props.set("SerialNumber", d.udid);
    return dict_of({{"DeviceID", static_cast<std::int64_t>(d.device_id)},
                    {"MessageType", "Attached"},
                    {"Properties", plist::Value(std::move(props))}});
}

std::string encode_with(const plist::Dict& dict, bool binary) {
    auto bytes = binary ? plist::write_binary(plist::Value(dict)) : plist::write_xml(plist::Value(dict));
    if (!bytes) throw std::runtime_error("simulated reply: " + bytes.error().message());
    return *bytes;
}

// A daemon packet: version 1, message type 8 (a property list), the request's tag.
std::string daemon_packet(const std::string& body, std::uint32_t tag) {
    std::string packet;
    put_le32(packet, static_cast<std::uint32_t>(16 + body.size()));
    put_le32(packet, 1);
    put_le32(packet, 8);
    put_le32(packet, tag);
    packet += body;
    return packet;
}

const std::string* string_entry(const plist::Dict& dict, const char* key) {
    const plist::Value* v = dict.find(key);
    return v ? v->as_string() : nullptr;
}

}  // namespace

std::string pair_record_bytes(const PairingCerts& certs, const std::string& udid) {
    plist::Dict d;
    d.set("DeviceCertificate", plist::Data{certs.device.cert_pem});
    d.set("EscrowBag", plist::Data{std::string(40, '\x5a')});
    d.set("HostCertificate", plist::Data{certs.host.cert_pem});
    d.set("HostID", "5D1B9E5A-6C1F-4A8E-9E44-2C0E7F3B1A01");
    d.set("HostPrivateKey", plist::Data{certs.host.key_pem});
    d.set("RootCertificate", plist::Data{certs.root.cert_pem});
    d.set("RootPrivateKey", plist::Data{certs.root.key_pem});
    d.set("SystemBUID", system_buid);
    d.set("UDID", udid);
    d.set("WiFiMACAddress", "a4:83:e7:00:11:22");
    auto xml = plist::write_xml(plist::Value(std::move(d)));
    if (!xml) throw std::runtime_error("pair record: " + xml.error().message());
    return *xml;
}

SimDevice SimDevice::typical(const PairingCerts& certs, std::uint32_t device_id, const std::string& udid) {
    SimDevice d;
    d.device_id = device_id;
    d.udid = udid;
    d.pair_record = pair_record_bytes(certs, udid);
    d.values = {{"ProductType", plist::Value("iPhone16,1")},
                {"ProductVersion", plist::Value("17.4.1")},
                {"DeviceName", plist::Value("Anna's iPhone")},
                {"SerialNumber", plist::Value("F2LXK0ABCDEF")},
                {"UniqueDeviceID", plist::Value(udid)}};
    d.tls.identity = certs.device;
    d.tls.client_root_der = certs.root.cert_der;
    return d;
}

namespace {

// The RSA keys and SHA-1 signatures of a real pairing record, made once per
// process: RSA keys are slow to generate.
const PairingCerts& realistic_certs() {
    static const PairingCerts certs = PairingCerts::generate(CertStyle::rsa_sha1);
    return certs;
}

}  // namespace

SimulatedPhone::SimulatedPhone() : certs_(realistic_certs()) {
    socket_path_ = (dir_ / "usbmuxd").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size());
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("cannot listen on the simulated daemon socket");
    acceptor_ = std::thread([this] { accept_loop(); });
}

SimulatedPhone::~SimulatedPhone() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // Wakes the acceptor with one last connection.
    (void)phonelink::connect_unix(socket_path_);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
}

void SimulatedPhone::add_device(SimDevice device) {
    std::lock_guard lock(mutex_);
    for (const auto& [stream, tag] : listeners_)
        (void)phonelink::write_all(*stream,
                                   daemon_packet(encode_with(attached_message(device), binary_), tag));
    devices_.push_back(std::move(device));
}

void SimulatedPhone::set_binary_replies(bool binary) {
    std::lock_guard lock(mutex_);
    binary_ = binary;
}

void SimulatedPhone::fault_next_daemon_reply(std::string raw_bytes) {
    std::lock_guard lock(mutex_);
    daemon_faults_.push_back(std::move(raw_bytes));
}

void SimulatedPhone::set_service(std::uint16_t port, std::function<void(phonelink::Stream)> handler) {
    std::lock_guard lock(mutex_);
    services_[port] = std::move(handler);
}

std::vector<plist::Dict> SimulatedPhone::daemon_requests() const {
    std::lock_guard lock(mutex_);
    return daemon_requests_;
}

std::vector<std::string> SimulatedPhone::daemon_headers() const {
    std::lock_guard lock(mutex_);
    return daemon_headers_;
}

std::vector<LockdownRecord> SimulatedPhone::lockdown_records() const {
    std::lock_guard lock(mutex_);
    return lockdown_;
}

void SimulatedPhone::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
}

std::optional<SimDevice> SimulatedPhone::device_by_id(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_)
        if (d.device_id == id) return d;
    return std::nullopt;
}

std::optional<SimDevice> SimulatedPhone::device_by_udid(const std::string& udid) const {
    std::lock_guard lock(mutex_);
    for (const auto& d : devices_)
        if (d.udid == udid) return d;
    return std::nullopt;
}

std::string SimulatedPhone::encode(const plist::Dict& dict) const {
    bool binary;
    {
        std::lock_guard lock(mutex_);
        binary = binary_;
    }
    return encode_with(dict, binary);
}

std::vector<std::string> SimulatedPhone::started_services() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& record : lockdown_)
        for (const auto& request : record.requests) {
            const std::string* name = string_entry(request, "Request");
            if (name == nullptr || *name != "StartService") continue;
            const std::string* service = string_entry(request, "Service");
            names.push_back(service ? *service : std::string());
        }
    return names;
}

void SimulatedPhone::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.insert(fd);
        ++active_;
        threads_.emplace_back([this, fd] {
            serve_daemon(fd);
            std::lock_guard done(mutex_);
            open_fds_.erase(fd);
            ::close(fd);
            if (--active_ == 0) idle_.notify_all();
        });
    }
}

void SimulatedPhone::serve_daemon(int fd) {
    // The stream works on a duplicate so that the original stays registered for shutdown.
    // The phone waits for the host as long as a test holds it; only the host's waits are bounded.
    auto stream = std::make_unique<phonelink::SocketStream>(::dup(fd), "simulated daemon",
                                                            phonelink::Patience{std::chrono::hours(1)});
    for (;;) {
        auto header = phonelink::read_exact(*stream, 16);
        if (!header) return;
        std::uint32_t size = le32(*header, 0);
        std::uint32_t tag = le32(*header, 12);
        if (size < 16) return;
        auto body = phonelink::read_exact(*stream, size - 16);
        if (!body) return;
        auto value = plist::read(*body);
        if (!value || !value->as_dict()) return;
        plist::Dict request = *value->as_dict();
        std::optional<std::string> fault;
        {
            std::lock_guard lock(mutex_);
            daemon_requests_.push_back(request);
            daemon_headers_.push_back(*header);
            if (!daemon_faults_.empty()) {
                fault = std::move(daemon_faults_.front());
                daemon_faults_.pop_front();
            }
        }
        if (fault) {
            (void)phonelink::write_all(*stream, *fault);
            return;
        }

        auto reply_with = [&](const plist::Dict& reply) {
            return phonelink::write_all(*stream, daemon_packet(encode(reply), tag)).has_value();
        };
        const std::string* type = request.find("MessageType") ? request.find("MessageType")->as_string() : nullptr;
        std::string message_type = type ? *type : "";

        if (message_type == "ListDevices") {
            plist::Array list;
            std::vector<SimDevice> devices;
            {
                std::lock_guard lock(mutex_);
                devices = devices_;
            }
            for (const auto& d : devices) list.push_back(plist::Value(attached_message(d)));
            if (!reply_with(dict_of({{"DeviceList", plist::Value(std::move(list))}}))) return;
        } else if (message_type == "ReadBUID") {
            if (!reply_with(dict_of({{"BUID", system_buid}}))) return;
        } else if (message_type == "Listen") {
            // Result OK, then every attached device; later ones as they come (add_device).
            {
                std::lock_guard lock(mutex_);
                const plist::Dict ok = dict_of({{"MessageType", "Result"}, {"Number", 0}});
                std::string packets = daemon_packet(encode_with(ok, binary_), tag);
                for (const auto& d : devices_)
                    packets += daemon_packet(encode_with(attached_message(d), binary_), tag);
                if (!phonelink::write_all(*stream, packets)) return;
                listeners_[stream.get()] = tag;
            }
            // A listening client sends nothing more; its end of the connection ends the listening.
            std::array<char, 256> sink;
            while (true) {
                auto n = stream->read(sink);
                if (!n || *n == 0) break;
            }
            std::lock_guard lock(mutex_);
            listeners_.erase(stream.get());
            return;
        } else if (message_type == "ReadPairRecord") {
            const plist::Value* id = request.find("PairRecordID");
            auto device = id && id->as_string() ? device_by_udid(*id->as_string()) : std::nullopt;
            if (device && device->pair_record) {
                if (!reply_with(dict_of({{"PairRecordData", plist::Data{*device->pair_record}}}))) return;
            } else if (!reply_with(dict_of({{"MessageType", "Result"}, {"Number", 2}}))) {
                return;
            }
        } else if (message_type == "Connect") {
            const plist::Value* id = request.find("DeviceID");
            const plist::Value* port = request.find("PortNumber");
            auto device = id && id->as_uint64() ? device_by_id(static_cast<std::uint32_t>(*id->as_uint64()))
                                                : std::nullopt;
            auto swapped = static_cast<std::uint16_t>(port && port->as_uint64() ? *port->as_uint64() : 0);
            auto device_port = static_cast<std::uint16_t>(((swapped & 0xFF) << 8) | (swapped >> 8));
            std::function<void(phonelink::Stream)> handler;
            {
                std::lock_guard lock(mutex_);
                if (auto it = services_.find(device_port); it != services_.end()) handler = it->second;
            }
            // Like the real daemon: a port nothing listens on is refused (3).
            std::uint64_t number = !device                                      ? 2
                                   : device->connect_result != 0                ? device->connect_result
                                   : device_port == lockdown_port || handler ? 0
                                                                                : 3;
            if (!reply_with(dict_of({{"MessageType", "Result"}, {"Number", plist::Value(number)}}))) return;
            if (number != 0) return;
            if (device_port == lockdown_port) return serve_lockdown(std::move(stream), device->device_id);
            handler(std::move(stream));
            return;
        } else {
            if (!reply_with(dict_of({{"MessageType", "Result"}, {"Number", 1}}))) return;
        }
    }
}

namespace {

// What the phone's lockdown daemon answers to one request.
plist::Dict lockdown_reply(const SimDevice& device, const std::string& request_name,
                           const plist::Dict& request) {
    if (request_name == "QueryType")
        return dict_of({{"Request", "QueryType"}, {"Type", "com.apple.mobile.lockdown"}});
    if (request_name == "GetValue") {
        const std::string* key = string_entry(request, "Key");
        const std::string* domain = string_entry(request, "Domain");
        if (key)
            if (auto it = device.value_replies.find(*key); it != device.value_replies.end())
                return it->second;
        // The device's own values, or those of the named domain (an unknown one holds nothing).
        plist::Dict values;
        bool known = true;
        if (domain) {
            auto it = device.domains.find(*domain);
            known = it != device.domains.end();
            if (known) values = it->second;
        } else {
            for (const auto& [k, v] : device.values) values.set(k, v);
        }
        plist::Dict reply;
        if (domain) reply.set("Domain", *domain);
        if (key) reply.set("Key", *key);
        reply.set("Request", "GetValue");
        const plist::Value* value = key ? values.find(*key) : nullptr;
        if (key ? value != nullptr : known) {
            reply.set("Value", key ? *value : plist::Value(std::move(values)));
        } else {
            reply.set("Error", "MissingValue");
        }
        return reply;
    }
    if (request_name == "StartSession") {
        return device.start_session_reply.value_or(dict_of(
            {{"EnableSessionSSL", true}, {"Request", "StartSession"}, {"SessionID", "SIM-SESSION-1"}}));
    }
    if (request_name == "StartService") {
        if (device.start_service_reply) return *device.start_service_reply;
        const std::string* service = string_entry(request, "Service");
        std::string service_name = service ? *service : "";
        auto it = device.services.find(service_name);
        if (it == device.services.end())
            return dict_of(
                {{"Error", "InvalidService"}, {"Request", "StartService"}, {"Service", service_name}});
        plist::Dict reply;
        if (it->second.tls) reply.set("EnableServiceSSL", true);
        reply.set("Port", plist::Value(std::uint64_t{it->second.port}));
        reply.set("Request", "StartService");
        reply.set("Service", service_name);
        return reply;
    }
    return dict_of({{"Error", "InvalidRequest"}, {"Request", request_name}});
}

}  // namespace

void SimulatedPhone::serve_lockdown(phonelink::Stream stream, std::uint32_t device_id) {
    std::size_t index;
    {
        std::lock_guard lock(mutex_);
        index = lockdown_.size();
        lockdown_.push_back(LockdownRecord{device_id, {}, {}, {}, {}});
    }
    bool tls = false;
    for (;;) {
        auto request = read_lockdown_frame(*stream);
        if (!request) return;
        auto device = device_by_id(device_id);
        if (!device) return;
        {
            std::lock_guard lock(mutex_);
            lockdown_[index].requests.push_back(*request);
            lockdown_[index].under_tls.push_back(tls);
        }
        if (device->lockdown_silent) continue;
        const std::string* name = string_entry(*request, "Request");
        std::string request_name = name ? *name : "";
        plist::Dict reply = lockdown_reply(*device, request_name, *request);
        bool upgrade = false;
        if (request_name == "StartSession") {
            const plist::Value* ssl = reply.find("EnableSessionSSL");
            upgrade = ssl && ssl->as_bool() == true;
        }
        if (!write_lockdown_frame(*stream, encode(reply), device->lockdown_trickle)) return;
        if (upgrade) {
            auto accepted = tls_accept(std::move(stream), device->tls);
            {
                std::lock_guard lock(mutex_);
                lockdown_[index].tls_server_name = accepted.server_name;
                lockdown_[index].tls_error = accepted.error;
            }
            if (!accepted.stream) return;
            stream = std::move(accepted.stream);
            tls = true;
        }
    }
}

}  // namespace tk_test
