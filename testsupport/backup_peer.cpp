/*
 * Plays the phone's end of a backup conversation and keeps what the host did in return. Byte
 * builders make the length-prefixed frames and upload blocks that a BackupPeer writes to its
 * stream. ScriptedBackup runs such a peer on a thread against a real client, while
 * install_backup_service puts one behind a port of a simulated phone. The first failed transfer
 * marks the peer as failed, and its later sends and reads do nothing. RecordingDelegate works on
 * the host's side, noting file requests before it forwards or refuses them.
 */
#include "backup_peer.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "pairing_certs.hpp"
#include "tls_server.hpp"

namespace tk_test {

namespace mb = phonelink::services::mobilebackup2;

std::string u32_be(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The length counts the code byte as well as the payload: three bytes of data give a length of 4,
// then 0C, then the data.
std::string data_block(std::string_view bytes) {
    return u32_be(static_cast<std::uint32_t>(bytes.size() + 1)) + '\x0c' + std::string(bytes);
}

std::string code_block(std::uint8_t code, std::string_view text) {
    return u32_be(static_cast<std::uint32_t>(text.size() + 1)) + static_cast<char>(code) + std::string(text);
}

std::string upload_file(std::string_view backup_path, std::string_view content, std::size_t block) {
    std::string name = "phone-name";
    std::string out = u32_be(static_cast<std::uint32_t>(name.size())) + name;
    out += u32_be(static_cast<std::uint32_t>(backup_path.size())) + std::string(backup_path);
    // Ten bytes with a block of 4 go out as 4, 4 and 2; empty content sends no data block, only
    // the end. The block size must not be zero, or pos would never advance.
    for (std::size_t pos = 0; pos < content.size(); pos += block) out += data_block(content.substr(pos, block));
    out += code_block(0x00);
    return out;
}

BackupPeer::BackupPeer(phonelink::Stream stream, bool xml) : stream_(std::move(stream)), xml_(xml) {}

void BackupPeer::send_raw(std::string_view bytes) {
    if (failed_ || !stream_) return;
    if (!phonelink::write_all(*stream_, bytes)) failed_ = true;
}

void BackupPeer::send_frame(std::string_view body) {
    send_raw(u32_be(static_cast<std::uint32_t>(body.size())) + std::string(body));
}

void BackupPeer::send(const plist::Value& value) {
    auto body = xml_ ? plist::write_xml(value) : plist::write_binary(value);
    ASSERT_TRUE(body) << body.error().message();
    send_frame(*body);
}

std::string BackupPeer::read_raw(std::size_t n) {
    if (failed_ || !stream_) return {};
    auto bytes = phonelink::read_exact(*stream_, n);
    if (!bytes) {
        failed_ = true;
        return {};
    }
    return std::move(*bytes);
}

plist::Value BackupPeer::read() {
    std::string head = read_raw(4);
    if (failed_) return {};
    // Plain char may be signed, and a length byte of 80 hex or more would then spread ones into
    // the higher bits.
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    std::size_t n = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    std::string body = read_raw(n);
    if (failed_) return {};
    // The host speaks only binary property lists on the backup service.
    if (!body.starts_with("bplist00")) ADD_FAILURE() << "the host sent a frame that is not a binary property list";
    auto value = plist::read(body);
    if (!value) {
        ADD_FAILURE() << "the host sent a frame that is not a property list";
        failed_ = true;
        return {};
    }
    return std::move(*value);
}

// A misshapen array counts as a test failure but is still recorded and returned, while a reply
// that is no array is not recorded.
plist::Array BackupPeer::read_status() {
    plist::Value value = read();
    if (const plist::Array* array = value.as_array()) {
        // Every reply has the one shape: name, integer code, message text, value.
        const bool shaped = array->size() == 4 && (*array)[0] == plist::Value("DLMessageStatusResponse") &&
                            (*array)[1].as_int64() && (*array)[2].as_string();
        if (!shaped) ADD_FAILURE() << "the host's reply is not a status response";
        statuses_.push_back(*array);
        return *array;
    }
    // A lost connection is not reported here, since a script may still be waiting when the host
    // closes.
    if (!failed_) ADD_FAILURE() << "the host's reply is not an array";
    return {};
}

// The phone speaks first and then waits for the host's answer at each stage, so the order is
// fixed. Mismatches are reported without stopping, which keeps the client on the other end from
// waiting for a message that never comes.
void BackupPeer::handshake(double version) {
    send(plist::Array{"DLMessageVersionExchange", 300, 0});
    plist::Value answer = read();
    EXPECT_EQ(answer, plist::Value(plist::Array{"DLMessageVersionExchange", "DLVersionsOk", 400}));
    send(plist::Array{"DLMessageDeviceReady"});
    plist::Value hello = read();
    const plist::Array* array = hello.as_array();
    const plist::Dict* dict = array && array->size() == 2 ? (*array)[1].as_dict() : nullptr;
    EXPECT_TRUE(dict && dict->find("MessageName") && *dict->find("MessageName") == plist::Value("Hello"));
    plist::Dict response;
    response.set("MessageName", "Response");
    response.set("ErrorCode", 0);
    response.set("ProtocolVersion", version);
    send(plist::Array{"DLMessageProcessMessage", std::move(response)});
}

void BackupPeer::close() { stream_.reset(); }

ScriptedBackup::ScriptedBackup(Script script, bool handshake, std::optional<std::string> udid)
    : client_(std::unexpected(phonelink::PhonelinkError(phonelink::PhonelinkError::Kind::NoEstablishedConnection))) {
    StreamPair pair = stream_pair();
    // The thread has to run before from_stream is called below, because that call carries out the
    // host's half of the handshake and waits for the peer's messages. The peer lives inside the
    // lambda, so the phone's end closes when the script returns.
    phone_ = std::thread([stream = std::move(pair.phone), script = std::move(script), handshake]() mutable {
        BackupPeer peer(std::move(stream));
        if (handshake) peer.handshake();
        script(peer);
    });
    phonelink::Phonelink connection(std::move(pair.host), "threadkeep");
    connection.set_udid(std::move(udid));
    client_ = mb::MobileBackup2Client::from_stream(std::move(connection));
}

ScriptedBackup::~ScriptedBackup() {
    // The host's end closes first, so that a phone still reading sees the end.
    client_ = std::unexpected(phonelink::PhonelinkError(phonelink::PhonelinkError::Kind::NoEstablishedConnection));
    join();
}

void ScriptedBackup::join() {
    // The check lets a test join early and the destructor join again. Joining while the client is
    // still open blocks for as long as the script waits for the host.
    if (phone_.joinable()) phone_.join();
}

void install_backup_service(SimulatedPhone& phone, SimDevice& device, std::uint16_t port, bool tls,
                            ScriptedBackup::Script script) {
    device.services[std::string(mb::service_name)] = {port, tls};
    TlsServerOptions options = device.tls;
    phone.set_service(port, [options, tls, script = std::move(script)](phonelink::Stream stream) {
        if (tls) {
            TlsServerResult accepted = tls_accept(std::move(stream), options);
            if (!accepted.stream) {
                ADD_FAILURE() << "backup service TLS: " << accepted.error;
                return;
            }
            stream = std::move(accepted.stream);
        }
        BackupPeer peer(std::move(stream));
        peer.handshake();
        script(peer);
    });
}

// --- RecordingDelegate

namespace {
// A writer on a disk that has no room left.
class FullDiskWriter : public mb::BackupWriter {
public:
    std::expected<void, std::error_code> write_all(std::string_view) override {
        return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    std::expected<void, std::error_code> flush() override { return {}; }
};
}  // namespace

// Paths are made relative by their text alone, so they need not exist and read the same under any
// temporary root: renaming root/a to root/b/c gives "rename a b/c", and the root itself gives ".".
void RecordingDelegate::record(std::string_view op, const Path& a, const Path* b) {
    std::string line(op);
    for (const Path* p : {&a, b}) {
        if (p == nullptr) continue;
        std::string rel = p->lexically_relative(root()).generic_string();
        line += " " + rel;
    }
    calls.push_back(std::move(line));
}

std::uint64_t RecordingDelegate::get_free_disk_space(const Path& path) {
    record("free", path);
    return free_space ? *free_space : FsBackupDelegate::get_free_disk_space(path);
}

std::expected<std::unique_ptr<mb::BackupWriter>, phonelink::PhonelinkError> RecordingDelegate::create_file_write(
    const Path& path) {
    record("write", path);
    // An injected write_error stops the call before the disk is touched, whereas "write-data" lets
    // the real writer open first and then swaps in one that fails. Putting "write" in failing has
    // no effect.
    if (write_error) return std::unexpected(*write_error);
    auto writer = FsBackupDelegate::create_file_write(path);
    if (writer && fails("write-data")) return std::make_unique<FullDiskWriter>();
    return writer;
}

namespace {
phonelink::PhonelinkError refused() { return phonelink::PhonelinkError::internal_error("refused by the test"); }
}  // namespace

// Recorded before the refusal, so calls also lists refused attempts, which never reach the base
// class. The methods remove, rename and copy work alike.
std::expected<void, phonelink::PhonelinkError> RecordingDelegate::create_dir_all(const Path& path) {
    record("mkdir", path);
    if (fails("mkdir")) return std::unexpected(refused());
    return FsBackupDelegate::create_dir_all(path);
}

std::expected<void, phonelink::PhonelinkError> RecordingDelegate::remove(const Path& path) {
    record("remove", path);
    if (fails("remove")) return std::unexpected(refused());
    return FsBackupDelegate::remove(path);
}

std::expected<void, phonelink::PhonelinkError> RecordingDelegate::rename(const Path& from, const Path& to) {
    record("rename", from, &to);
    if (fails("rename")) return std::unexpected(refused());
    return FsBackupDelegate::rename(from, to);
}

std::expected<void, phonelink::PhonelinkError> RecordingDelegate::copy(const Path& source, const Path& destination) {
    record("copy", source, &destination);
    if (fails("copy")) return std::unexpected(refused());
    return FsBackupDelegate::copy(source, destination);
}

// Both lists grow together, so one index means the same file in each. The content is read at once
// because the backup may move or replace the file afterwards.
void RecordingDelegate::on_file_received(std::string_view backup_path) {
    received.emplace_back(backup_path);
    received_contents.push_back(read_text(mb::host_path(root(), backup_path)));
}

void RecordingDelegate::on_progress(const Snapshot& progress_snapshot) { progress.push_back(progress_snapshot); }

}  // namespace tk_test
