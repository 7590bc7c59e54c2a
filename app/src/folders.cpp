#include "folders.hpp"

namespace threadkeep {

namespace fs = std::filesystem;

fs::path data_root(const Desktop& desktop) { return desktop.data_root(); }

fs::path backups_root(const Desktop& desktop) { return data_root(desktop) / "Backups"; }

}  // namespace threadkeep
