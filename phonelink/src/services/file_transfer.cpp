/*
 * Speaks the block format of backup file streams in both directions. An upload is a run of file
 * headers, each followed by blocks that are written through the delegate piece by piece; a
 * download sends each path, its data blocks and a closing block. The stream has to stay aligned,
 * so refused content is still read and dropped, and each batch ends with a zero length. Both
 * handlers pass a running byte count to the shared tracker, then call finish before they send
 * their status response. A connection error leaves the handler at once, without either.
 */
#include "services/file_transfer.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "common/display.hpp"

namespace phonelink::services::mobilebackup2 {

namespace {

using Path = std::filesystem::path;
template <typename T>
using Result = std::expected<T, PhonelinkError>;

// A block is a big-endian 32-bit length, one code byte and a payload. The length counts the code
// byte, so 5 data bytes travel under length 6.
constexpr std::uint8_t code_data = 0x0C;
constexpr std::uint8_t code_success = 0x00;
constexpr std::uint8_t code_error = 0x06;

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

Result<std::uint32_t> read_be_u32(Phonelink& c) {
    auto bytes = c.read_raw(4);
    if (!bytes) return std::unexpected(bytes.error());
    // The bytes are read as unsigned because a plain char above 0x7F may be negative and would
    // spoil the upper bits of the sum.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

Result<std::uint8_t> read_one(Phonelink& c) {
    auto byte = c.read_raw(1);
    if (!byte) return std::unexpected(byte.error());
    return static_cast<std::uint8_t>((*byte)[0]);
}

Result<std::string> read_name(Phonelink& c, std::uint32_t length) {
    // Checked before the read, so that a huge announced length is never requested from the
    // connection.
    if (length > max_upload_name_length) {
        return std::unexpected(PhonelinkError::unexpected_response(
            fmt::format("upload name of {} bytes is longer than {}", length, max_upload_name_length)));
    }
    auto bytes = c.read_raw(length);
    if (!bytes) return std::unexpected(bytes.error());
    return tk_core::display::lossy_utf8(*bytes);
}

// Reads `length` bytes in bounded pieces, handing each to `sink` before the next is read.
template <typename Sink>
Result<void> stream_bytes(Phonelink& c, std::uint64_t length, Sink&& sink) {
    while (length > 0) {
        // The minimum is taken in 64 bits before narrowing. A length of 150000 is read as 65536,
        // 65536 and 18928.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, upload_chunk_size));
        auto bytes = c.read_raw(chunk);
        if (!bytes) return std::unexpected(bytes.error());
        // Stopping here leaves the rest of the block unread, so the stream cannot be carried on
        // and the error has to end the transfer.
        if (auto r = sink(std::string_view(*bytes)); !r) return r;
        length -= chunk;
    }
    return {};
}

// Reads bytes nobody wants, so that the next read starts at a length field again.
Result<void> discard(Phonelink& c, std::uint64_t length) {
    return stream_bytes(c, length, [](std::string_view) -> Result<void> { return {}; });
}

// One upload file while it is written; a file that does not end well is removed.
class IncomingFile {
public:
    IncomingFile(BackupDelegate& delegate, Path path) : delegate_(delegate), path_(std::move(path)) {}
    // A writer still held here means that neither close nor abandon was reached, as on an early
    // error return, so the partial file is removed.
    ~IncomingFile() {
        if (writer_) abandon();
    }

    Result<void> open() {
        (void)delegate_.remove(path_);  // an older file at the path goes first
        auto writer = delegate_.create_file_write(path_);
        // writer_ stays null on this path, so the destructor has nothing to remove.
        if (!writer) return std::unexpected(writer.error());
        writer_ = std::move(*writer);
        return {};
    }
    // Needs a successful open before it, since writer_ is dereferenced unchecked.
    Result<void> write(std::string_view bytes) {
        auto written = writer_->write_all(bytes);
        if (!written) return std::unexpected(PhonelinkError::internal_error(system_error_text(written.error())));
        return {};
    }
    // Giving up the writer also marks the file as kept, because the destructor acts on a held
    // writer alone.
    void close() { writer_.reset(); }
    void abandon() {
        // Released before the removal, so the file is no longer open through this writer; it also
        // keeps the destructor from removing the path again.
        writer_.reset();
        (void)delegate_.remove(path_);
    }

private:
    BackupDelegate& delegate_;
    Path path_;
    std::unique_ptr<BackupWriter> writer_;
};

// Receives one file whose header and first block length have been read. A file the
// phone does not send whole is removed and not reported.
Result<void> receive_file(const Transfer& t, const std::string& backup_path, std::uint32_t first_length,
                          std::uint64_t& batch_bytes, std::uint64_t batch_total, std::uint32_t& files_received) {
    Phonelink& c = t.client.connection();
    auto code = read_one(c);
    if (!code) return std::unexpected(code.error());

    // A path that names the root itself is refused: its blocks are read and dropped.
    const bool refused = maps_to_root(backup_path);
    std::optional<IncomingFile> file;
    if (!refused) {
        file.emplace(t.delegate, host_path(t.root, backup_path));
        // A file that cannot be created ends the whole transfer, unlike a refused path, whose
        // blocks are merely dropped.
        if (auto opened = file->open(); !opened) return opened;
    }

    std::uint32_t length = first_length;
    while (*code == code_data) {
        // The length is at least 1 here: the caller skips a first length of 0 and the loop breaks
        // on a later one. Otherwise length - 1 would wrap around.
        auto moved = stream_bytes(c, length - 1, [&](std::string_view bytes) -> Result<void> {
            return file ? file->write(bytes) : Result<void>();
        });
        if (!moved) return moved;
        batch_bytes += length - 1;
        if (t.tracker.take_report_due(batch_bytes)) {
            t.delegate.on_progress(
                t.tracker.snapshot(batch_bytes, {BatchProgress::Kind::Bytes, batch_bytes, batch_total}, t.percent));
        }
        auto next = read_be_u32(c);
        if (!next) return std::unexpected(next.error());
        length = *next;
        // A zero length has no code byte after it; reading one would swallow the start of the next
        // header.
        if (length == 0) break;
        code = read_one(c);
        if (!code) return std::unexpected(code.error());
    }

    // Any other code ends the file; a payload (the phone's error text) is dropped.
    const bool whole = length == 0 || *code == code_success;
    // The test also covers length 0, for which length - 1 would be 4294967295 bytes to discard.
    if (length > 1) {
        if (auto dropped = discard(c, length - 1); !dropped) return dropped;
    }
    if (!file) return {};
    if (!whole) {
        file->abandon();  // not a file of the backup: removed, not reported
        return {};
    }
    ++files_received;
    // Runs while the writer is still open; the callback can already read the full content because
    // a BackupWriter writes straight to the file.
    t.delegate.on_file_received(backup_path);
    file->close();
    return {};
}

// What became of one requested file that could not be sent whole.
struct FileFailure {
    std::int64_t code;
    std::string text;
};
using SendOutcome = std::variant<std::monostate, FileFailure>;

Result<void> send_file_error(Phonelink& c, const std::string& text) {
    // The text "abc" goes out as length 4, the error code and three bytes.
    std::string block = be32(static_cast<std::uint32_t>(text.size() + 1));
    block.push_back(static_cast<char>(code_error));
    block += text;
    return c.send_raw(block);
}

Result<SendOutcome> fail_file(Phonelink& c, std::int64_t code, std::string text) {
    if (auto sent = send_file_error(c, text); !sent) return std::unexpected(sent.error());
    return SendOutcome(FileFailure{code, std::move(text)});
}

// Sends the path first, even for a file that is then refused, since the phone expects a path
// before any block. An error block can take the place of the next block at any point, so a read
// failure halfway through still leaves the stream aligned.
Result<SendOutcome> send_single_file(const Transfer& t, const std::string& phone_path, std::size_t index,
                                     std::size_t count, std::uint64_t& batch_bytes) {
    Phonelink& c = t.client.connection();
    if (auto sent = c.send_raw(be32(static_cast<std::uint32_t>(phone_path.size()))); !sent) {
        return std::unexpected(sent.error());
    }
    if (auto sent = c.send_raw(phone_path); !sent) return std::unexpected(sent.error());

    if (maps_to_root(phone_path)) {
        return fail_file(c, -1, PhonelinkError(PhonelinkError::Kind::InvalidArgument).message());
    }
    auto reader = t.delegate.open_file_read(host_path(t.root, phone_path));
    if (!reader) {
        // A file that is not there gets a code of its own, -6; other failures to open share -1.
        std::int64_t code = reader.error().kind() == PhonelinkError::Kind::NotFound ? -6 : -1;
        return fail_file(c, code, reader.error().message());
    }
    std::string buffer(download_block_size, '\0');
    for (;;) {
        auto n = (*reader)->read(buffer);
        if (!n) return fail_file(c, -1, system_error_text(n.error()));
        if (*n == 0) {
            // Length 1 covers the code byte alone, so the closing block is the bytes 00 00 00 01
            // 00.
            if (auto sent = c.send_raw(be32(1) + std::string(1, static_cast<char>(code_success))); !sent) {
                return std::unexpected(sent.error());
            }
            return SendOutcome();
        }
        // A full buffer of 32768 bytes is announced as 32769. The last read may fill less, which
        // is why just the first *n bytes are sent.
        std::string head = be32(static_cast<std::uint32_t>(*n + 1));
        head.push_back(static_cast<char>(code_data));
        if (auto sent = c.send_raw(head); !sent) return std::unexpected(sent.error());
        if (auto sent = c.send_raw(std::string_view(buffer.data(), *n)); !sent) return std::unexpected(sent.error());
        batch_bytes += *n;
        if (t.tracker.take_report_due(batch_bytes)) {
            // The index counts the files before this one, so the percentage stands still within a
            // file: in the third of four the fraction is 2/4.
            t.delegate.on_progress(t.tracker.snapshot(batch_bytes, {BatchProgress::Kind::Files, index, count}, t.percent));
        }
    }
}

// The end of a batch: its bytes join the total and one report follows.
void finish(const Transfer& t, std::uint64_t batch_bytes, BatchProgress end) {
    t.tracker.finish_batch(batch_bytes, t.percent);
    // finish_batch has already added the batch to bytes_done, so the snapshot gets 0 and
    // batch_bytes is filled in afterwards. With 1000 bytes done before and a batch of 200, passing
    // 200 again would report 1400, not 1200.
    ProgressSnapshot s = t.tracker.snapshot(0, end, std::nullopt);
    s.batch_bytes = batch_bytes;
    t.delegate.on_progress(s);
}

}  // namespace

std::expected<void, PhonelinkError> handle_upload_files(const Transfer& t) {
    Phonelink& c = t.client.connection();
    std::uint64_t batch_total = 0;
    // Without a usable total the value is 0; the percentage then stays at the confirmed one until
    // the batch finishes.
    if (t.message.size() > 3) batch_total = t.message[3].as_uint64().value_or(0);
    std::uint64_t batch_bytes = 0;
    std::uint32_t files_received = 0;

    for (;;) {
        auto name_length = read_be_u32(c);
        if (!name_length) return std::unexpected(name_length.error());
        if (*name_length == 0) break;
        // The name is not used, but its bytes must be consumed to reach the path length.
        if (auto name = read_name(c, *name_length); !name) return std::unexpected(name.error());
        auto path_length = read_be_u32(c);
        if (!path_length) return std::unexpected(path_length.error());
        if (*path_length == 0) break;
        auto backup_path = read_name(c, *path_length);
        if (!backup_path) return std::unexpected(backup_path.error());
        if (!maps_to_root(*backup_path)) {
            Path destination = host_path(t.root, *backup_path);
            (void)t.delegate.create_dir_all(destination.parent_path());  // outcome ignored
        }
        auto first_length = read_be_u32(c);
        if (!first_length) return std::unexpected(first_length.error());
        if (*first_length == 0) continue;  // skipped: nothing is created
        auto received = receive_file(t, *backup_path, *first_length, batch_bytes, batch_total, files_received);
        if (!received) return received;
    }

    finish(t, batch_bytes, {BatchProgress::Kind::Bytes, 0, batch_total});
    return t.client.send_status_response(0, std::nullopt, plist::Value(plist::Dict{}));
}

std::expected<void, PhonelinkError> handle_download_files(const Transfer& t) {
    Phonelink& c = t.client.connection();
    plist::Dict multi_status;
    std::uint64_t batch_bytes = 0;
    if (const plist::Array* paths = t.message.size() > 1 ? t.message[1].as_array() : nullptr) {
        const std::size_t count = paths->size();
        for (std::size_t i = 0; i < count; ++i) {
            // An element that is not a string sends nothing, yet it still counts as done in the
            // report below.
            if (const std::string* phone_path = (*paths)[i].as_string()) {
                auto outcome = send_single_file(t, *phone_path, i, count, batch_bytes);
                if (!outcome) return std::unexpected(outcome.error());
                // A failed file is noted under its phone path and the loop goes on with the next
                // one.
                if (auto* failure = std::get_if<FileFailure>(&*outcome)) {
                    plist::Dict entry;
                    entry.set("DLFileErrorString", failure->text);
                    entry.set("DLFileErrorCode", plist::Value(failure->code));
                    multi_status.set(*phone_path, std::move(entry));
                }
            }
            t.delegate.on_progress(
                t.tracker.snapshot(batch_bytes, {BatchProgress::Kind::Files, i + 1, count}, t.percent));
        }
    }
    // A zero where the next path length would stand ends the stream. It is sent even when the
    // message held no list, and has to precede the status response.
    if (auto sent = c.send_raw(be32(0)); !sent) return sent;
    finish(t, batch_bytes, {BatchProgress::Kind::Bytes, 0, 0});
    if (!multi_status.empty()) {
        // One failed file is enough for this status; its dictionary names the failures alone, not
        // the files sent whole.
        return t.client.send_status_response(-13, "Multi status", plist::Value(std::move(multi_status)));
    }
    return t.client.send_status_response(0, std::nullopt, plist::Value(plist::Dict{}));
}

}  // namespace phonelink::services::mobilebackup2
