#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "common/plist.hpp"
#include "replay_stream.hpp"
#include "services/dl_loop.hpp"

// The phone's side of a backup after both handshakes: DeviceLink requests and
// raw upload streams must be served inside the backup root, or end in an error,
// never a crash, a hang or an outsized allocation.
namespace {

namespace mb = phonelink::services::mobilebackup2;
namespace plist = tk_core::plist;

std::string frame(const plist::Value& value) {
    std::string body = *plist::write_binary(value);
    auto n = static_cast<std::uint32_t>(body.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} + body;
}

const std::string& handshake() {
    static const std::string bytes = [] {
        plist::Dict response;
        response.set("MessageName", "Response");
        response.set("ProtocolVersion", 2.1);
        return frame(plist::Array{"DLMessageVersionExchange"}) + frame(plist::Array{"DLMessageDeviceReady"}) +
               frame(plist::Array{"DLMessageProcessMessage", response});
    }();
    return bytes;
}

const std::filesystem::path& root() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tk-fuzz-backup-" + std::to_string(::getpid()));
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes = handshake() + std::string(reinterpret_cast<const char*>(data), size);
    std::filesystem::create_directories(root());
    {
        phonelink::Phonelink link(std::make_unique<fuzz::Replay>(std::move(bytes)), "fuzz");
        auto client = mb::MobileBackup2Client::from_stream(std::move(link));
        if (client) {
            mb::FsBackupDelegate delegate(root());
            (void)mb::process_dl_loop(*client, root(), delegate);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(root(), ec);
    return 0;
}
