#include "folders.hpp"

#include "storelock/lock.hpp"

namespace threadkeep {

namespace fs = std::filesystem;

fs::path data_root(const Desktop& desktop) { return desktop.data_root(); }

fs::path store_root(const Desktop& desktop) { return tk_core::lock::store_root(data_root(desktop)); }

fs::path backups_root(const Desktop& desktop) { return data_root(desktop) / "Backups"; }

fs::path owners_file(const Desktop& desktop) { return store_root(desktop) / "owners.json"; }

}  // namespace threadkeep
