#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/encrypted_image.hpp"
#include "common/io_error.hpp"
#include "platform/process.hpp"

namespace tk_core::platform {

namespace fs = std::filesystem;

namespace {

// gocryptfs passes over names of this pattern silently when it lists a folder (they hold the text
// of a long name), so the mark never shows inside the mounted store.
constexpr const char* whole_mark = "gocryptfs.longname.threadkeep-whole.name";

// gocryptfs's exit status for a wrong password.
constexpr int gocryptfs_wrong_password = 12;

std::string trimmed(std::string s) {
    const char* space = " \t\r\n";
    s.erase(0, s.find_first_not_of(space));
    s.erase(s.find_last_not_of(space) + 1);
    return s;
}

ImageTool::Failure missing_tool(std::string_view name) {
    return {false, std::string(name) + " is not installed"};
}

ImageTool::Failure failure_of(const std::expected<ToolRun, std::error_code>& run) {
    if (!run) return {false, run.error().message()};
    std::string text = trimmed(run->err);
    if (text.empty()) text = trimmed(run->out);
    if (text.empty()) text = "exit status " + std::to_string(run->status);
    // gocryptfs words the system's reason in lower case.
    const bool full = text.ends_with("no space left on device") || text.ends_with("disk quota exceeded");
    return {run->status == gocryptfs_wrong_password, text, full};
}

// cp ends each complaint with the system's reason ("cp: error writing 'x': No space left on device");
// the last one says why the copy stopped, without the paths.
ImageTool::Failure copy_failure(const ToolRun& run) {
    std::string text = trimmed(run.err);
    text.erase(0, text.find_last_of('\n') + 1);
    if (const auto colon = text.rfind(": "); colon != std::string::npos) text.erase(0, colon + 2);
    if (text.empty()) text = "exit status " + std::to_string(run.status);
    const bool full = text == "No space left on device" || text == "Disk quota exceeded";
    return {false, text, full};
}

// gocryptfs reads the password up to the end of the line.
std::string password_line(std::string_view password) {
    std::string line(password);
    line.push_back('\n');
    return line;
}

void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

class LinuxImageTool final : public ImageTool {
public:
    std::expected<void, Failure> create(const fs::path& image, std::string_view password) override {
        auto tool = gocryptfs();
        if (!tool) return std::unexpected(missing_tool("gocryptfs"));
        if (::mkdir(image.c_str(), 0700) != 0) return std::unexpected(Failure{false, std::strerror(errno)});
        std::string line = password_line(password);
        const std::vector<std::string> args{"-init", "-q", "--", image.string()};
        auto run = run_tool(*tool, args, {.input = line});
        wipe(line);
        if (!run || !run->ok()) return std::unexpected(failure_of(run));
        return {};
    }

    std::expected<void, Failure> attach(const fs::path& image, const fs::path& mount_point,
                                        std::string_view password) override {
        auto tool = gocryptfs();
        if (!tool) return std::unexpected(missing_tool("gocryptfs"));
        std::string line = password_line(password);
        const std::vector<std::string> args{"-q", "-nosyslog", "--", image.string(), mount_point.string()};
        auto run = run_tool(*tool, args, {.input = line});
        wipe(line);
        if (!run || !run->ok()) return std::unexpected(failure_of(run));
        return {};
    }

    bool detach(const fs::path& mount_point, bool force) override {
        auto tool = find_tool({"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/bin/fusermount", "/bin/fusermount"});
        if (!tool) return false;
        const std::vector<std::string> args{force ? "-uz" : "-u", "--", mount_point.string()};
        auto run = run_tool(*tool, args, {.input = {}, .capture = false});
        return run && run->ok();
    }

    std::expected<void, Failure> copy(const fs::path& from, const fs::path& to) override {
        auto tool = find_tool({"/usr/bin/cp", "/bin/cp"});
        if (!tool) return std::unexpected(missing_tool("cp"));
        // -a keeps modes, times, hard links and copies links as links; -T never copies into an existing folder.
        const std::vector<std::string> args{"-a", "-T", "--", from.string(), to.string()};
        auto run = run_tool(*tool, args);
        if (!run) return std::unexpected(Failure{false, run.error().message(), is_disk_full(run.error())});
        if (!run->ok()) return std::unexpected(copy_failure(*run));
        return {};
    }

private:
    static std::optional<fs::path> gocryptfs() { return find_tool({"/usr/bin/gocryptfs", "/bin/gocryptfs"}); }
};

}  // namespace

ImageTool& image_tool() {
    static LinuxImageTool tool;
    return tool;
}

bool mark_image_whole(const fs::path& image) {
    const int fd = ::open((image / whole_mark).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    constexpr std::string_view text = "whole\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    const int dir = ::open(image.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && ::fsync(dir) == 0 && ok;
    if (dir >= 0) ::close(dir);
    return ok;
}

bool image_marked_whole(const fs::path& image) {
    struct stat st {};
    return ::lstat((image / whole_mark).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tk_core::platform
