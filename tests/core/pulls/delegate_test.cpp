/*
 * Drives the delegate that receives a phone's backup, from files being written to the progress
 * reports that come out. The tests play the phone's part: they create files through the delegate,
 * report them as received and pass on byte counts, on a clock they move by hand. From the names
 * and first bytes of received files the delegate learns which databases have arrived and whether
 * the backup is encrypted. That state then decides whether create_file_write still accepts files,
 * since refusing one is how a pull is stopped early.
 */
#include "pulls/delegate.hpp"

#include <gtest/gtest.h>

#include "foundation/backup_files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace names = tk_core::library::backup_names;
using namespace std::chrono_literals;
using tk_core::backup::Delegate;
using tk_core::backup::Progress;
namespace phase = tk_core::backup::phase;
using Snapshot = phonelink::services::mobilebackup2::ProgressSnapshot;

const std::string udid = "00008030-001A2B3C4D5E6F70";
// The length is given because the header's 16th byte is a NUL, which a plain C string would lose.
const std::string sqlite_header("SQLite format 3\0", 16);

// Gives a file's place in a backup: the device's folder, then a folder named by the first two
// characters, so a name starting with 3d lies under <udid>/3d/.
std::string at(std::string_view name) {
    return udid + "/" + std::string(name.substr(0, 2)) + "/" + std::string(name);
}

// A pull's delegate on a clock the test moves.
struct Pull {
    // Members are built in the order they are declared, so what the delegate is given comes before
    // it. The callbacks hold this, so a Pull has to stay where it was made.
    tk_test::TempDir dir;
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::time_point now{};
    std::vector<Progress> reports;
    Delegate delegate;

    // Of the two clocks only the steady one is under the test's control; the UTC clock runs for
    // real.
    explicit Pull(bool full = true, bool whatsapp_wanted = false)
        : delegate(dir.path(), cancel, [this](Progress p) { reports.push_back(std::move(p)); }, full,
                   whatsapp_wanted, {[this] { return now; }, [] { return tk_core::time::UtcTime::now(); }}) {}

    // The file is written as the phone sends it, then reported.
    void receive(const std::string& path, const std::string& content) {
        // A failed ASSERT here leaves receive() but not the test that called it.
        ASSERT_TRUE(delegate.create_dir_all((dir / path).parent_path()));
        auto writer = delegate.create_file_write(dir / path);
        ASSERT_TRUE(writer) << path;
        ASSERT_TRUE((*writer)->write_all(content));
        // The delegate creates files by full path but is told of them by the path below its root.
        // The writer is still open at this point, so the header must already be readable from the
        // file.
        delegate.on_file_received(path);
    }
    // The byte count is a running total, not the amount since the last call.
    void progress(std::uint64_t done, std::uint64_t estimate) {
        Snapshot s;
        s.total_bytes = done;
        s.estimated_total = estimate;
        delegate.on_progress(s);
    }
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& r : reports) out.push_back(r.phase);
        return out;
    }
};

TEST(PullDelegate, ReportsArePacedExceptMilestones) {
    Pull p;
    p.now += 500ms;
    p.progress(1, 0);  // 500 ms after the start: goes out
    p.now += 300ms;
    p.progress(2, 0);  // 300 ms later: dropped
    p.now += 10ms;
    p.delegate.emit(phase::messages, true);  // forced, 310 ms after the last report
    p.now += 499ms;
    p.progress(3, 0);  // 499 ms after the milestone: dropped
    p.now += 1ms;
    p.progress(4, 0);  // 500 ms: goes out
    // On a clock counted from the start, reports go out at 500, 810 and 1310 ms. The forced one at
    // 810 restarts the wait, so 1309 is still too early, and a gap of exactly 500 ms is enough.
    EXPECT_EQ(p.phases(), (std::vector<std::string>{std::string(phase::copying), std::string(phase::messages),
                                                    std::string(phase::copying)}));
    // A later report carries the newest total, so a dropped report loses no bytes from the count.
    EXPECT_EQ(p.reports.back().bytes_done, 4u);
}

