#include "exporting/preview.hpp"

#include <gtest/gtest.h>

#include "export_fixture.hpp"
#include "platform/host.hpp"
#include "temp_dir.hpp"

namespace tk_core::exporting {
namespace {

using tk_test::utc;

std::vector<model::Message> many(std::size_t n, std::size_t images) {
    std::vector<model::Message> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto m = tk_test::message("g" + std::to_string(i), 1, utc(2024, 1, 1, 0, 0, 0).plus(static_cast<std::int64_t>(i)).value());
        if (i < images) m.attachments = {tk_test::attachment("p.jpg", std::nullopt, model::AttachmentState::present, "image/jpeg")};
        out.push_back(std::move(m));
    }
    return out;
}

TEST(Preview, Estimates) {
    struct Case {
        std::size_t n;
        bool images;
        std::vector<std::string> formats;
        std::uint64_t pages, seconds;
        bool truncated;
    };
    const Case cases[] = {
        {0, true, {"pdf"}, 2, 2, false},        {1000, true, {"pdf", "csv"}, 95, 8, true},
        {1000, true, {"csv"}, 85, 8, true},     {1000, false, {"pdf"}, 85, 6, true},
        {600, true, {}, 52, 6, false},          {601, true, {}, 52, 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        ExportOptions o;
        o.include_images = c.images;
        o.formats = c.formats;
        auto msgs = many(c.n, 30);
        // Not counted: an image not in this copy, and a MIME type in other letter case.
        if (c.n > 40) {
            msgs[35].attachments = {tk_test::attachment("x", std::nullopt, model::AttachmentState::missing, "image/png")};
            msgs[36].attachments = {tk_test::attachment("y", std::nullopt, model::AttachmentState::present, "Image/png")};
        }
        const auto p = preview(std::move(msgs), tk_test::all_of({1}), o, platform::Zone::utc());
        EXPECT_EQ(p.est_pages, c.pages);
        EXPECT_EQ(p.est_seconds, c.seconds);
        EXPECT_EQ(p.truncated, c.truncated);
        EXPECT_EQ(p.messages.size(), std::min<std::size_t>(c.n, 600));
        EXPECT_EQ(p.first.has_value(), c.n > 0);
    }
}

TEST(Preview, MessagesAsTheExportShowsThem) {
    auto msgs = many(700, 0);
    msgs[0].service = "SMS";
    msgs[0].is_from_me = true;
    msgs[0].reply_to = "g650";
    msgs[0].text = std::string(5000, 'x').replace(1199, 1, "é");
    msgs[0].reactions.edit() = {tk_test::reaction("Loved", "+2"), tk_test::reaction("x", "", "", true)};
    msgs[0].history.edit().deleted_at = utc(2024, 1, 2, 3, 4, 5);
    msgs[1].sender_handle = "+1";
    msgs[1].reply_to = "nowhere";
    msgs[1].date = utc(2024, 7, 1, 12);
    ExportOptions o;
    o.my_name = "Sam";
    o.labels = {{"+1", ""}, {"+2", "Bo"}};
    o.show_seconds = false;
    auto f = tk_test::all_of({1});
    const auto zone = platform::Zone::named("Europe/Berlin").value();
    const auto p = preview(std::move(msgs), f, o, zone);
    EXPECT_EQ(p.by_service, (std::map<std::string, std::uint64_t>{{"SMS", 1}, {"iMessage", 699}}));
    const auto& a = p.messages[0];
    EXPECT_EQ(a.sender, "Sam");
    EXPECT_FALSE(a.handle);
    EXPECT_EQ(a.reply_to, 651u);
    EXPECT_EQ(a.text, std::string(1199, 'x') + "é");
    EXPECT_EQ(a.reactions, (std::vector<std::string>{"Loved by Bo", "Reacted  by Sam"}));
    EXPECT_EQ(a.notes, (std::vector<std::string>{"In Recently Deleted: deleted Tue Jan 2, 2024 04:04"}));
    EXPECT_TRUE(a.deleted);
    EXPECT_EQ(a.full, "2024-01-01 01:00 +01:00");
    EXPECT_EQ(p.messages[1].full, "2024-07-01 14:00 +02:00");
    EXPECT_EQ(p.messages[1].day, "Mon Jul 1, 2024");
    EXPECT_EQ(p.messages[1].sender, "Anna");
    EXPECT_FALSE(p.messages[1].reply_to);
    const auto j = to_json(p);
    EXPECT_EQ(j["first"], "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(json::dump(j["messages"][1]).substr(0, 60), R"({"call":false,"number":2,"time":"14:00","full":"2024-07-01 1)");
    EXPECT_EQ(j.begin().key(), "stats");
}

TEST(HostDescription, ReadFromItsFiles) {
    tk_test::TempDir dir;
    dir.write("model", "  ThinkPad X1\n");
    dir.write("os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    dir.write("os-bare", "NAME='Other'\nVERSION_ID=3\n");
    dir.write("empty", "\n");
    EXPECT_EQ(platform::describe_host({dir / "model", dir / "os-release", "box"}),
              (platform::HostDescription{"ThinkPad X1", "box", "Debian GNU/Linux 12 (bookworm)"}));
    EXPECT_EQ(platform::describe_host({dir / "empty", dir / "os-bare", " "}),
              (platform::HostDescription{std::nullopt, std::nullopt, "Other 3"}));
    EXPECT_EQ(platform::describe_host({dir / "none", dir / "none", std::nullopt}).os, std::nullopt);
}

}  // namespace
}  // namespace tk_core::exporting
