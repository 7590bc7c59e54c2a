/*
 * Builds the demo set on first use and finds a sample's backup folder in it.
 */
#include "demo_set.hpp"

#include <stdexcept>

#include "temp_dir.hpp"

namespace tk_test {

const tk_core::demo::Demo& demo_set() {
    static TempDir dir;
    // Declared after dir, so it is destroyed first; if the build throws, the next call tries
    // again.
    static const tk_core::demo::Demo demo = [] {
        auto built = tk_core::demo::build(dir / "demo");
        if (!built) throw std::runtime_error(built.error().message());
        return std::move(*built);
    }();
    return demo;
}

std::filesystem::path demo_backup(std::string_view sample) {
    for (const auto& s : demo_set().samples)
        if (s.key == sample) return *tk_core::library::backup_dir_of(s.sources.at(0));
    throw std::invalid_argument("no such sample");
}

}  // namespace tk_test
