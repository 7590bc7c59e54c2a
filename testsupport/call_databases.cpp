/*
 * Builds call-log databases whose contents follow from the row number and the pool size, so the
 * same arguments give the same rows on every run. Each generator creates the file from its schema,
 * opens one transaction, binds rows through prepared statements and commits at the end. A SQLite
 * failure throws and leaves the inserts uncommitted.
 */
#include "call_databases.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "common/sqlite.hpp"
#include "fixture_db.hpp"

namespace tk_test {

// The generators insert mostly by position, so a column added or moved in a schema must be matched
// in their value lists.
const std::string_view whatsapp_calls_schema = R"(
create table ZWACDCALLEVENT (Z_PK integer primary key, ZCALLIDSTRING, ZDATE, ZDURATION, ZOUTCOME,
  ZGROUPJIDSTRING, ZGROUPCALLCREATORUSERJIDSTRING, Z1CALLEVENTS);
create table ZWAAGGREGATECALLEVENT (Z_PK integer primary key, ZINCOMING, ZVIDEO, ZMISSED);
create table ZWACDCALLEVENTPARTICIPANT (Z_PK integer primary key, Z1PARTICIPANTS, ZJIDSTRING);
)";

const std::string_view call_history_schema = R"(
create table ZCALLRECORD (Z_PK integer primary key, ZUNIQUE_ID, ZDATE, ZDURATION, ZCALLTYPE, ZORIGINATED,
  ZANSWERED, ZDISCONNECTED_CAUSE, ZSERVICE_PROVIDER, ZADDRESS, ZHASMESSAGE);
create table ZHANDLE (Z_PK integer primary key, ZVALUE);
create table Z_2REMOTEPARTICIPANTHANDLES (Z_2REMOTEPARTICIPANTCALLS, Z_4REMOTEPARTICIPANTHANDLES);
)";

const std::string_view voicemail_schema = R"(
create table voicemail (ROWID integer primary key, remote_uid, date, token, sender, callback_num, duration,
  expiration, trashed_date, flags);
)";

namespace {

using tk_core::sqlite::Connection;
using tk_core::sqlite::Statement;

// One transaction spans all the inserts; without it SQLite would commit each row on its own, which
// is far slower. The caller must end with commit(), or closing the connection rolls everything
// back.
Connection create(const std::filesystem::path& file, std::string_view schema) {
    make_sqlite(file, schema);
    auto db = Connection::open(file, {.mode = tk_core::sqlite::Mode::read_write});
    if (!db) throw std::runtime_error(db.error().message());
    if (!db->exec("begin")) throw std::runtime_error("cannot begin");
    return std::move(*db);
}

Statement prepare(Connection& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) throw std::runtime_error(st.error().message());
    return std::move(*st);
}

template <class... Args>
void insert(Statement& st, const Args&... args) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
    if (!st.bind_all(args...) || st.step() != tk_core::sqlite::Step::done) throw std::runtime_error("insert failed");
}

void commit(Connection& db) {
    if (!db.exec("commit")) throw std::runtime_error("cannot commit");
}

// A date spread over a few years from 2019, with a fraction.
double date_of(int i) { return 570'000'000.0 + i * 1'733.25; }

}  // namespace

void generate_whatsapp_calls(const std::filesystem::path& file, int calls, int people) {
    auto db = create(file, whatsapp_calls_schema);
    auto event = prepare(db, "insert into ZWACDCALLEVENT values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    auto aggregate = prepare(db, "insert into ZWAAGGREGATECALLEVENT values (?1, ?2, ?3, ?4)");
    auto participant = prepare(db, "insert into ZWACDCALLEVENTPARTICIPANT (Z1PARTICIPANTS, ZJIDSTRING) values (?1, ?2)");
    std::int64_t agg = 0;
    for (int i = 0; i < calls; ++i) {
        // Every fifth aggregate is shared by three events, the rest have one.
        if (agg == 0 || i % 15 >= 3 || i % 15 == 0) {
            // Calls 0 to 2 of every 15 share one aggregate and calls 3 to 14 open one each, so 15
            // calls make 13 aggregates.
            ++agg;
            insert(aggregate, agg, std::int64_t{agg % 2}, std::int64_t{agg % 7 == 0}, std::int64_t{agg % 5 == 0});
            const auto who = [&](std::int64_t k) { return fmt::format("49151{:08}@s.whatsapp.net", k % people); };
            insert(participant, agg, who(agg));
            // With 100 people, aggregate 10 gets numbers 10 and 73; the same test marks its events
            // as group calls below.
            if (agg % 10 == 0) insert(participant, agg, who(agg * 7 + 3));
        }
        const bool group = agg % 10 == 0;
        insert(event, std::int64_t{i + 1}, fmt::format("CALL{:08X}", i), date_of(i), double(i % 400),
               std::int64_t{i % 3}, group ? std::optional<std::string>(fmt::format("{}@g.us", agg)) : std::nullopt,
               std::optional<std::string>(std::nullopt), agg);
    }
    commit(db);
}

void generate_call_history(const std::filesystem::path& file, int calls, int people) {
    auto db = create(file, call_history_schema);
    auto record = prepare(db, "insert into ZCALLRECORD values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    auto handle = prepare(db, "insert into ZHANDLE values (?1, ?2)");
    auto link = prepare(db, "insert into Z_2REMOTEPARTICIPANTHANDLES values (?1, ?2)");
    // Providers and types are picked by the same index, i % 4, so both lists must keep one length
    // and order.
    static const char* const providers[] = {"com.apple.Telephony", "com.apple.FaceTime", "", "net.whatsapp.WhatsApp"};
    static const std::int64_t types[] = {1, 8, 16, 1};
    std::int64_t handles = 0;
    for (int i = 0; i < calls; ++i) {
        // The stride scatters neighbouring calls over the pool: with 1000 people, calls 1 and 2 go
        // to 919 and 838. The pool must not be empty.
        const int who = (i * 7919) % people;
        // The same person written two ways: both share one contact key.
        const auto number = i % 2 ? fmt::format("+49 151 {:08}", who) : fmt::format("49151{:08}", who);
        insert(record, std::int64_t{i + 1}, fmt::format("UID-{:08}", i), date_of(i), double(i % 900),
               types[i % 4], std::int64_t{i % 3 == 0}, std::int64_t{i % 5 != 0}, std::int64_t{i % 4},
               std::string(providers[i % 4]), number, std::int64_t{i % 50 == 0});
        // Handles are not shared between calls even when a number repeats: call 0 takes handles 1
        // and 2, call 1 takes 3.
        insert(handle, ++handles, number);
        insert(link, std::int64_t{i + 1}, handles);
        if (i % 10 == 0) {
            insert(handle, ++handles, fmt::format("person{}@example.com", (who + 1) % people));
            insert(link, std::int64_t{i + 1}, handles);
        }
    }
    commit(db);
}

}  // namespace tk_test
