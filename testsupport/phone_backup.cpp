#include "phone_backup.hpp"

#include <algorithm>
#include <utility>

namespace tk_test {

namespace {

constexpr std::uint16_t backup_port = 49170;
constexpr std::uint16_t proxy_port = 49171;
constexpr std::size_t block_size = 4u << 20;

std::uint64_t size_of(const PhoneFile& file) {
    return std::max<std::uint64_t>(file.size, file.content.size());
}

// One file's upload stream, block by block; false once the host has gone.
bool send_file(BackupPeer& peer, const PhoneFile& file) {
    static const std::string filler(block_size, 'f');
    const std::string name = "phone-name";
    peer.send_raw(u32_be(static_cast<std::uint32_t>(name.size())) + name +
                  u32_be(static_cast<std::uint32_t>(file.path.size())) + file.path);
    const std::uint64_t total = size_of(file);
    for (std::uint64_t at = 0; at < total && !peer.failed();) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, total - at));
        std::string block;
        if (at < file.content.size()) {
            block = file.content.substr(static_cast<std::size_t>(at), n);
            block.append(n - block.size(), 'f');
        }
        peer.send_raw(u32_be(static_cast<std::uint32_t>(n + 1)) + '\x0c');
        peer.send_raw(block.empty() ? std::string_view(filler).substr(0, n) : std::string_view(block));
        at += n;
    }
    peer.send_raw(code_block(0x00));
    return !peer.failed();
}

}  // namespace

std::string backup_path(std::string_view udid, std::string_view name) {
    return std::string(udid) + "/" + std::string(name.substr(0, 2)) + "/" + std::string(name);
}

PhoneFile plain_database(std::string_view udid, std::string_view name, std::uint64_t size) {
    return {backup_path(udid, name), std::string("SQLite format 3\0", 16), size};
}

PhoneFile encrypted_database(std::string_view udid, std::string_view name, std::uint64_t size) {
    return {backup_path(udid, name), std::string("\x8e\x21\x07\xa9 encrypted page"), size};
}

ScriptedBackup::Script play_backup(PhoneBackup backup, std::shared_ptr<PhoneBackupSeen> seen) {
    if (!seen) seen = std::make_shared<PhoneBackupSeen>();
    return [backup = std::move(backup), seen](BackupPeer& peer) {
        plist::Value request = peer.read();
        if (const plist::Array* array = request.as_array();
            array && array->size() > 1 && (*array)[1].as_dict()) {
            std::lock_guard lock(seen->mutex);
            seen->request = *(*array)[1].as_dict();
        }
        const std::size_t count = backup.files.size();
        const std::size_t per_batch = std::max<std::size_t>(backup.files_per_batch, 1);
        std::size_t sent = 0;
        for (std::size_t first = 0; first < count && !peer.failed(); first += per_batch) {
            const std::size_t end = std::min(count, first + per_batch);
            std::uint64_t batch_bytes = 0;
            for (std::size_t i = first; i < end; ++i) batch_bytes += size_of(backup.files[i]);
            if (backup.before_batch) backup.before_batch(first / per_batch);
            const double percent = 100.0 * static_cast<double>(end) / static_cast<double>(count + 1);
            peer.send(
                plist::Array{"DLMessageUploadFiles", plist::Dict{}, percent, plist::Value(batch_bytes)});
            for (std::size_t i = first; i < end && !peer.failed(); ++i) {
                if (sent == backup.hang_up_after) return peer.close();
                if (!send_file(peer, backup.files[i])) break;
                ++sent;
                std::lock_guard lock(seen->mutex);
                seen->files_sent = sent;
            }
            peer.send_raw(u32_be(0));
            peer.read_status();
        }
        if (sent == backup.hang_up_after || backup.ending == PhoneBackup::Ending::hang_up)
            return peer.close();
        if (backup.ending == PhoneBackup::Ending::disconnect) {
            peer.send(plist::Array{"DLMessageDisconnect"});
        } else {
            peer.send(plist::Array{"DLMessageProcessMessage", backup.final_status});
        }
        std::lock_guard lock(seen->mutex);
        seen->host_left = peer.failed();
    };
}

void attach_backup_phone(SimulatedPhone& phone, SimDevice device, PhoneBackup backup, bool tls,
                         std::shared_ptr<InstalledApps> apps, std::shared_ptr<PhoneBackupSeen> seen) {
    install_backup_service(phone, device, backup_port, tls, play_backup(std::move(backup), std::move(seen)));
    if (apps) install_installation_proxy(phone, device, proxy_port, std::move(apps));
    phone.add_device(std::move(device));
}

}  // namespace tk_test
