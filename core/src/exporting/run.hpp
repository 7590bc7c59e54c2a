#pragma once
// Writing a prepared export into a new folder: attachment copies, the files of `formats` in list
// order, the comparison CSV, and SHA256-MANIFEST.txt with the hash of every written file and of
// every source database. The folder is always new; a failed run removes it. A run first removes
// the hidden folders that exports killed in the same destination left behind.
//
//   auto r = exporting::run(*job, out_dir, [&](std::string_view phase, float f) { emit(phase, f); });
//   if (!r) return r.error().message();   // "Unknown format PDF", a writer's error, or a failed write
//                                         // naming the destination ("The disk that holds … is full.")
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/hashing.hpp"
#include "exporting/job.hpp"
#include "exporting/options.hpp"

namespace tk_core::exporting {

struct RunError {
    std::string text;
    const std::string& message() const { return text; }
};

// A phase text and a fraction between 0 and 1; called on the calling thread.
using Progress = std::function<void(std::string_view phase, float fraction)>;

// `records`: the folder where the staging folder is recorded before it is made (see
// foundation/staging_places.hpp); empty records nothing.
[[nodiscard]] std::expected<ExportResult, RunError> run(const ExportJob& job, const std::filesystem::path& destination,
                                                        const Progress& progress,
                                                        const std::filesystem::path& records = {});

// The size and SHA-256 of a file (shared with the pull store): hashing::sha256_path.
using hashing::sha256_path;

}  // namespace tk_core::exporting
