/*
 * Checks the step from messages to figures without opening a database: tally() over messages made
 * by hand, to_json() over the resulting row, and the count file that save_counts() writes and
 * load_counts() reads. JSON is compared as whole text, which fixes key order and nulls along with
 * the numbers. Absent and zero are kept apart throughout.
 */
#include "available/counts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace available = tk_core::available;
namespace json = tk_core::json;
namespace model = tk_core::model;
using tk_core::time::UtcTime;

model::Message message(std::string service, UtcTime date) {
    model::Message m;
    m.service = std::move(service);
    m.date = date;
    return m;
}

model::Attachment attachment(model::AttachmentState state, std::uint64_t size) {
    model::Attachment a;
    a.state = state;
    a.size = size;
    return a;
}

TEST(Tally, CountsServicesDatesReactionsAndAttachments) {
    UtcTime jan = *UtcTime::from_civil(2024, 1, 8, 18, 2);
    UtcTime may = *UtcTime::from_civil(2024, 5, 22, 9, 40);
    // The list is not sorted by date: the latest message comes first and the earliest second. The
    // date range has to be found by comparing, not taken from the ends.
    std::vector<model::Message> msgs = {
        message("SMS", may),
        message("iMessage", jan),
        message("iMessage", UtcTime::apple_epoch()),          // missing date: counted, not dated
        message("iMessage", *UtcTime::apple_epoch().plus(0, 5)),  // same second, still missing
        message("RCS", *UtcTime::from_civil(2024, 2, 1)),
    };
    msgs[1].reactions.edit().resize(2);
    // Together with the one on msgs[4] this makes four attachments. One is missing, and left_out
    // does not count as missing. Only present ones add to the bytes: 48210 + 0, without the 100
    // and the 7.
    msgs[0].attachments = {attachment(model::AttachmentState::present, 48210),
                           attachment(model::AttachmentState::missing, 100),
                           attachment(model::AttachmentState::left_out, 7)};
    msgs[4].attachments = {attachment(model::AttachmentState::present, 0)};

    auto row = available::tally("messages", msgs);
    EXPECT_EQ(row.key, "messages");
    EXPECT_EQ(row.count, 5u);
    // Most frequent first; equal counts in byte order.
    EXPECT_EQ(row.parts, (std::vector<std::pair<std::string, std::uint64_t>>{{"iMessage", 3}, {"RCS", 1}, {"SMS", 1}}));
    // The two messages at the Apple epoch lie in 2001, before jan, so treating them as dated would
    // move this value.
    EXPECT_EQ(row.first, jan);
    EXPECT_EQ(row.last, may);
    EXPECT_EQ(row.reactions, 2u);
    EXPECT_EQ(row.attachments, 4u);
    EXPECT_EQ(row.attachments_missing, 1u);
    EXPECT_EQ(row.attachment_bytes, 48210u);
    // These describe the source and not its messages, so tally() leaves them unset.
    EXPECT_FALSE(row.bytes || row.partial || row.error);
}

TEST(Tally, UndatedOrNoMessagesGiveNoDates) {
    std::vector<model::Message> undated = {message("SMS", UtcTime::apple_epoch())};
    auto row = available::tally("calls", undated);
    EXPECT_EQ(row.count, 1u);
    EXPECT_FALSE(row.first || row.last);
    // An empty list still gives a complete row, with zeros, an empty parts array and null dates.
    EXPECT_EQ(json::dump(available::to_json(available::tally("calls", {}))),
              R"({"key":"calls","count":0,"parts":[],"first":null,"last":null,"reactions":0,"attachments":0,)"
              R"("attachments_missing":0,"attachment_bytes":0,"bytes":null,"partial":false,"error":null})");
}

TEST(TypeCountJson, WritesEveryKeyInOrder) {
    available::TypeCount row = available::row("whatsapp");
    row.count = 6;
    row.parts = {{"WhatsApp", 6}};
    row.first = *UtcTime::from_civil(2024, 6, 1, 9);
    // Half a second is written as .500, whereas the whole second in first gets no fraction.
    row.last = *UtcTime::from_unix(1717425600, 500'000'000);
    row.bytes = 123;
    row.partial = true;
    row.error = "File error: x";
    EXPECT_EQ(json::dump(available::to_json(row)),
              R"({"key":"whatsapp","count":6,"parts":[["WhatsApp",6]],"first":"2024-06-01T09:00:00Z",)"
              R"("last":"2024-06-03T14:40:00.500Z","reactions":0,"attachments":0,"attachments_missing":0,)"
              R"("attachment_bytes":0,"bytes":123,"partial":true,"error":"File error: x"})");
}

TEST(PullCountsFile, WritesCompactlyAndReadsBackLeniently) {
    tk_test::TempDir dir;
    available::PullCounts c{.messages = 26, .attachments = std::nullopt, .calls = 4, .contacts = 0, .whatsapp = {}};
    available::save_counts(dir.path(), c);
    EXPECT_EQ(tk_test::read_text(dir / "pull-counts.json"),
              R"({"messages":26,"attachments":null,"calls":4,"contacts":0,"whatsapp":null})");
    EXPECT_EQ(available::load_counts(dir.path()), c);

    // Missing keys load as absent values and an unknown key is ignored, so a file with other keys
    // stays readable.
    dir.write("pull-counts.json", R"({"calls": 3, "later": [1, 2]})");
    EXPECT_EQ(available::load_counts(dir.path()), (available::PullCounts{{}, {}, 3, {}, {}}));

    // Leniency ends at broken content. Cut-off text, a root that is not an object, a negative
    // number, a number in quotes and a repeated key each reject the whole file, not just one
    // field.
    for (std::string_view damaged : {"", "{", "[1]", R"({"calls": -1})", R"({"calls": "3"})", R"({"calls":1,"calls":2})"}) {
        dir.write("pull-counts.json", damaged);
        EXPECT_FALSE(available::load_counts(dir.path()).has_value()) << damaged;
    }
    // A missing file gives the same answer as a damaged one, so a caller can treat both as a
    // reason to count anew.
    EXPECT_FALSE(available::load_counts(dir / "missing").has_value());
}

}  // namespace
