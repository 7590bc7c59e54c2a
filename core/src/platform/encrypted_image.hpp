#pragma once
// The encrypted image that holds the protected store, and the copy tool that
// moves items in and out of it. On Linux the image is a gocryptfs folder
// mounted through FUSE; items are copied with their attributes and hard links.
// Passwords reach the tools only on standard input.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tk_core::platform {

class ImageTool {
public:
    struct Failure {
        bool wrong_password = false;
        std::string text;  // what the tool said, or the system's description
        bool disk_full = false;  // the copy ran out of room
    };

    virtual ~ImageTool() = default;

    // Makes a new empty encrypted image in the folder `image` (created here,
    // must not exist yet).
    [[nodiscard]] virtual std::expected<void, Failure> create(const std::filesystem::path& image,
                                                              std::string_view password) = 0;
    // Mounts the image at the existing folder `mount_point`.
    [[nodiscard]] virtual std::expected<void, Failure> attach(const std::filesystem::path& image,
                                                              const std::filesystem::path& mount_point,
                                                              std::string_view password) = 0;
    // Unmounts; `force` detaches even while files are open. True on success.
    virtual bool detach(const std::filesystem::path& mount_point, bool force) = 0;
    // Copies a file or folder tree to `to` (which must not exist), keeping
    // modes, times and hard links, never following symbolic links. The failure's
    // text is the reason alone, without the paths.
    [[nodiscard]] virtual std::expected<void, Failure> copy(const std::filesystem::path& from,
                                                            const std::filesystem::path& to) = 0;

protected:
    ImageTool() = default;
};

// The system's implementation.
ImageTool& image_tool();

// The mark that an image is whole, set last: once everything meant for it is copied in and it is
// unmounted. An image cut short before that, or made by a build that set no mark, reads as
// unproven. True when the mark is written and on the disk.
[[nodiscard]] bool mark_image_whole(const std::filesystem::path& image);
// Whether the image carries that mark.
bool image_marked_whole(const std::filesystem::path& image);

}  // namespace tk_core::platform