TEST(PullDelegate, ElapsedRateAndEstimate) {
    struct Case {
        const char* name;
        bool full;
        std::chrono::steady_clock::duration after;
        std::uint64_t done;
        std::uint64_t total;
        std::uint64_t elapsed_s;
        double rate_mb_s;
        std::uint64_t total_shown;
        std::optional<std::uint64_t> eta_s;
    };
    // The rate is bytes over elapsed milliseconds, counted as at least 1: 1000 bytes at 0 ms give
    // 1.0 MB/s instead of a division by zero. Whole seconds are cut, not rounded, so 999 ms shows
    // as 0. With 40 MB left at 6 MB/s the estimate is 6.67 s, shown as 6. No time left is given at
    // 40 of 100 MB or once all has arrived, and a messages-only pull shows no total either.
    const Case cases[] = {
        {"nothing yet", true, 0ms, 0, 0, 0, 0.0, 0, std::nullopt},
        {"within the first millisecond", true, 0ms, 1000, 0, 0, 1.0, 0, std::nullopt},
        {"within the first second", true, 999ms, 999'000, 0, 0, 1.0, 0, std::nullopt},
        {"40 MB of a known total", true, 10s, 40'000'000, 100'000'000, 10, 4.0, 100'000'000, std::nullopt},
        {"60 MB of a known total", true, 10s, 60'000'000, 100'000'000, 10, 6.0, 100'000'000, 6},
        {"all of it", true, 10s, 100'000'000, 100'000'000, 10, 10.0, 100'000'000, std::nullopt},
        {"messages only", false, 10s, 60'000'000, 100'000'000, 10, 6.0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pull p(c.full);
        // This falls inside the first 500 ms and sends no report, so the forced one below is the
        // single report.
        p.progress(c.done, c.total);
        p.now += c.after;
        p.delegate.emit("x", true);
        ASSERT_EQ(p.reports.size(), 1u);
        const Progress& r = p.reports.back();
        EXPECT_EQ(r.elapsed_s, c.elapsed_s);
        EXPECT_DOUBLE_EQ(r.rate_mb_s, c.rate_mb_s);
        EXPECT_EQ(r.bytes_total_est, c.total_shown);
        EXPECT_EQ(r.eta_s, c.eta_s);
    }
}

TEST(PullDelegate, AZeroEstimateKeepsTheLastOne) {
    Pull p;
    p.progress(10, 1000);
    p.progress(20, 0);
    p.now += 1s;
    p.delegate.emit("x", true);
    EXPECT_EQ(p.reports.back().bytes_total_est, 1000u);
    EXPECT_EQ(p.reports.back().bytes_done, 20u);
}

TEST(PullDelegate, RecognisesTheDatabasesByName) {
    struct Case {
        const char* name;
        std::string path;
        std::string content;
        bool messages;
        bool encrypted;
        std::vector<std::string> phases;
    };
    const std::string sms(names::sms_db);
    // The last part of the path decides, by its first 40 characters: 39 are too few, a longer name
    // still counts, and a backslash separates parts as a slash does. A messages file without the
    // full 16-byte SQLite header counts as encrypted, and its phase then replaces the messages
    // phase, though the database still counts as received.
    const Case cases[] = {
        {"plain messages database",
         at(sms),
         sqlite_header + "rest",
         true,
         false,
         {std::string(phase::messages)}},
        {"10 bytes cannot hold the header",
         at(sms),
         "SQLite for",
         true,
         true,
         {std::string(phase::encrypted)}},
        {"encrypted pages", at(sms), std::string(64, '\x8e'), true, true, {std::string(phase::encrypted)}},
        {"under Snapshot",
         udid + "/Snapshot/3d/" + sms,
         sqlite_header,
         true,
         false,
         {std::string(phase::messages)}},
        {"a longer name", at(sms + "-extra"), sqlite_header, true, false, {std::string(phase::messages)}},
        {"39 characters", at(sms.substr(0, 39)), sqlite_header, false, false, {}},
        {"backslashes", udid + "\\3d\\" + sms, sqlite_header, true, false, {std::string(phase::messages)}},
        {"WhatsApp", at(names::whatsapp_chat_storage), "x", false, false, {std::string(phase::whatsapp)}},
        {"address book", at(names::address_book), "x", false, false, {std::string(phase::contacts)}},
        {"calls play no part", at(names::call_history), "x", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pull p;
        p.receive(c.path, c.content);
        EXPECT_EQ(p.delegate.messages_received(), c.messages);
        EXPECT_EQ(p.delegate.encrypted(), c.encrypted);
        EXPECT_EQ(p.phases(), c.phases);
        EXPECT_EQ(p.delegate.contacts_received(), c.path.ends_with(names::address_book));
        EXPECT_EQ(p.delegate.whatsapp_received(), c.path.ends_with(names::whatsapp_chat_storage));
    }
}

TEST(PullDelegate, TheMessagesDatabaseIsReadInsideTheRootOnly) {
    Pull p;
    // Reported but not at the path: not encrypted.
    p.delegate.on_file_received(at(names::sms_db));
    EXPECT_TRUE(p.delegate.messages_received());
    EXPECT_FALSE(p.delegate.encrypted());
    EXPECT_EQ(p.phases(), std::vector<std::string>{std::string(phase::messages)});

    // ".." is dropped, never applied: "x/../../<name>" is read at <root>/x/<name>.
    Pull q;
    // The two files differ so that the answer shows which was read: the one under x/ looks
    // encrypted, the one at the root plain.
    q.dir.write("x/" + std::string(names::sms_db), std::string(32, '\x8e'));
    q.dir.write(std::string(names::sms_db), sqlite_header);
    q.delegate.on_file_received("x/../../" + std::string(names::sms_db));
    EXPECT_TRUE(q.delegate.encrypted());

    // A link at the path is not followed, even to a plain database.
    Pull r;
    r.dir.write("real.db", sqlite_header);
    fs::create_directories(r.dir / udid / "3d");
    // Unlike a missing file, a link that is refused counts as encrypted; following it would have
    // found a plain header.
    fs::create_symlink(r.dir / "real.db", r.dir / at(names::sms_db));
    r.delegate.on_file_received(at(names::sms_db));
    EXPECT_TRUE(r.delegate.encrypted());
}

TEST(PullDelegate, MessagesOnlyStopsOnceEverythingWaitedForHasArrived) {
    struct Case {
        const char* name;
        bool full;
        bool whatsapp_wanted;
        std::vector<std::string_view> arrived;
        bool encrypted_messages;
        bool writes;
    };
    // Writing stops when a pull is not full, is not encrypted, and has both messages and contacts,
    // plus WhatsApp if that was wanted. The order of arrival plays no part.
    const Case cases[] = {
        {"nothing yet", false, false, {}, false, true},
        {"messages alone", false, false, {names::sms_db}, false, true},
        {"messages and contacts", false, false, {names::sms_db, names::address_book}, false, false},
        {"WhatsApp still awaited", false, true, {names::sms_db, names::address_book}, false, true},
        {"WhatsApp arrived too",
         false,
         true,
         {names::sms_db, names::address_book, names::whatsapp_chat_storage},
         false,
         false},
        {"calls are not awaited",
         false,
         false,
         {names::call_history, names::sms_db, names::address_book},
         false,
         false},
        {"a full pull never stops", true, false, {names::sms_db, names::address_book}, false, true},
        {"an encrypted backup never stops", false, false, {names::sms_db, names::address_book}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pull p(c.full, c.whatsapp_wanted);
        for (std::string_view name : c.arrived) {
            bool encrypted = c.encrypted_messages && name == names::sms_db;
            p.receive(at(name), encrypted ? std::string(32, '\x8e') : sqlite_header);
        }
        auto next = p.delegate.create_file_write(p.dir / "next");
        EXPECT_EQ(next.has_value(), c.writes);
        // The refusal comes before the file is created, so no empty file is left behind.
        EXPECT_EQ(fs::exists(p.dir / "next"), c.writes);
        if (c.writes) {
            EXPECT_FALSE(p.delegate.stop_reason());
        } else {
            EXPECT_EQ(next.error().message(), "unexpected response from device: stopped by host");
            EXPECT_EQ(p.delegate.stop_reason(), "messages-only");
        }
    }
}

TEST(PullDelegate, CancelIsCheckedFirstAndTheFirstReasonIsKept) {
    Pull p(false, false);
    p.receive(at(names::sms_db), sqlite_header);
    p.receive(at(names::address_book), "x");
    // Both reasons to stop hold now, and the user's cancel wins.
    p.cancel = true;
    EXPECT_FALSE(p.delegate.create_file_write(p.dir / "a"));
    EXPECT_EQ(p.delegate.stop_reason(), "cancelled");

    Pull q(false, false);
    q.receive(at(names::sms_db), sqlite_header);
    q.receive(at(names::address_book), "x");
    EXPECT_FALSE(q.delegate.create_file_write(q.dir / "a"));
    // The refusal above has already fixed the reason, so a cancel after it changes nothing.
    q.cancel = true;
    EXPECT_FALSE(q.delegate.create_file_write(q.dir / "b"));
    EXPECT_EQ(q.delegate.stop_reason(), "messages-only");
    // Received files are counted; the two refused ones are not.
    EXPECT_EQ(q.delegate.files(), 2u);
}

TEST(PullDelegate, ProgressJsonKeysInOrder) {
    // The values are given by position, in the order of the JSON keys below. An unknown time left
    // is written as null, so the key is still there for a reader.
    Progress p{"Copying from iPhone", 3, 10, 0, 2, 1.5, std::nullopt, true, false};
    EXPECT_EQ(tk_core::json::dump(to_json(p)),
              R"({"phase":"Copying from iPhone","elapsed_s":3,"bytes_done":10,"bytes_total_est":0,"files":2,)"
              R"("rate_mb_s":1.5,"eta_s":null,"messages_received":true,"contacts_received":false})");
}

}  // namespace
