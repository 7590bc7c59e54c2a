/*
 * Runs the progress callbacks built over an event sink and checks the event names and exact JSON
 * text they emit, then checks that an exception from the sink stays inside the callback.
 */
#include "events.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app_fixture.hpp"

namespace threadkeep {
namespace {

TEST(Events, PayloadsAsThePageReceivesThem) {
    testing::RecordingEvents sink;
    // The float must come out as 0.01: widened plainly to double, 0.01f would print as
    // 0.009999999776482582.
    events::export_progress(sink)("Reading messages", 0.01f);
    events::export_progress(sink)("Hashing files", 0.97f);
    events::unlock_progress(sink)("Checking the password", 1, 3);
    // The largest 64-bit unsigned value, 2^64 - 1, must keep every digit; a double would round it
    // up to 18446744073709551616.
    events::mac_pull_progress(sink)(5, 18446744073709551615ull);
    // An absent total is sent as null, so the array still has two elements.
    events::update_progress(sink)(10, std::nullopt);
    events::update_progress(sink)(10, 20);
    events::backup_progress(sink, events::phase_only_progress("Saving the pull"));
    const std::vector<std::pair<std::string, std::string>> want = {
        {"export-progress", R"(["Reading messages",0.01])"},
        {"export-progress", R"(["Hashing files",0.97])"},
        {"unlock-progress", R"(["Checking the password",1,3])"},
        {"mac-pull-progress", "[5,18446744073709551615]"},
        {"update-progress", "[10,null]"},
        {"update-progress", "[10,20]"},
        {"backup-progress",
         R"({"phase":"Saving the pull","elapsed_s":0,"bytes_done":0,"bytes_total_est":0,"files":0,"rate_mb_s":0.0,)"
         R"("eta_s":null,"messages_received":false,"contacts_received":false})"},
    };
    // Compares whole vectors, so a missing, extra or reordered event fails too.
    EXPECT_EQ(sink.all(), want);
}

TEST(Events, AFailingSinkNeverStopsTheOperation) {
    struct Broken final : EventSink {
        void emit(std::string_view, const json::Value&) override { throw std::runtime_error("window gone"); }
    } broken;
    EXPECT_NO_THROW(events::export_progress(broken)("Done", 1.0f));
    EXPECT_NO_THROW(events::unlock_progress(broken)("x", 0, 0));
}

}  // namespace
}  // namespace threadkeep
