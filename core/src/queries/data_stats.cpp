/*
 * Counts what a set of loaded chats and messages holds: entries per app, sent and received, first
 * and last date, conversations, busiest year and busiest conversation. The chats are first grouped
 * by chat key, and one pass over the messages then fills counters per app, local year and
 * conversation. The lists and maxima are drawn from those counters afterwards, so the pass has to
 * finish first. The activity charts are computed separately from the same messages and zone, and
 * the JSON functions turn the finished result into an object.
 */
#include "queries/data_stats.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <unordered_map>

#include "foundation/changelog.hpp"
#include "foundation/model.hpp"

namespace tk_core::api {

namespace {

bool undated(const time::UtcTime& t) { return t.unix_seconds() == time::apple_epoch_unix; }

constexpr std::int64_t day_seconds = 86'400;

// Division rounding down instead of toward zero, so instants before 1970 fall on the right day: -1
// / 86400 gives -1, not 0, while -86400 gives exactly -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The order of `by_app`: Messages, WhatsApp, then Calls (and any other app), Voicemail last.
constexpr std::array<std::string_view, 4> app_order = {"Messages", "WhatsApp", "Calls", "Voicemail"};

// The index into app_order, so the two must change together. An app not named here gets 2 and is
// reported under "Calls".
std::size_t app_rank(std::string_view app) {
    if (app == "Messages") return 0;
    if (app == "WhatsApp") return 1;
    if (app == "Voicemail") return 3;
    return 2;
}

// The chats grouped into conversations by chat key.
struct Conversations {
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::string> keys;
    std::vector<std::string> titles;  // the last chat of a key decides
    std::vector<bool> group;
    // Chat id to position in keys and titles; several chats may share one position.
    std::unordered_map<std::int64_t, std::size_t> of_chat;

