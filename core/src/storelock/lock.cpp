#include "storelock/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <string>
#include <vector>

#include "common/echo.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/private_files.hpp"
#include "foundation/snapshot_files.hpp"
#include "macpull/disk_space.hpp"
#include "platform/platform.hpp"

namespace tk_core::lock {

namespace fs = std::filesystem;
using library::Error;

namespace {

// Folders of ours beside the items: an image being built, originals on their way out, an image
// on its way out. The name carries the owner's process id, so start-up knows a dead one.
constexpr std::string_view staging_prefix = ".tk-lock-";

StepHook& step_hook() {
    static StepHook hook;
    return hook;
}

void step(std::string_view name) {
    if (step_hook()) step_hook()(name);
}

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

// The image tool reads a password up to the end of its line, so one with a line break would
// protect the store with its first line only.
std::optional<Error> line_break_in(std::string_view password) {
    if (password.find_first_of("\r\n") == std::string_view::npos) return std::nullopt;
    return Error::other("A password cannot contain a line break.");
}

std::string trimmed(const std::string& s) {
    const char* space = " \t\r\n\v\f";
    auto first = s.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Names the item and why; a copy that ran out of room says that the disk is full.
Error could_not_copy(const fs::path& from, const platform::ImageTool::Failure& failure) {
    if (failure.disk_full)
        return Error::other(fmt::format("Could not copy {}: the disk is full. Free some space on it and try again.",
                                        echo::path(from)));
    if (failure.text.empty()) return Error::other(fmt::format("Could not copy {}", echo::path(from)));
    return Error::other(fmt::format("Could not copy {}: {}", echo::path(from), trimmed(failure.text)));
}

Error could_not_copy(const fs::path& from, std::error_code ec) {
    return could_not_copy(from, platform::ImageTool::Failure{false, ec.message(), is_disk_full(ec)});
}

Error could_not_unlock(const platform::ImageTool::Failure& failure) {
    if (failure.wrong_password) return Error::other("That password is not right.");
    return Error::other(fmt::format("Could not unlock: {}", trimmed(failure.text)));
}

Error io_error(std::error_code ec) { return Error::from_io(ec); }

Error stuck_dead_mount() {
    return Error::other("The encrypted store's process has ended and its folder could not be released.");
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

void remove_if_empty(const fs::path& p) {
    std::error_code ec;
    if (fs::is_empty(p, ec) && !ec) fs::remove(p, ec);
}

// What a FUSE mount whose process died answers to every use of its folder.
bool dead_mount_error(int err) { return err == ENOTCONN || err == ECONNABORTED; }

// A folder that is the root of another file system than the folder it lies in, or a dead mount.
bool is_mount_in(const fs::path& folder, const fs::path& inner) {
    struct stat outer {}, st {};
    if (::stat(folder.c_str(), &outer) != 0) return false;
    if (::lstat(inner.c_str(), &st) != 0) return dead_mount_error(errno);
    return S_ISDIR(st.st_mode) && st.st_dev != outer.st_dev;
}

bool detach(const fs::path& mount_point, platform::ImageTool& tool) {
    return tool.detach(mount_point, false) || tool.detach(mount_point, true);
}

// Writes what the image tool wrote through to the disk before its new state is committed.
void sync_folder(const fs::path& folder) {
    fd::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::syncfs(dir.get());
}

std::expected<fs::path, Error> make_staging(const fs::path& base) {
    for (int n = 0; n < 100; ++n) {
        fs::path staging = base / fmt::format("{}{}-{}", staging_prefix, platform::current_pid(), n);
        if (::mkdir(staging.c_str(), 0700) == 0) return staging;
        if (errno != EEXIST) return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
    }
    return std::unexpected(io_error(std::make_error_code(std::errc::file_exists)));
}

// Unmounts whatever is mounted inside a staging folder, then deletes it. A folder that still
// holds a mount is left for the next start.
void discard_staging(const fs::path& staging, platform::ImageTool& tool) {
    auto entries = files::list_dir(staging);
    if (entries) {
        for (const auto& e : *entries)
            if (is_mount_in(staging, e) && !detach(e, tool)) return;
    }
    remove_quietly(staging);
}

// Makes the new image inside the staging folder, mounted at its own mount point there, copies
// the items in and unmounts it again. The base folder is not touched.
std::expected<void, Error> build_image(const fs::path& base, const fs::path& staging, std::string_view password,
                                       platform::ImageTool& tool) {
    const fs::path image = staging / image_name;
    const fs::path mount = staging / mount_name;
    if (auto made = tool.create(image, password); !made) {
        // The tool's own words name the folder it was building, which the failure removes.
        if (made.error().disk_full) return std::unexpected(Error::disk_full(echo::path(base)));
        return std::unexpected(
            Error::other(fmt::format("Could not make the encrypted store: {}", trimmed(made.error().text))));
    }
    step("image made");
    if (::mkdir(mount.c_str(), 0700) != 0)
        return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
    if (auto attached = tool.attach(image, mount, password); !attached)
        return std::unexpected(could_not_unlock(attached.error()));
    step("image open");
    for (std::string_view item : protected_items) {
        const fs::path from = base / item;
        if (!exists_no_follow(from)) continue;
        if (auto copied = tool.copy(from, mount / item); !copied)
            return std::unexpected(could_not_copy(from, copied.error()));
        step(item);
    }
    if (!tool.detach(mount, false))
        return std::unexpected(Error::other("Could not lock: something is still reading the saved data."));
    step("image closed");
    // Written last, so that only an image holding every item carries it.
    if (!platform::mark_image_whole(image))
        return std::unexpected(io_error(std::error_code(errno != 0 ? errno : EIO, std::generic_category())));
    step("image marked");
    sync_folder(staging);
    return {};
}

// Moves each original into the staging folder. On failure the moved ones go back, so the base
// folder is as it was.
std::expected<void, Error> move_originals(const fs::path& base, const fs::path& staging) {
    std::vector<std::string_view> moved;
    for (std::string_view item : protected_items) {
        if (!exists_no_follow(base / item)) continue;
        std::error_code ec;
        fs::rename(base / item, staging / item, ec);
        if (ec) {
            for (std::string_view back : moved) fs::rename(staging / back, base / back, ec);
            return std::unexpected(io_error(ec));
        }
        moved.push_back(item);
    }
    return {};
}

// Copies the items of the mounted image into the staging folder and then into the base folder,
// one rename each. On failure nothing of them stays in the base folder.
std::expected<void, Error> copy_items_out(const fs::path& base, const fs::path& staging, platform::ImageTool& tool) {
    std::vector<std::string_view> present;
    for (std::string_view item : protected_items) {
        const fs::path from = mount_of(base) / item;
        if (!exists_no_follow(from)) continue;
        if (auto copied = tool.copy(from, staging / item); !copied)
            return std::unexpected(could_not_copy(from, copied.error()));
        step(item);
        present.push_back(item);
    }
    std::vector<std::string_view> placed;
    for (std::string_view item : present) {
        std::error_code ec;
        if (exists_no_follow(base / item)) ec = std::make_error_code(std::errc::file_exists);
        if (!ec) fs::rename(staging / item, base / item, ec);
        if (ec) {
            const std::error_code failed = ec;
            for (std::string_view back : placed) fs::rename(base / back, staging / back, ec);
            return std::unexpected(could_not_copy(mount_of(base) / item, failed));
        }
        placed.push_back(item);
    }
    return {};
}

// Takes a committed image back out of the base folder in one rename, so that protection reads
// off at once, and deletes it with the staging folder.
void undo_commit(const fs::path& base, const fs::path& staging, platform::ImageTool& tool) {
    (void)lock(base, tool);
    std::error_code ec;
    fs::rename(image_of(base), staging / image_name, ec);
    discard_staging(staging, tool);
    remove_if_empty(mount_of(base));
}

// A free name in the base folder for something kept aside: "{stem} ({why}){ext}", then
// "{stem} ({why} 2){ext}" ...
fs::path aside_name(const fs::path& base, std::string_view stem, std::string_view why, std::string_view ext) {
    for (int n = 1;; ++n) {
        fs::path p = base / (n == 1 ? fmt::format("{} ({}){}", stem, why, ext) : fmt::format("{} ({} {}){}", stem, why, n, ext));
        if (!exists_no_follow(p)) return p;
    }
}

constexpr std::string_view found_why = "found while locked";

// Anything but an empty folder or nothing.
bool holds_something(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (!fs::exists(st)) return false;
    return !fs::is_directory(st) || !fs::is_empty(p, ec) || ec;
}

// Anything but an empty folder at the mount point (files written there while the store was
// locked) keeps the image from mounting: it is moved aside whole, under a name of its own. None
// when the mount point is empty or missing.
std::expected<std::optional<fs::path>, Error> clear_mount_point(const fs::path& base) {
    const fs::path mount = mount_of(base);
    if (!holds_something(mount)) return std::nullopt;
    std::error_code ec;
    const fs::path aside = found_aside_name(base);
    fs::rename(mount, aside, ec);
    if (ec) return std::unexpected(io_error(ec));
    return aside;
}

// Puts what clear_mount_point moved aside back at the mount point, as it was. False when it is
// still aside.
bool put_back(const fs::path& base, const std::optional<fs::path>& found) {
    if (!found) return true;
    remove_if_empty(mount_of(base));
    std::error_code ec;
    fs::rename(*found, mount_of(base), ec);
    return !ec;
}

// The failure, and where the files found in the mount point are when they could not go back.
Error with_put_back(const fs::path& base, const std::optional<fs::path>& found, Error failure) {
    if (put_back(base, found)) return failure;
    return Error::other(fmt::format("{} What was in {} was moved to {} and could not be put back: look through it "
                                    "there, then move or delete it.",
                                    failure.message(), echo::path(mount_of(base)), echo::path(*found)));
}

// "Unlocked (found while locked)" or "Unlocked (found while locked <n>)", n from 2.
bool is_found_name(std::string_view name) {
    const std::string first = fmt::format("{} ({}", mount_name, found_why);
    if (!name.starts_with(first) || !name.ends_with(")")) return false;
    name.remove_prefix(first.size());
    name.remove_suffix(1);
    if (name.empty()) return true;
    if (!name.starts_with(' ')) return false;
    name.remove_prefix(1);
    return !name.empty() && name.front() != '0' && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The image beside the items cannot be proven whole: it may be one that a build killed during the
// copy left under its final name. The plaintext stays where it is and the image is unmounted and
// kept aside, never deleted, since an older build's disable cut short leaves the only whole copy
// in it. Protection then reads off.
std::string set_unproven_image_aside(const fs::path& base, platform::ImageTool& tool) {
    std::error_code ec;
    if (is_open(base) && !detach(mount_of(base), tool)) ec = std::make_error_code(std::errc::device_or_resource_busy);
    const fs::path aside = aside_name(base, "Protected", "unfinished", ".sparsebundle");
    if (!ec) fs::rename(image_of(base), aside, ec);
    if (ec)
        return fmt::format(
            "The store lock was left half changed and could not be turned off: {}. The data outside it was kept.",
            ec.message());
    remove_if_empty(mount_of(base));
    return fmt::format(
        "The store lock was left half changed. It is off and the data is where it was; the encrypted store that "
        "could not be proven whole is kept as {}.",
        echo::path(aside));
}

}  // namespace

void set_step_hook(StepHook hook) { step_hook() = std::move(hook); }

fs::path store_root(const fs::path& base) { return exists_no_follow(image_of(base)) ? mount_of(base) : base; }

bool is_open(const fs::path& base) {
    struct stat b {}, m {};
    if (::stat(base.c_str(), &b) != 0 || ::stat(mount_of(base).c_str(), &m) != 0) return false;
    return b.st_dev != m.st_dev;
}

bool is_dead(const fs::path& base) {
    struct stat m {};
    return ::stat(mount_of(base).c_str(), &m) != 0 && dead_mount_error(errno);
}

bool clear_dead(const fs::path& base, platform::ImageTool& tool) {
    return !is_dead(base) || tool.detach(mount_of(base), true);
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

std::expected<Opened, Error> enable(const fs::path& base, std::string_view password, platform::ImageTool& tool) {
    if (utf8_chars(password) < min_password_chars)
        return std::unexpected(Error::other(fmt::format("Use at least {} characters.", min_password_chars)));
    if (auto bad = line_break_in(password)) return std::unexpected(*bad);
    if (exists_no_follow(image_of(base))) return std::unexpected(Error::other("The lock is already on."));
    if (auto made = private_files::create_dirs(base); !made) return std::unexpected(io_error(made.error().code));
    std::error_code ec;

    auto staging = make_staging(base);
    if (!staging) return std::unexpected(staging.error());
    if (auto built = build_image(base, *staging, password, tool); !built) {
        discard_staging(*staging, tool);
        return std::unexpected(built.error());
    }
    // The commit point: the whole image takes its name in one rename. Before it, the lock is off
    // and the originals stand; after it, an original still in the base folder is a copy that
    // start-up deletes.
    fs::rename(*staging / image_name, image_of(base), ec);
    if (ec) {
        discard_staging(*staging, tool);
        return std::unexpected(io_error(ec));
    }
    step("committed");
    auto opened = unlock(base, password, tool);
    if (!opened) {
        undo_commit(base, *staging, tool);
        return std::unexpected(opened.error());
    }
    step("opened");
    if (auto moved = move_originals(base, *staging); !moved) {
        undo_commit(base, *staging, tool);
        return std::unexpected(with_put_back(base, opened->found_aside, moved.error()));
    }
    step("originals moved");
    fs::remove_all(*staging, ec);
    if (ec) {
        // Not every plaintext original could be deleted: put the copies back and turn protection
        // off again rather than leave plaintext beside the image.
        auto back = make_staging(base);
        if (back && copy_items_out(base, *back, tool)) {
            remove_quietly(*back);
            undo_commit(base, *staging, tool);
            return std::unexpected(with_put_back(base, opened->found_aside, io_error(ec)));
        }
        return std::unexpected(io_error(ec));
    }
    return *opened;
}

std::expected<Opened, Error> unlock(const fs::path& base, std::string_view password, platform::ImageTool& tool) {
    if (is_open(base)) return Opened{};
    // Without an image there is nothing to open, and no mount point is made for one.
    if (!lock::status(base).on) return std::unexpected(Error::other("The lock is not on."));
    if (auto bad = line_break_in(password)) return std::unexpected(*bad);
    if (!clear_dead(base, tool)) return std::unexpected(stuck_dead_mount());
    auto found = clear_mount_point(base);
    if (!found) return std::unexpected(found.error());
    if (auto made = private_files::create_dirs(mount_of(base)); !made)
        return std::unexpected(with_put_back(base, *found, io_error(made.error().code)));
    auto attached = tool.attach(image_of(base), mount_of(base), password);
    if (attached) return Opened{*found};
    return std::unexpected(with_put_back(base, *found, could_not_unlock(attached.error())));
}

std::expected<void, Error> lock(const fs::path& base, platform::ImageTool& tool) {
    if (!clear_dead(base, tool)) return std::unexpected(stuck_dead_mount());
    if (!is_open(base)) return {};
    if (detach(mount_of(base), tool)) return {};
    return std::unexpected(Error::other("Could not lock: something is still reading the saved data."));
}

std::expected<void, Error> disable(const fs::path& base, platform::ImageTool& tool) {
    if (!is_open(base)) return std::unexpected(Error::other("Unlock first."));
    auto staging = make_staging(base);
    if (!staging) return std::unexpected(staging.error());
    if (auto out = copy_items_out(base, *staging, tool); !out) {
        remove_quietly(*staging);
        return out;
    }
    step("items out");
    if (auto locked_now = lock(base, tool); !locked_now) {
        // Back to open, with no plaintext beside the image.
        (void)move_originals(base, *staging);
        remove_quietly(*staging);
        return locked_now;
    }
    step("image closed");
    // The commit point: the image leaves by one rename, so protection reads off only once the
    // items are back, and a failed deletion leaves no image in the way.
    std::error_code ec;
    fs::rename(image_of(base), *staging / image_name, ec);
    if (ec) {
        // Locked as before; the copies outside would be plaintext beside the image.
        for (std::string_view item : protected_items) remove_quietly(base / item);
        remove_quietly(*staging);
        return std::unexpected(io_error(ec));
    }
    step("committed");
    remove_quietly(*staging);
    remove_if_empty(mount_of(base));
    return {};
}

std::vector<fs::path> found_while_locked(const fs::path& base) {
    std::vector<fs::path> found;
    auto entries = files::list_dir(base);
    if (!entries) return found;
    for (const auto& e : *entries)
        if (is_found_name(e.filename().string())) found.push_back(e);
    // Files in the mount point while no store is open there are the same: the next unlock would
    // move them aside.
    if (!is_open(base) && !is_dead(base) && holds_something(mount_of(base))) found.push_back(mount_of(base));
    // In the order they were made: the plain name, then by number.
    std::ranges::sort(found, {}, [](const fs::path& p) { return std::pair(p.native().size(), p.native()); });
    return found;
}

fs::path found_aside_name(const fs::path& base) { return aside_name(base, mount_name, found_why, ""); }

std::optional<std::string> recover(const fs::path& base, platform::ImageTool& tool) {
    (void)clear_dead(base, tool);
    auto entries = files::list_dir(base);
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
        const std::string name = e.filename().string();
        if (!name.starts_with(staging_prefix) || !library::owner_gone(name, staging_prefix)) continue;
        std::error_code ec;
        if (fs::symlink_status(e, ec).type() != fs::file_type::directory) continue;
        discard_staging(e, tool);
    }
    if (!exists_no_follow(image_of(base))) {
        remove_if_empty(mount_of(base));
        return std::nullopt;
    }
    const bool outside = std::ranges::any_of(protected_items, [&](auto item) { return exists_no_follow(base / item); });
    if (!outside) return std::nullopt;
    if (!platform::image_marked_whole(image_of(base))) return set_unproven_image_aside(base, tool);
    // A whole image holds all of these: the originals of an enable that did not get to delete
    // them, or the items of a disable that did not get to remove the image.
    for (std::string_view item : protected_items) remove_quietly(base / item);
    return std::nullopt;
}

}  // namespace tk_core::lock
