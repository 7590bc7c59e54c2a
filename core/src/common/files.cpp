#include "common/files.hpp"

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace tk_core::files {

namespace fs = std::filesystem;

namespace {

std::mutex hook_mutex;
FaultHook hook;

}  // namespace

void set_fault_hook(FaultHook h) {
    std::lock_guard lock(hook_mutex);
    hook = std::move(h);
}

std::optional<std::error_code> injected_fault(const fs::path& path, Op op) {
    std::lock_guard lock(hook_mutex);
    if (!hook) return std::nullopt;
    return hook(path, op);
}

std::expected<std::ifstream, IoError> open_read(const fs::path& path) {
    if (auto fault = injected_fault(path, Op::read)) return std::unexpected(IoError{path, *fault});
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int e = errno != 0 ? errno : EIO;
        return std::unexpected(IoError{path, std::error_code(e, std::generic_category())});
    }
    return in;
}

std::expected<std::string, IoError> read_file(const fs::path& path) {
    auto in = open_read(path);
    if (!in) return std::unexpected(in.error());
    std::string data;
    // Reserve the size the file has now, so large files are not copied while the buffer grows;
    // the loop still reads whatever is there if the file changes meanwhile.
    std::error_code ec;
    if (auto size = fs::file_size(path, ec); !ec && size < (std::uint64_t{1} << 40)) data.reserve(size);
    char buf[65536];
    while (in->read(buf, sizeof buf) || in->gcount() > 0) data.append(buf, static_cast<size_t>(in->gcount()));
    if (in->bad()) return std::unexpected(IoError{path, std::make_error_code(std::errc::io_error)});
    return data;
}

std::expected<std::vector<fs::path>, IoError> list_dir(const fs::path& path) {
    if (auto fault = injected_fault(path, Op::list)) return std::unexpected(IoError{path, *fault});
    std::error_code ec;
    std::vector<fs::path> out;
    fs::directory_iterator it(path, ec);
    if (ec) return std::unexpected(IoError{path, ec});
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    if (ec) return std::unexpected(IoError{path, ec});
    return out;
}

}  // namespace tk_core::files
