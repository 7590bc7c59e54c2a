/*
 * Checks the arithmetic and path rules of a backup without any phone or disk. Paths sent by the
 * phone must map to places inside the root, and those that map to the root itself must be
 * recognisable. The progress tracker turns batch counts and the phone's percentage into estimates,
 * and keeps state between calls, so the order of the calls within a test matters.
 */
#include "services/backup_paths.hpp"

#include <gtest/gtest.h>

namespace mb = phonelink::services::mobilebackup2;
using mb::BatchProgress;
using mb::ProgressTracker;

namespace {

TEST(HostPath, KeepsEveryPathInsideTheRoot) {
    const std::filesystem::path root = "/backups/pull";
    // Empty parts, "." and ".." are dropped, not resolved: "x/../../y" becomes x/y, and a leading
    // slash counts for nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"Snapshot/Manifest.db", "/backups/pull/Snapshot/Manifest.db"},
        {"/a/b", "/backups/pull/a/b"},
        {"x/../../y", "/backups/pull/x/y"},
        {"/etc/x", "/backups/pull/etc/x"},
        {"../../x", "/backups/pull/x"},
        {"a//./b/", "/backups/pull/a/b"},
        {"./a", "/backups/pull/a"},
        {"", "/backups/pull"},
        {"/", "/backups/pull"},
        {"..", "/backups/pull"},
    };
    for (auto [phone, host] : cases) EXPECT_EQ(mb::host_path(root, phone), std::filesystem::path(host)) << phone;
}

TEST(HostPath, TellsPathsThatNameTheRoot) {
    for (const char* p : {"", "/", ".", "..", "//./../", "/../."}) EXPECT_TRUE(mb::maps_to_root(p)) << p;
    // "../a" still names a, and "..a" is an ordinary name that merely starts with dots.
    for (const char* p : {"a", "/a/", "../a", "..a", ".a"}) EXPECT_FALSE(mb::maps_to_root(p)) << p;
}

TEST(ProgressTracker, EstimatesFromTheBatchAndThePhonesPercentage) {
    ProgressTracker t{.overall_percent = 10, .bytes_done = 1000, .bytes_reported = 0, .peak_percent = 10};
    // One file of four covers a quarter of the way from 10 to 30 percent: 10 + 20 / 4 = 15. The
    // bytes are 1000 + 500 = 1500, and 1500 / 0.15 = 10000.
    auto s = t.snapshot(500, {BatchProgress::Kind::Files, 1, 4}, 30.0);
    EXPECT_EQ(s, (mb::ProgressSnapshot{.batch_bytes = 500, .batch_total = 0, .total_bytes = 1500,
                                       .estimated_total = 10000, .percent = 15}));
    EXPECT_EQ(t.peak_percent, 15);

    // The reported percentage never goes back.
    t.peak_percent = 40;
    // The formula gives 10 + 25 / 4 = 16.25, so the peak of 40 wins.
    EXPECT_EQ(t.snapshot(0, {BatchProgress::Kind::Files, 1, 4}, 35.0).percent, 40);
}

TEST(ProgressTracker, EdgeCases) {
    ProgressTracker fresh;
    auto s = fresh.snapshot(0, {BatchProgress::Kind::Bytes, 0, 0}, std::nullopt);
    // -1 means that no percentage is known yet.
    EXPECT_EQ(s.percent, -1.0);
    EXPECT_EQ(s.estimated_total, 0u);

    // A byte total of 0 gives the fraction 0 and no batch total.
    ProgressTracker t{.overall_percent = 20, .bytes_done = 0, .bytes_reported = 0, .peak_percent = 0};
    // The fraction 0 leaves the 20 percent as it was, and 300 / 0.2 = 1500.
    s = t.snapshot(300, {BatchProgress::Kind::Bytes, 300, 0}, 50.0);
    EXPECT_EQ(s.percent, 20);
    EXPECT_EQ(s.batch_total, 0u);
    EXPECT_EQ(s.estimated_total, 1500u);

    // A tiny percentage saturates the estimate instead of wrapping.
    ProgressTracker tiny{.overall_percent = 1e-300, .bytes_done = 1u << 30, .bytes_reported = 0, .peak_percent = 0};
    EXPECT_EQ(tiny.snapshot(0, {}, std::nullopt).estimated_total, std::numeric_limits<std::uint64_t>::max());
}

TEST(ProgressTracker, ThrottlesReportsTo256KiB) {
    ProgressTracker t;
    // 256 KiB are 262144 bytes, so this is one byte short.
    EXPECT_FALSE(t.take_report_due(262143));
    EXPECT_TRUE(t.take_report_due(262144));
    EXPECT_EQ(t.bytes_reported, 262144u);
    // Only 100 bytes have come since the last report.
    EXPECT_FALSE(t.take_report_due(262144 + 100));

    t.finish_batch(300000, 12.5);
    EXPECT_EQ(t.bytes_done, 300000u);
    EXPECT_EQ(t.bytes_reported, 300000u);
    EXPECT_EQ(t.overall_percent, 12.5);
    t.finish_batch(0, 5.0);  // a lower percentage is not confirmed
    EXPECT_EQ(t.overall_percent, 12.5);
}

}  // namespace
