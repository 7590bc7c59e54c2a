#include "instance.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/echo.hpp"
#include "common/private_files.hpp"
#include "folders.hpp"
#include "platform/platform.hpp"

namespace threadkeep {

namespace fs = std::filesystem;

namespace {

using Refusal = std::unexpected<std::string>;

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string shown(const fs::path& p) { return tk_core::echo::path(p); }

Refusal cannot_make(const fs::path& folder, int error) {
    return Refusal(fmt::format("Threadkeep could not make its folder {}: {}.", shown(folder), system_text(error)));
}

Refusal not_own(const fs::path& folder, std::string_view why) {
    return Refusal(fmt::format("{} {}, so Threadkeep will not keep your data there. Remove it or choose another "
                               "data folder.", shown(folder), why));
}

// The folder that holds the application folder lies in the temporary folder (or is it), where
// another user could have made it first.
bool in_shared_place(const fs::path& holder) {
    const fs::path temp = resolved(tk_core::platform::temp_dir());
    const fs::path h = resolved(holder);
    // Judged where its name lies too: a link made there by another user may lead anywhere.
    return h == temp || h.parent_path() == temp || resolved(holder.parent_path()) == temp;
}

// A folder in a shared place is used only when it is the user's own and no one else can change
// what it holds; reading its names is harmless, as the application folder inside is the user's alone.
std::expected<void, std::string> check_shared_holder(const fs::path& holder) {
    struct stat st {};
    if (::lstat(holder.c_str(), &st) != 0) return cannot_make(holder, errno);
    if (S_ISLNK(st.st_mode)) return not_own(holder, "is a link");
    if (!S_ISDIR(st.st_mode)) return not_own(holder, "is not a folder");
    if (st.st_uid != ::geteuid()) return not_own(holder, "belongs to another user");
    if ((st.st_mode & 022) != 0) return not_own(holder, "is open to other users");
    return {};
}

// Makes the application folder (0700) or narrows an existing one that others may open.
std::expected<void, std::string> make_own_folder(const fs::path& app_folder) {
    if (::mkdir(app_folder.c_str(), 0700) != 0 && errno != EEXIST) return cannot_make(app_folder, errno);
    struct stat st {};
    if (::stat(app_folder.c_str(), &st) != 0) return cannot_make(app_folder, errno);
    if (!S_ISDIR(st.st_mode)) return cannot_make(app_folder, ENOTDIR);
    if (st.st_uid != ::geteuid()) return not_own(app_folder, "belongs to another user");
    // The stored messages are the user's alone, whatever the umask made of the folder.
    if ((st.st_mode & 07777) != 0700 && ::chmod(app_folder.c_str(), 0700) != 0)
        return Refusal(fmt::format("Threadkeep could not close its folder {} to other users: {}.", shown(app_folder),
                                   system_text(errno)));
    return {};
}

// ".<folder name>.lock" beside the folder. Formatted rather than concatenated: g++ 12 at -O3 refuses
// the concatenation as an overlapping copy.
fs::path lock_file(const fs::path& app_folder) {
    return app_folder.parent_path() / fmt::format(".{}.lock", app_folder.filename().string());
}

Refusal cannot_lock(const fs::path& app_folder, const fs::path& file, int error) {
    return Refusal(fmt::format("Threadkeep could not lock its folder {} with {}: {}.", shown(app_folder), shown(file),
                               system_text(error)));
}

}  // namespace

std::expected<InstanceLock, std::string> InstanceLock::take(const fs::path& app_folder) {
    const fs::path holder = app_folder.parent_path();
    if (auto made = tk_core::private_files::create_dirs(holder); !made)
        return cannot_make(made.error().path, made.error().code.value());
    if (in_shared_place(holder)) {
        if (auto own = check_shared_holder(holder); !own) return std::unexpected(own.error());
    }
    if (auto own = make_own_folder(app_folder); !own) return std::unexpected(own.error());
    std::error_code ec;
    const fs::path real = fs::canonical(app_folder, ec);
    if (ec) return cannot_make(app_folder, ec.value());
    const fs::path file = lock_file(real);
    tk_core::fd::Fd fd = tk_core::fd::open_private(file, O_RDWR);
    if (!fd) return cannot_lock(app_folder, file, errno);
    // A lock of the open file itself: the system drops it when the process ends, however it ends.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(std::string(already_running));
        return cannot_lock(app_folder, file, errno);
    }
    return InstanceLock(std::move(fd));
}

}  // namespace threadkeep
