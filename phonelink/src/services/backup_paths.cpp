/*
 * Reduces phone paths to their plain components and does the arithmetic behind progress reports.
 * Mapping a path and testing whether it names the root share one splitter, so they agree on what
 * counts as a component. During a batch the tracker is handed the batch's running byte count;
 * finish_batch then folds that count into bytes_done, after which callers must start again from 0
 * or the bytes count twice.
 */
#include "services/backup_paths.hpp"

#include <cmath>
#include <limits>

namespace phonelink::services::mobilebackup2 {

namespace {

// Calls `f` with every plain component of a phone path.
template <typename F>
void for_each_component(std::string_view phone_path, F&& f) {
    std::size_t pos = 0;
    // The bound includes size() itself, which yields one empty last part that is skipped.
    // "/a//b/../c" gives a, b, c.
    while (pos <= phone_path.size()) {
        std::size_t end = phone_path.find('/', pos);
        if (end == std::string_view::npos) end = phone_path.size();
        std::string_view part = phone_path.substr(pos, end - pos);
        if (!part.empty() && part != "." && part != "..") f(part);
        pos = end + 1;
    }
}

}  // namespace

std::filesystem::path host_path(const std::filesystem::path& root, std::string_view phone_path) {
    std::filesystem::path result = root;
    for_each_component(phone_path, [&](std::string_view part) { result /= part; });
    return result;
}

bool maps_to_root(std::string_view phone_path) {
    bool plain = false;
    for_each_component(phone_path, [&](std::string_view) { plain = true; });
    return !plain;
}

ProgressSnapshot ProgressTracker::snapshot(std::uint64_t batch_bytes, BatchProgress batch,
                                           std::optional<double> overall) {
    double estimate = overall_percent;
    if (overall && *overall > estimate) {
        double fraction = 0;
        if (batch.total != 0) {
            fraction = std::min(1.0, static_cast<double>(batch.done) / static_cast<double>(batch.total));
        }
        // Moves from the confirmed percentage towards the announced one: confirmed 20, announced
        // 40 and 5 of 10 done give 30.
        estimate += (*overall - estimate) * fraction;
    }
    if (!std::isnan(estimate)) peak_percent = std::max(peak_percent, estimate);

    ProgressSnapshot s;
    s.batch_bytes = batch_bytes;
    s.batch_total = batch.kind == BatchProgress::Kind::Bytes ? batch.total : 0;
    s.total_bytes = bytes_done + batch_bytes;
    if (peak_percent > 0 && s.total_bytes != 0) {
        double estimated = static_cast<double>(s.total_bytes) / (peak_percent / 100.0);
        // Converting a double of 2^64 or more to uint64_t is undefined, so the estimate saturates
        // first. 50 bytes at 25 percent estimate 200.
        constexpr double limit = 18446744073709551616.0;  // 2^64
        s.estimated_total = estimated >= limit ? std::numeric_limits<std::uint64_t>::max()
                                               : static_cast<std::uint64_t>(estimated);
    }
    s.percent = peak_percent > 0 ? peak_percent : -1.0;
    return s;
}

bool ProgressTracker::take_report_due(std::uint64_t batch_bytes) {
    std::uint64_t position = bytes_done + batch_bytes;
    // The first test keeps the unsigned subtraction from wrapping when the position lies behind
    // the last report.
    if (position < bytes_reported || position - bytes_reported < progress_report_step) return false;
    bytes_reported = position;
    return true;
}

void ProgressTracker::finish_batch(std::uint64_t batch_bytes, std::optional<double> overall) {
    bytes_done += batch_bytes;
    bytes_reported = bytes_done;
    if (overall && *overall > overall_percent) overall_percent = *overall;
}

}  // namespace phonelink::services::mobilebackup2