    explicit Conversations(std::span<const model::ChatSummary> chats) {
        for (const auto& c : chats) {
            auto key = changelog::chat_key(c);
            // The position is the size before the push below, which keeps index, keys and titles
            // in step.
            const auto [it, fresh] = index.try_emplace(key, keys.size());
            if (fresh) {
                keys.push_back(std::move(key));
                titles.emplace_back();
                group.push_back(c.is_group);
            }
            titles[it->second] = model::label_of(c);
            of_chat.insert_or_assign(c.id, it->second);
        }
    }
};

// Over all keys, the most chats any one source holds under the key; only group chats when asked
// (a conversation between two others is none).
std::uint64_t count_once(std::span<const model::ChatSummary> chats, const Conversations& conv, bool groups_only) {
    // Chats per conversation and source. A key with two chats in one source and one in another
    // counts 2, not 3, as the same conversation may appear in several sources.
    std::map<std::pair<std::size_t, std::uint64_t>, std::uint64_t> per_source;
    for (const auto& c : chats)
        if (!groups_only || model::kind_of(c) == model::ChatKind::group) ++per_source[{conv.index.at(changelog::chat_key(c)), c.source}];
    std::vector<std::uint64_t> most(conv.keys.size(), 0);
    for (const auto& [key_source, n] : per_source) most[key_source.first] = std::max(most[key_source.first], n);
    std::uint64_t sum = 0;
    for (const auto n : most) sum += n;
    return sum;
}

}  // namespace

DataStats data_stats(std::span<const model::ChatSummary> chats, const std::vector<model::Message>& messages,
                     std::uint64_t combined) {
    return data_stats(chats, messages, combined, platform::Zone::local());
}

DataStats data_stats(std::span<const model::ChatSummary> chats, const std::vector<model::Message>& messages,
                     std::uint64_t combined, const platform::Zone& zone) {
    DataStats s;
    const auto kept = filter::select(messages, filter::keep_all());
    s.counts = kept.stats;
    s.entries = kept.kept.size();
    s.combined = combined;

    const Conversations conv(chats);
    std::vector<std::uint64_t> per_key(conv.keys.size(), 0);
    std::array<std::uint64_t, 4> per_app{};
    std::map<std::int64_t, std::uint64_t> per_year;
    platform::Zone::Period period{0, 1, 0};
    // Messages come mostly in date order: the year of the last local day is kept at hand.
    std::int64_t last_day = std::numeric_limits<std::int64_t>::min();
    // Stays valid while years are added, since a std::map never moves its elements. The first
    // dated message always sets it, because no day number equals the starting last_day.
    std::uint64_t* year_count = nullptr;
    for (const std::size_t k : kept.kept) {
        const auto& m = messages[k];
        ++per_app[app_rank(model::app_of(m.service))];
        if (!undated(m.date)) {
            // The zone is asked again only when a date leaves the period at hand.
            if (!period.holds(m.date.unix_seconds())) period = zone.period_at(m.date);
            // A date that cannot be shifted is counted by its UTC day.
            const auto local = m.date.plus(period.offset).value_or(m.date);
            if (const auto day = floor_div(local.unix_seconds(), day_seconds); day != last_day) {
                year_count = &per_year[local.civil().year];
                last_day = day;
            }
            ++*year_count;
            if (!s.first || m.date < *s.first) s.first = m.date;
            if (!s.last || m.date > *s.last) s.last = m.date;
        }
        // A message whose chat is not in the list still counts for its app and year, but for no
        // conversation.
        if (const auto c = conv.of_chat.find(m.chat_id); c != conv.of_chat.end()) ++per_key[c->second];
        if (m.kind == model::MessageKind::message) ++(m.is_from_me ? s.sent : s.received);
    }

    for (std::size_t a = 0; a < per_app.size(); ++a)
        if (per_app[a] > 0) s.by_app.push_back({std::string(app_order[a]), per_app[a]});
    s.conversations = count_once(chats, conv, false);
    s.groups = count_once(chats, conv, true);

    // Years come in ascending order, so >= lets the latest of equal years win: 40 in 2019 and 40
    // in 2021 gives 2021.
    for (const auto& [year, n] : per_year)
        if (!s.busiest_year || n >= s.busiest_year->count) s.busiest_year = Busiest{std::to_string(year), n};

    // Equal counts go to the smaller key, so the result does not depend on the order of the chats.
    // Without any matched message there is none.
    std::optional<std::size_t> busiest;
    for (std::size_t k = 0; k < per_key.size(); ++k) {
        if (per_key[k] == 0) continue;
        if (!busiest || per_key[k] > per_key[*busiest] || (per_key[k] == per_key[*busiest] && conv.keys[k] < conv.keys[*busiest]))
            busiest = k;
    }
    if (busiest) s.busiest_conversation = Busiest{conv.titles[*busiest], per_key[*busiest]};

    // The keep-all filter drops nothing, so the activity counts every message.
    s.activity = activity(messages, chats, zone);
    return s;
}

json::Value to_json(const AppCount& c) {
    json::Value v = json::Value::object();
    v["app"] = c.app;
    v["count"] = c.count;
    return v;
}

json::Value to_json(const DataStats& s) {
    const auto busiest = [](const std::optional<Busiest>& b) { return b ? to_json(*b) : json::Value(nullptr); };
    json::Value v = json::Value::object();
    v["entries"] = s.entries;
    v["combined"] = s.combined;
    v["by_app"] = json::list_value(s.by_app, [](const AppCount& c) { return to_json(c); });
    v["first"] = json::time_or_null(s.first);
    v["last"] = json::time_or_null(s.last);
    v["conversations"] = s.conversations;
    v["groups"] = s.groups;
    v["sent"] = s.sent;
    v["received"] = s.received;
    v["counts"] = filter::to_json(s.counts);
    v["busiest_year"] = busiest(s.busiest_year);
    v["busiest_conversation"] = busiest(s.busiest_conversation);
    v["activity"] = to_json(s.activity);
    return v;
}

}  // namespace tk_core::api
