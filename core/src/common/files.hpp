#pragma once
// Reading files and listing folders through one layer. Every file read from outside or from our
// own records comes through here: a symbolic link in the last step is not followed, a named pipe
// or a device never stalls the open, only regular files are read, and a read never goes past
// the size the file had when it was opened, so a growing or endless file cannot exhaust memory.
// Tests can make a read or a listing fail here (as root, chmod denies nothing).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "common/fd.hpp"
#include "common/io_error.hpp"

namespace tk_core::files {

enum class Op { read, list, write };

// A test seam: when set and it returns an error for a path, that operation fails with it. Writes
// (fd::write_all, and the copies of this computer's data) ask it with the written file's path,
// so a test can fill a disk without filling one.
using FaultHook = std::function<std::optional<std::error_code>(const std::filesystem::path&, Op)>;
void set_fault_hook(FaultHook hook);

// The injected error for this path and operation, if any.
std::optional<std::error_code> injected_fault(const std::filesystem::path& path, Op op);
// Whether a hook is set, so that a writer only looks up its file's path for one.
bool fault_hook_set();

// The most a small file (a record, a property list, a thumbnail, a transcript) may hold.
inline constexpr std::uint64_t small_file_cap = std::uint64_t{64} << 20;

// Whether a symbolic link in the last step of the path is followed. Only a path the user named
// himself, or one already resolved and checked to lie inside its own folder, follows links.
enum class Links { refuse, follow };

// A regular file open for streamed reading. Its end is the size seen when it was opened (or an
// earlier end), however the file changes meanwhile.
class Reader {
public:
    // Fails for a missing or unreadable file, a symbolic link (unless followed), and anything
    // that is not a regular file; the error names the path and what is wrong.
    [[nodiscard]] static std::expected<Reader, IoError> open(const std::filesystem::path& path,
                                                             Links links = Links::refuse);


    // The size when opened.
    std::uint64_t size() const { return size_; }
    // Fills up to buffer.size() bytes; 0 at the end.
    [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer);
    // Fills the buffer from `offset` (never past the size when opened) unless the file ends
    // first: the bytes read, fewer only at the end. It leaves read()'s position alone, so several
    // threads may read disjoint parts of one file at once.
    [[nodiscard]] std::expected<std::size_t, IoError> read_at(std::span<char> buffer, std::uint64_t offset) const;

private:
    Reader(std::filesystem::path path, fd::Fd fd, std::uint64_t size)
        : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

    std::filesystem::path path_;
    fd::Fd fd_;
    std::uint64_t size_ = 0;
    std::uint64_t done_ = 0;
};

// The whole of a regular file of at most `cap` bytes; a larger one is refused ("File too large").
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                                           std::uint64_t cap = small_file_cap,
                                                           Links links = Links::refuse);

// The entries of a folder (full paths), in no particular order.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, IoError> list_dir(const std::filesystem::path& path);

}  // namespace tk_core::files
