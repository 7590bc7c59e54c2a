/*
 * Runs the request loop of a backup: receive a message, carry it out through the delegate, answer
 * it, repeat. Ordinary requests go through serve, which gives a Reply that the loop sends; file
 * transfers go to handlers that send their own status. One ProgressTracker lives as long as the
 * loop, so percentages and byte totals carry over from batch to batch. A failed file operation
 * becomes a status code for the phone, while a failed receive or send ends the loop with an error.
 */
#include "services/dl_loop.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "services/backup_paths.hpp"
#include "services/file_transfer.hpp"

namespace phonelink::services::mobilebackup2 {

namespace {

using Path = std::filesystem::path;

// The reply to one request: code, message and value (absent ones go as the empty parameter).
struct Reply {
    std::int64_t code = 0;
    std::optional<std::string> message;
    std::optional<plist::Value> value;
};

constexpr std::int64_t ok = 0;
constexpr std::int64_t failed = -1;

// A missing element and one that is not a string both give null, so the handlers refuse a short
// message and a mistyped one in the same way.
const std::string* string_at(const plist::Array& message, std::size_t index) {
    return index < message.size() ? message[index].as_string() : nullptr;
}

// The overall percentage a message announces in element `index`: a real above 0.
std::optional<double> percentage_at(const plist::Array& message, std::optional<std::size_t> index) {
    if (!index || *index >= message.size()) return std::nullopt;
    auto real = message[*index].as_real();
    // Zero, negative and NaN values fail this test and count as no announcement.
    if (real && *real > 0) return real;
    return std::nullopt;
}

// The element that carries a message's overall percentage, if it has one.
std::optional<std::size_t> percentage_index(const std::string& name) {
    // An upload request carries its percentage one place earlier than the others, because its
    // element 3 holds the batch's byte total.
    if (name == "DLMessageUploadFiles") return 2;
    if (name == "DLMessageDownloadFiles" || name == "DLMessageMoveFiles" || name == "DLMessageMoveItems" ||
        name == "DLMessageRemoveFiles" || name == "DLMessageRemoveItems") {
        return 3;
    }
    return std::nullopt;
}

// A phone path mapped into the root; nothing when it would name the root itself.
std::optional<Path> entry_path(const Path& root, std::string_view phone_path) {
    if (maps_to_root(phone_path)) return std::nullopt;
    return host_path(root, phone_path);
}

void ensure_parent(BackupDelegate& delegate, const Path& path) {
    // The outcome can be ignored because the copy or rename that follows fails by itself if the
    // folder is not there, and that result decides the reply.
    if (path.has_parent_path()) (void)delegate.create_dir_all(path.parent_path());  // outcome ignored
}

plist::Value file_type(const DirEntryInfo& entry) {
    if (entry.is_dir) return "DLFileTypeDirectory";
    if (entry.is_file) return "DLFileTypeRegular";
    // Both flags describe the entry itself, so a symbolic link ends up here whatever it points to.
    return "DLFileTypeUnknown";
}

Reply list_directory_contents(const plist::Array& message, const Path& root, BackupDelegate& delegate) {
    plist::Dict listing;
    const std::string* phone_path = string_at(message, 1);
    std::optional<Path> folder = phone_path ? entry_path(root, *phone_path) : std::nullopt;
    if (folder) {
        if (auto entries = delegate.list_dir(*folder)) {
            for (const DirEntryInfo& entry : *entries) {
                plist::Dict info;
                info.set("DLFileType", file_type(entry));
                info.set("DLFileSize", plist::Value(entry.size));
                if (entry.modified) info.set("DLFileModificationDate", plist::from_utc(*entry.modified));
                listing.set(entry.name, std::move(info));
            }
        }
    }
    // The code is ok even when the path is missing, refused or cannot be listed; the phone then
    // gets an empty dictionary.
    return {ok, std::nullopt, plist::Value(std::move(listing))};
}

Reply create_directory_from_message(const plist::Array& message, const Path& root, BackupDelegate& delegate) {
    const std::string* phone_path = string_at(message, 1);
    std::optional<Path> folder = phone_path ? entry_path(root, *phone_path) : std::nullopt;
    // The && keeps the delegate from being called for a refused path, which is answered with
    // failed just as a failed creation is.
    bool created = folder && delegate.create_dir_all(*folder).has_value();
    return {created ? ok : failed, std::nullopt, std::nullopt};
}

Reply copy_item_from_message(const plist::Array& message, const Path& root, BackupDelegate& delegate) {
    const std::string* from = string_at(message, 1);
    const std::string* to = string_at(message, 2);
    std::optional<Path> source = from ? entry_path(root, *from) : std::nullopt;
    std::optional<Path> destination = to ? entry_path(root, *to) : std::nullopt;
    // Starts as failed, so that a missing or refused path on either side needs no branch of its
    // own.
    std::int64_t code = failed;
    if (source && destination) {
        ensure_parent(delegate, *destination);
        code = delegate.copy(*source, *destination) ? ok : failed;
    }
    return {code, std::nullopt, plist::Value(plist::Dict{})};
}

// Renames the pairs of a dictionary, old path as key and new path as value, and stops at the first
// failure. Moves already made are not undone: if the second of three fails, the first stays moved,
// the third is not tried and the reply is -1.
Reply move_files_from_message(const plist::Array& message, const Path& root, BackupDelegate& delegate) {
    const plist::Dict* moves = message.size() > 1 ? message[1].as_dict() : nullptr;
    std::int64_t code = moves ? ok : failed;
    if (moves) {
        for (const auto& entry : *moves) {
            const std::string* to = entry.value.as_string();
            // A value that is not a string is passed over and does not make the reply a failure.
            if (to == nullptr) continue;
            std::optional<Path> old_path = entry_path(root, entry.key);
            std::optional<Path> new_path = entry_path(root, *to);
            if (new_path) ensure_parent(delegate, *new_path);
            // The path tests come first because the rename dereferences both optionals.
            if (!old_path || !new_path || !delegate.rename(*old_path, *new_path)) {
                code = failed;
                break;
            }
        }
    }
    return {code, std::nullopt, plist::Value(plist::Dict{})};
}

// Removes the listed paths in order and stops at the first refusal or failed removal; what was
// removed before that stays removed.
Reply remove_files_from_message(const plist::Array& message, const Path& root, BackupDelegate& delegate) {
    const plist::Array* paths = message.size() > 1 ? message[1].as_array() : nullptr;
    std::int64_t code = paths ? ok : failed;
    if (paths) {
        for (const plist::Value& item : *paths) {
            const std::string* phone_path = item.as_string();
            if (phone_path == nullptr) continue;
            std::optional<Path> path = entry_path(root, *phone_path);
            if (!path) {
                code = failed;
                break;
            }
            // A path that is already absent counts as removed, so asking for the same path twice
            // does not fail the request.
            if (!delegate.exists(*path)) continue;
            if (!delegate.remove(*path)) {
                code = failed;
                break;
            }
        }
    }
    return {code, std::nullopt, plist::Value(plist::Dict{})};
}

// Serves one request that is not a file transfer and is not the end of the backup.
Reply serve(const DlMessage& m, const Path& root, BackupDelegate& delegate) {
    const std::string& name = m.name;
    if (name == "DLMessageGetFreeDiskSpace") {
        return {ok, std::nullopt, plist::Value(delegate.get_free_disk_space(root))};
    }
    if (name == "DLContentsOfDirectory") return list_directory_contents(m.message, root, delegate);
    if (name == "DLMessageCreateDirectory") return create_directory_from_message(m.message, root, delegate);
    if (name == "DLMessageMoveFiles" || name == "DLMessageMoveItems") {
        return move_files_from_message(m.message, root, delegate);
    }
    if (name == "DLMessageRemoveFiles" || name == "DLMessageRemoveItems") {
        return remove_files_from_message(m.message, root, delegate);
    }
    if (name == "DLMessageCopyItem") return copy_item_from_message(m.message, root, delegate);
    // An unknown request still gets an answer, and the loop goes on to the next message.
    return {failed, "Operation not supported", std::nullopt};
}

}  // namespace

std::expected<std::optional<plist::Dict>, PhonelinkError> process_dl_loop(MobileBackup2Client& client,
                                                                          const Path& root,
                                                                          BackupDelegate& delegate) {
    ProgressTracker tracker;
    for (;;) {
        auto received = client.receive_dl_message();
        if (!received) return std::unexpected(received.error());
        const DlMessage& m = *received;
        // Worked out before the dispatch because both the transfer handlers and the ordinary
        // requests below use it.
        std::optional<double> percent = percentage_at(m.message, percentage_index(m.name));

        if (m.name == "DLMessageProcessMessage") {
            const plist::Dict* result = m.message.size() > 1 ? m.message[1].as_dict() : nullptr;
            // Copies the dictionary, since the received message is destroyed when the function
            // returns.
            if (result) return std::optional<plist::Dict>(*result);
            return std::optional<plist::Dict>();
        }
        // A disconnect is a normal end without a result, and the caller sees the same value as for
        // a final message that carries no dictionary.
        if (m.name == "DLMessageDisconnect") return std::optional<plist::Dict>();
        if (m.name == "DLMessageUploadFiles" || m.name == "DLMessageDownloadFiles") {
            // Transfer holds references into the received message, so it must not outlive this
            // pass of the loop.
            Transfer transfer{client, m.message, percent, root, delegate, tracker};
            auto done = m.name == "DLMessageUploadFiles" ? handle_upload_files(transfer) : handle_download_files(transfer);
            if (!done) return std::unexpected(done.error());
            // The handler has already sent the status response; going on to serve would send a
            // second one for the same request.
            continue;
        }

        Reply reply = serve(m, root, delegate);
        if (auto sent = client.send_status_response(reply.code, reply.message, reply.value); !sent) {
            return std::unexpected(sent.error());
        }
        if (percent) {
            // These requests move no backup bytes, so the announced percentage is confirmed at
            // once, whatever the reply code was. If 25 was confirmed and a move announces 40, the
            // snapshot that follows reports 40.
            tracker.finish_batch(0, percent);
            delegate.on_progress(tracker.snapshot(0, {BatchProgress::Kind::Bytes, 0, 0}, std::nullopt));
        }
    }
}

}  // namespace phonelink::services::mobilebackup2
