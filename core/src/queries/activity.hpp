#pragma once
// When and how a set of conversations was used, for the activity charts of the "Data" and "Read"
// flows: messages per month and app, per hour and weekday, the most used words and emoji, the
// busiest day and the longest run of active days, sent and received per year, and who starts
// conversations. Days and hours are local to the computer's zone or to a named IANA zone, with the
// offset in force at each instant. Undated messages (2001-01-01 00:00:00 UTC) count nowhere.
// Pure computations over loaded messages; nothing is stored.
//
//   auto act = api::activity_in(history.messages, chats, "Europe/Paris");
//   if (!act) return act.error().message();   // "Unknown time zone: Europe/Pariss"
//   json::dump(api::to_json(*act));
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/echo.hpp"
#include "common/json.hpp"
#include "foundation/model.hpp"
#include "platform/zone.hpp"

namespace tk_core::api {

struct MonthCount {
    std::string month;                             // "2024-03"
    std::map<std::string, std::uint64_t> by_app;   // "Calls", "Messages", "Voicemail", "WhatsApp"
    friend bool operator==(const MonthCount&, const MonthCount&) = default;
};

struct WordCount {
    std::string word;
    std::uint64_t count = 0;
    friend bool operator==(const WordCount&, const WordCount&) = default;
};

// The largest of some counts: a day ("%Y-%m-%d"), a year or a conversation's title.
struct Busiest {
    std::string label;
    std::uint64_t count = 0;
    friend bool operator==(const Busiest&, const Busiest&) = default;
};

struct YearShare {
    std::int64_t year = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    friend bool operator==(const YearShare&, const YearShare&) = default;
};

struct Starts {
    std::uint64_t you = 0;
    std::uint64_t them = 0;
    friend bool operator==(const Starts&, const Starts&) = default;
};

struct EmojiCount {
    std::string emoji;  // completed for display (U+FE0F added where the emoji needs it)
    std::uint64_t yours = 0;
    std::uint64_t theirs = 0;
    friend bool operator==(const EmojiCount&, const EmojiCount&) = default;
};

struct Activity {
    std::vector<MonthCount> months;           // oldest first; every kind counts
    std::array<std::uint64_t, 24> hours{};    // messages only (no events, no calls)
    std::array<std::uint64_t, 7> weekdays{};  // Monday first; messages only
    std::vector<WordCount> words;             // the 20 most used, stop words left out
    std::optional<Busiest> busiest_day;       // the latest of equal days; none without dates
    std::uint64_t longest_streak = 0;         // consecutive days with anything
    std::vector<YearShare> years;             // oldest first; messages only
    Starts starts;                            // a new start after 6 hours of quiet in a conversation
    std::vector<EmojiCount> emoji;            // the 10 most used, in texts and reactions
    friend bool operator==(const Activity&, const Activity&) = default;
};

// The refusal of a zone name the time-zone database does not know.
struct ZoneError {
    std::string zone;  // as passed
    std::string message() const { return "Unknown time zone: " + echo::value(zone); }
};

// The counts of the messages in the computer's own zone. Never fails.
Activity activity(std::span<const model::Message> messages, std::span<const model::ChatSummary> chats);
// The same with days and hours taken in the given zone.
Activity activity(std::span<const model::Message> messages, std::span<const model::ChatSummary> chats,
                  const platform::Zone& zone);

// All the messages (the keep-all filter drops none), counted in the named zone (spelled as the
// database spells it), or in the computer's own zone without a name.
[[nodiscard]] std::expected<Activity, ZoneError> activity_in(const std::vector<model::Message>& messages,
                                                            std::span<const model::ChatSummary> chats,
                                                            const std::optional<std::string>& zone);

// Looked up by views of the text, so that counting a word already seen makes no copy.
struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using WordCounts = std::unordered_map<std::string, std::uint64_t, WordHash, std::equal_to<>>;
// Adds the words of one text: lower-cased, split at white space and at anything but letters,
// digits and apostrophes; links, addresses, pieces under 3 characters, pieces with digits and the
// stop words are left out.
void count_words(std::string_view text, WordCounts& counts);

// The emoji a reaction counts under: its own emoji without variation selectors, else the symbol
// of its kind ("Loved" "❤", "Liked", "Disliked", "Laughed" "Ha ha", "Emphasized", "Questioned");
// none for any other kind.
std::optional<std::string> reaction_symbol(const model::Reaction& r);

// Whether one extended grapheme cluster is an emoji.
bool is_emoji(std::string_view cluster);

json::Value to_json(const Busiest& b);
json::Value to_json(const Activity& a);

}  // namespace tk_core::api
