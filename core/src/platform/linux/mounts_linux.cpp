#include "platform/mounts.hpp"

#include <fstream>
#include <sstream>

namespace tk_core::platform {

namespace fs = std::filesystem;

namespace {

// The mount table escapes space, tab, newline and backslash as three octal digits.
std::string unescaped(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The rest of `p` below `mount`, or none when `p` does not lie under it.
std::optional<fs::path> below(const fs::path& mount, const fs::path& p) {
    auto m = mount.begin();
    auto i = p.begin();
    for (; m != mount.end(); ++m, ++i) {
        if (m->empty()) continue;  // the trailing part of "/"
        if (i == p.end() || *m != *i) return std::nullopt;
    }
    fs::path rest;
    for (; i != p.end(); ++i) rest /= *i;
    return rest;
}

}  // namespace

std::optional<FsPlace> fs_place(const fs::path& resolved) {
    std::ifstream table("/proc/self/mountinfo");
    if (!table) return std::nullopt;
    std::optional<FsPlace> best;
    std::size_t best_depth = 0;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
        const fs::path at = unescaped(mount_point);
        auto rest = below(at, resolved);
        if (!rest) continue;
        const std::size_t depth = static_cast<std::size_t>(std::distance(at.begin(), at.end()));
        // A later mount on the same place covers the earlier one.
        if (best && depth < best_depth) continue;
        fs::path in_fs = unescaped(root);
        if (!rest->empty()) in_fs /= *rest;
        best = FsPlace{device, in_fs.lexically_normal()};
        best_depth = depth;
    }
    return best;
}

}  // namespace tk_core::platform
