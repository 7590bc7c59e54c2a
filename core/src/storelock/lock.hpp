#pragma once
// Protecting the stored data with an encrypted image. While protection is on,
// the protected items of the application folder live inside the image, which is
// mounted at "Unlocked" only while the store is unlocked. Every answer is read
// from the file system when asked; nothing is cached. The password is only
// passed through to the image tool on its standard input.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "platform/encrypted_image.hpp"

namespace tk_core::lock {

inline constexpr std::string_view image_name = "Protected.sparsebundle";
inline constexpr std::string_view mount_name = "Unlocked";
// Moved into the image in this order; anything else stays in the base folder.
inline constexpr std::array<std::string_view, 5> protected_items{"MacPulls", "Vault", "owners.json", "merges.json",
                                                                 "exports.json"};
inline constexpr std::size_t min_password_chars = 8;

struct Status {
    bool on = false;    // the image exists
    bool open = false;  // it is mounted
};

// base/"Unlocked" when the image exists (mounted or not), else the base folder.
std::filesystem::path store_root(const std::filesystem::path& base);
[[nodiscard]] Status status(const std::filesystem::path& base);
// On and not open: the stored data cannot be reached.
bool locked(const std::filesystem::path& base);
// The base folder and the mount point both exist and lie on different devices.
bool is_open(const std::filesystem::path& base);
// The image's process died while it was mounted: the mount stays, but every use of the mount
// point fails ("not connected"). Such a store reads locked, not open.
bool is_dead(const std::filesystem::path& base);
// Detaches a dead mount lazily, so that the mount point can be used again. True when no dead
// mount is left.
bool clear_dead(const std::filesystem::path& base, platform::ImageTool& tool = platform::image_tool());
// Bytes of the image folder when it exists, else of the whole base folder.
std::uint64_t used_bytes(const std::filesystem::path& base);

struct Opened {
    // Where what lay in the mount point went (see unlock); none when it was empty.
    std::optional<std::filesystem::path> found_aside;
};

// Turns protection on: builds the image under a staging name, copies the items
// in, marks it whole, gives it its name (the one commit point), mounts it and then
// deletes the originals. What lay in the mount point is moved aside as unlock does, and put back
// when the change is rolled back. A failure rolls back completely (no image, state off);
// see each sentence in the source. A password with a line break is refused.
[[nodiscard]] std::expected<Opened, library::Error> enable(const std::filesystem::path& base, std::string_view password,
                                                           platform::ImageTool& tool = platform::image_tool());

// Mounts the image (detaching a dead mount first); succeeds at once when it is mounted already.
// What lies in the mount point (written there while the store was locked) is moved aside whole
// first, to "Unlocked (found while locked)" or the next free such name, and put back when the
// image does not mount; when it cannot be put back, the sentence names where it is.
[[nodiscard]] std::expected<Opened, library::Error> unlock(const std::filesystem::path& base, std::string_view password,
                                                         platform::ImageTool& tool = platform::image_tool());
// Unmounts the image (forced when a plain detach fails), and detaches a dead mount; succeeds at
// once when neither is there.
[[nodiscard]] std::expected<void, library::Error> lock(const std::filesystem::path& base,
                                                       platform::ImageTool& tool = platform::image_tool());
// Turns protection off: copies the items back, locks the image and takes it
// away in one rename (the commit point). Needs the store unlocked.
[[nodiscard]] std::expected<void, library::Error> disable(const std::filesystem::path& base,
                                                          platform::ImageTool& tool = platform::image_tool());

// The folders (or files) that unlocks moved aside from the mount point and that are still in the
// base folder: "Unlocked (found while locked)", "Unlocked (found while locked 2)" ..., and the
// mount point itself while it holds something and no store is open there (the next unlock moves
// it aside). They hold the user's own files, never the application's.
std::vector<std::filesystem::path> found_while_locked(const std::filesystem::path& base);
// A free name in the base folder for something found while locked.
std::filesystem::path found_aside_name(const std::filesystem::path& base);

// After a crash: detaches a dead mount, then deletes the staging folders of processes that no
// longer run (unmounting what is mounted inside them). While the image exists with protected
// items still in the base folder, the items are deleted only when the image carries the mark that
// it is whole (they are copies of what it holds); otherwise the items stay and the image is
// unmounted and kept aside, so protection reads off with everything where it was. Either way the
// store ends wholly inside the image or wholly outside it. Gives a sentence for the user when an
// image was kept aside (or could not be); other failures are ignored.
[[nodiscard]] std::optional<std::string> recover(const std::filesystem::path& base,
                                                 platform::ImageTool& tool = platform::image_tool());

// A test seam: called with the name of each step of enable and disable just
// done ("image made", "committed", an item's name ...).
using StepHook = std::function<void(std::string_view step)>;
void set_step_hook(StepHook hook);

}  // namespace tk_core::lock
