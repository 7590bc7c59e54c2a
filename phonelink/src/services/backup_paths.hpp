#pragma once
// Where the phone's backup paths land on the host, and how far a backup has got.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace phonelink::services::mobilebackup2 {

// Maps a path the phone names into the backup root: a leading "/", "." and ".."
// components are dropped, never applied, so the result always lies inside the root.
std::filesystem::path host_path(const std::filesystem::path& root, std::string_view phone_path);

// Whether a phone path has no plain component, so that it would name the root itself.
bool maps_to_root(std::string_view phone_path);

// Progress inside the current batch: bytes against the announced byte total of an
// upload, or files against the number of files of a download.
struct BatchProgress {
    enum class Kind { Bytes, Files };
    Kind kind = Kind::Bytes;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

struct ProgressSnapshot {
    std::uint64_t batch_bytes = 0;
    std::uint64_t batch_total = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t estimated_total = 0;
    double percent = -1.0;

    bool operator==(const ProgressSnapshot&) const = default;
};

// Reports inside a batch come at most once per this many bytes moved.
inline constexpr std::uint64_t progress_report_step = 262144;

struct ProgressTracker {
    double overall_percent = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_reported = 0;
    double peak_percent = 0;

    // Updates the peak percentage and describes the backup's progress.
    ProgressSnapshot snapshot(std::uint64_t batch_bytes, BatchProgress batch, std::optional<double> overall);

    // Whether a report is due inside a batch; when it is, marks the position as reported.
    bool take_report_due(std::uint64_t batch_bytes);
    // Moves a finished batch's bytes into the total and confirms its percentage.
    void finish_batch(std::uint64_t batch_bytes, std::optional<double> overall);
};

}  // namespace phonelink::services::mobilebackup2
