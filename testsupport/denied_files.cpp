/*
 * Installs a fault hook that refuses chosen operations under one folder until the object is
 * destroyed.
 */
#include "denied_files.hpp"

#include <algorithm>

namespace tk_test {

namespace fs = std::filesystem;

namespace {
bool lies_under(const fs::path& p, const fs::path& root) {
    // For root /a, /a/x gives "x" and counts, /ab gives "../ab" and does not; the root itself
    // gives "." and counts.
    auto rel = p.lexically_normal().lexically_relative(root.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}
}  // namespace

DeniedFiles::DeniedFiles(fs::path under, bool reads, bool listings) {
    tk_core::files::set_fault_hook([under, reads, listings](const fs::path& p, tk_core::files::Op op)
                                       -> std::optional<std::error_code> {
        bool hit = (op == tk_core::files::Op::read && reads) || (op == tk_core::files::Op::list && listings);
        if (hit && lies_under(p, under)) return std::make_error_code(std::errc::permission_denied);
        return std::nullopt;
    });
}

// Clears the hook outright, so two scopes must not overlap.
DeniedFiles::~DeniedFiles() { tk_core::files::set_fault_hook(nullptr); }

}  // namespace tk_test
