#pragma once
// One-time copies: backup folders the application made only for reading (a saved pull rebuilt
// in a "tk-vault-" folder, a decrypted copy in a "tk-decrypted-" folder, a phone copy under
// "Backups" that is not kept). Each is deleted when the last open source reading it closes.
// Only folders that this process made and registered are ever deleted, so a path that the page
// sent, or a folder of another running copy of the program, is never removed.
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "library/library.hpp"

namespace threadkeep {

class OneTimeCopies {
public:
    // Records a folder this process made: a "tk-vault-"/"tk-decrypted-" folder in the temporary
    // folder, or a copy folder directly under Backups.
    void add(const std::filesystem::path& folder);
    bool contains(const std::filesystem::path& folder) const;
    // Deletes a registered folder with everything in it and forgets it; anything else is left
    // alone. False when the folder is still there (it could not be deleted whole); start-up
    // deletes it once this process has ended.
    bool remove(const std::filesystem::path& folder);
    // Deletes every registered folder in the temporary folder (the readable copies of saved pulls
    // and the decrypted copies), read by a source or not, as "Lock now" and exit need: plaintext
    // never outlives them. The copy folders under Backups stay registered. Gives the folders
    // still there.
    std::vector<std::filesystem::path> remove_extracts();

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> folders_;
};

// The copy folder of a path below Backups: its parent when that lies inside `backups_root` and is
// not `backups_root` itself (compared by components); none otherwise.
std::optional<std::filesystem::path> pull_folder(const std::filesystem::path& backups_root,
                                                 const std::filesystem::path& path);

// Closes the removed libraries and deletes the one-time copy behind each that no remaining
// source reads: its "tk-vault-"/"tk-decrypted-" folder, or its copy folder under Backups when its
// "pull.json" says not kept. Gives the copies that could not be deleted (still readable).
std::vector<std::filesystem::path> drop_one_time(std::vector<tk_core::library::Library> removed,
                                                 std::span<const tk_core::library::Library> remaining,
                                                 OneTimeCopies& copies, const std::filesystem::path& backups_root);

}  // namespace threadkeep
