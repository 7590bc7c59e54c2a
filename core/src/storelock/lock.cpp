#include "storelock/lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/display.hpp"
#include "macpull/disk_space.hpp"
#include "platform/platform.hpp"

namespace tk_core::lock {

namespace fs = std::filesystem;
using library::Error;

namespace {

fs::path image_of(const fs::path& base) { return base / image_name; }
fs::path mount_of(const fs::path& base) { return base / mount_name; }

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string trimmed(const std::string& s) {
    const char* space = " \t\r\n\v\f";
    auto first = s.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

Error could_not_copy(const fs::path& from) {
    return Error::other(fmt::format("Could not copy {}", display::path(from)));
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

void remove_if_empty(const fs::path& p) {
    std::error_code ec;
    if (fs::is_empty(p, ec) && !ec) fs::remove(p, ec);
}

// A folder of our own beside the items, for moving originals out of the way in
// one rename each; the name keeps the sweep's tk-<kind>-<pid> pattern.
std::expected<fs::path, Error> make_trash(const fs::path& base) {
    for (int n = 0; n < 100; ++n) {
        fs::path trash = base / fmt::format(".tk-lock-{}-{}", platform::current_pid(), n);
        if (::mkdir(trash.c_str(), 0700) == 0) return trash;
        if (errno != EEXIST) return std::unexpected(Error::from_io(std::error_code(errno, std::generic_category())));
    }
    return std::unexpected(Error::from_io(std::make_error_code(std::errc::file_exists)));
}

void roll_back_image(const fs::path& base, platform::ImageTool& tool) {
    (void)lock(base, tool);
    remove_quietly(image_of(base));
    remove_if_empty(mount_of(base));
}

std::expected<void, Error> copy_items_in(const fs::path& base, platform::ImageTool& tool) {
    for (std::string_view item : protected_items) {
        fs::path from = base / item;
        if (!exists_no_follow(from)) continue;
        if (!tool.copy(from, mount_of(base) / item)) return std::unexpected(could_not_copy(from));
    }
    return {};
}

// Moves each original into the trash folder. On failure the moved ones go back,
// so the base folder is as it was.
std::expected<void, Error> move_originals(const fs::path& base, const fs::path& trash) {
    std::vector<std::string_view> moved;
    for (std::string_view item : protected_items) {
        if (!exists_no_follow(base / item)) continue;
        std::error_code ec;
        fs::rename(base / item, trash / item, ec);
        if (ec) {
            for (std::string_view back : moved) fs::rename(trash / back, base / back, ec);
            return std::unexpected(Error::from_io(ec));
        }
        moved.push_back(item);
    }
    return {};
}

// Brings the items back from the mounted image into the base folder.
std::expected<void, Error> copy_items_out(const fs::path& base, platform::ImageTool& tool) {
    std::vector<std::string_view> copied;
    for (std::string_view item : protected_items) {
        fs::path from = mount_of(base) / item;
        if (!exists_no_follow(from)) continue;
        if (exists_no_follow(base / item) || !tool.copy(from, base / item)) {
            // No half set of plaintext copies stays beside the image.
            remove_quietly(base / item);
            for (std::string_view back : copied) remove_quietly(base / back);
            return std::unexpected(could_not_copy(from));
        }
        copied.push_back(item);
    }
    return {};
}

}  // namespace

fs::path store_root(const fs::path& base) { return exists_no_follow(image_of(base)) ? mount_of(base) : base; }

bool is_open(const fs::path& base) {
    struct stat b {}, m {};
    if (::stat(base.c_str(), &b) != 0 || ::stat(mount_of(base).c_str(), &m) != 0) return false;
    return b.st_dev != m.st_dev;
}

Status status(const fs::path& base) { return {exists_no_follow(image_of(base)), is_open(base)}; }

bool locked(const fs::path& base) {
    Status s = lock::status(base);
    return s.on && !s.open;
}

std::uint64_t used_bytes(const fs::path& base) {
    fs::path image = image_of(base);
    return macpull::disk_bytes(exists_no_follow(image) ? image : base);
}

std::expected<void, Error> enable(const fs::path& base, std::string_view password, platform::ImageTool& tool) {
    if (utf8_chars(password) < min_password_chars)
        return std::unexpected(Error::other(fmt::format("Use at least {} characters.", min_password_chars)));
    if (exists_no_follow(image_of(base))) return std::unexpected(Error::other("The lock is already on."));
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return std::unexpected(Error::from_io(ec));

    if (auto made = tool.create(image_of(base), password); !made) {
        remove_quietly(image_of(base));
        return std::unexpected(
            Error::other(fmt::format("Could not make the encrypted store: {}", trimmed(made.error().text))));
    }
    auto staged = unlock(base, password, tool);
    if (staged) staged = copy_items_in(base, tool);
    if (!staged) {
        roll_back_image(base, tool);
        return staged;
    }

    // The originals leave in one rename each; only then are they deleted, so a
    // failure can still restore the state before enabling.
    auto trash = make_trash(base);
    if (!trash) {
        roll_back_image(base, tool);
        return std::unexpected(trash.error());
    }
    if (auto moved = move_originals(base, *trash); !moved) {
        remove_quietly(*trash);
        roll_back_image(base, tool);
        return moved;
    }
    fs::remove_all(*trash, ec);
    if (ec) {
        // Not every plaintext original could be deleted: put the copies back
        // and turn protection off again rather than leave both behind.
        auto restored = copy_items_out(base, tool);
        if (restored) roll_back_image(base, tool);
        return std::unexpected(Error::from_io(ec));
    }
    return {};
}

std::expected<void, Error> unlock(const fs::path& base, std::string_view password, platform::ImageTool& tool) {
    if (is_open(base)) return {};
    std::error_code ec;
    fs::create_directories(mount_of(base), ec);
    if (ec) return std::unexpected(Error::from_io(ec));
    auto attached = tool.attach(image_of(base), mount_of(base), password);
    if (attached) return {};
    if (attached.error().wrong_password) return std::unexpected(Error::other("That password is not right."));
    return std::unexpected(Error::other(fmt::format("Could not unlock: {}", trimmed(attached.error().text))));
}

std::expected<void, Error> lock(const fs::path& base, platform::ImageTool& tool) {
    if (!is_open(base)) return {};
    if (tool.detach(mount_of(base), false) || tool.detach(mount_of(base), true)) return {};
    return std::unexpected(Error::other("Could not lock: something is still reading the saved data."));
}

std::expected<void, Error> disable(const fs::path& base, platform::ImageTool& tool) {
    if (!is_open(base)) return std::unexpected(Error::other("Unlock first."));
    if (auto out = copy_items_out(base, tool); !out) return out;
    if (auto locked_now = lock(base, tool); !locked_now) return locked_now;
    // The image leaves by one rename, so protection reads off only once the
    // items are back, and a failed deletion leaves no image in the way.
    auto trash = make_trash(base);
    if (!trash) return std::unexpected(trash.error());
    std::error_code ec;
    fs::rename(image_of(base), *trash / image_name, ec);
    if (ec) {
        remove_quietly(*trash);
        return std::unexpected(Error::from_io(ec));
    }
    remove_quietly(*trash);
    remove_if_empty(mount_of(base));
    return {};
}

}  // namespace tk_core::lock
