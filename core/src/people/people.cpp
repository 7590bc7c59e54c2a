/*
 * Groups the handles of all chats into persons, counts each person's one-to-one messages and
 * calls, and suggests persons who may be the same. Handles are first collected with their keys and
 * names, then united in a union-find by equal key or by a phone key that ends another. Each
 * resulting tree becomes one person, to whom the chats are then assigned and tallied per
 * conversation and source. Persons are sorted before they get their ids, because ids are positions
 * in the final list and the suggestions rely on that. Photos are looked up separately, by the same
 * contact keys.
 */
#include "people/people.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <variant>

#include "common/text.hpp"
#include "contacts/contacts.hpp"
#include "foundation/changelog.hpp"
#include "library/labels.hpp"

namespace tk_core::people {

namespace {

// Marks a root that has no representative yet, or an index that is not the root of a person.
constexpr std::uint32_t alone = 0xffffffffu;

// Union-find over handle indexes; a union points the first root at the second.
struct Forest {
    std::vector<std::uint32_t> parent;

    explicit Forest(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }

    // The first loop finds the root, the second points every index on the way straight at it. With
    // 0 -> 1 -> 2 -> 3, root(0) returns 3 and leaves 0, 1 and 2 all pointing at 3. std::exchange
    // hands back the old parent, which is the next step of the walk.
    std::uint32_t root(std::uint32_t i) {
        std::uint32_t r = i;
        while (parent[r] != r) r = parent[r];
        while (parent[i] != r) i = std::exchange(parent[i], r);
        return r;
    }
    void unite(std::uint32_t from, std::uint32_t to) {
        const auto a = root(from), b = root(to);
        if (a != b) parent[a] = b;
    }
};

// Every distinct handle of the chats in first-met order, with the names it was given.
struct Handles {
    // These views point into the chats' participants, so the chats must outlive this object. The
    // vectors run in parallel: one handle has the same position in text, names and key, and index
    // gives that position.
    std::vector<std::string_view> text;
    std::vector<std::vector<std::string_view>> names;
    std::vector<std::string> key;
    std::unordered_map<std::string_view, std::uint32_t> index;

    explicit Handles(std::span<const model::ChatSummary> chats) {
        for (const auto& chat : chats) {
            for (const auto& p : chat.participants) {
                auto [at, fresh] = index.try_emplace(p.handle, static_cast<std::uint32_t>(text.size()));
                if (fresh) {
                    text.push_back(p.handle);
                    names.emplace_back();
                    key.push_back(contacts::key(p.handle));
                }
                // A name is added at each appearance of the handle, repeats included, because the
                // repeats are what most_frequent counts.
                if (p.name) names[at->second].push_back(*p.name);
            }
        }
    }
    std::size_t size() const { return text.size(); }
    // A handle with an empty key, or one ending in "@lid", is left out of joining and so stays a
    // person of its own. Without the empty-key test, all handles lacking a key would become one
    // person.
    bool joins(std::uint32_t i) const { return !key[i].empty() && !text[i].ends_with("@lid"); }
};

// Handles with equal keys, then a phone key and the one longer phone key that ends with it.
void join(const Handles& h, Forest& forest) {
    std::unordered_map<std::string_view, std::uint32_t> first_of_key;  // and the last one met
    std::unordered_map<std::string_view, std::uint32_t> last_of_key;
    std::vector<std::string_view> keys;
    for (std::uint32_t i = 0; i < h.size(); ++i) {
        if (!h.joins(i)) continue;
        const std::string_view k = h.key[i];
        auto [first, fresh] = first_of_key.try_emplace(k, i);
        if (fresh) {
            keys.push_back(k);
        } else {
            // Linking the previous handle of this key to the current one is enough to chain them
            // all into one tree.
            forest.unite(last_of_key.at(k), i);
        }
        last_of_key.insert_or_assign(k, i);
    }
    // Phone keys reversed and sorted: the keys that end with K are one run starting at reverse(K).
    std::vector<std::string> reversed;
    // Keys with an '@' are left out, since a shared ending says nothing about whether two such
    // addresses belong together.
    for (const auto k : keys)
        if (k.find('@') == std::string_view::npos) reversed.emplace_back(k.rbegin(), k.rend());
    std::ranges::sort(reversed);
    for (const auto& rk : reversed) {
        // Short keys are not extended, as too many unrelated numbers could end with them.
        if (rk.size() < 8) continue;
        // The search lands on rk itself, and the loop skips it by its size, since the keys are
        // distinct. Keys 12345678 and 4912345678 become 87654321 and 8765432194, so the first
        // finds one longer key and the two are united. If 4412345678 is present as well, found
        // reaches 2 and the short key joins neither, because its owner is ambiguous.
        auto at = std::ranges::lower_bound(reversed, rk);
        const std::string* longer = nullptr;
        int found = 0;
        for (; at != reversed.end() && at->starts_with(rk) && found < 2; ++at) {
            if (at->size() == rk.size()) continue;
            longer = &*at;
            ++found;
        }
        if (found != 1) continue;
        const std::string k(rk.rbegin(), rk.rend()), l(longer->rbegin(), longer->rend());
        // One handle per key is enough here, as all handles with the same key were united above.
        forest.unite(first_of_key.at(k), first_of_key.at(l));
    }
}

struct ByteLess {
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};

// The most frequent of the names, the byte-wise smallest among equals; none without names.
std::optional<std::string_view> most_frequent(const std::vector<std::string_view>& names) {
    std::vector<std::string_view> sorted = names;
    std::ranges::sort(sorted, ByteLess{});
    std::optional<std::string_view> best;
    std::size_t best_count = 0;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        // The strict comparison keeps the earlier, smaller name on a tie: Bo, Al, Bo, Al sorts to
        // two runs of 2, and Al wins.
        if (j - i > best_count) {
            best = sorted[i];
            best_count = j - i;
        }
        i = j;
    }
    return best;
}

// Pools the names of all the person's handles. A name without a leading "~" wins over any with
// one, however frequent, and only such a name sets named. With no names at all the first handle is
// used, so person.handles must be filled before this call.
void name(Person& person, const Handles& h, const std::vector<std::uint32_t>& members) {
    std::vector<std::string_view> all, plain;
    for (const auto m : members) {
        for (const auto n : h.names[m]) {
            all.push_back(n);
            if (!n.starts_with("~")) plain.push_back(n);
        }
    }
    if (const auto chosen = most_frequent(plain)) {
        person.name = std::string(*chosen);
        person.named = true;
    } else if (const auto any = most_frequent(all)) {
        person.name = std::string(*any);
    } else {
        person.name = person.handles.front();
    }
}

std::string call_label(std::string_view app) {
    if (app == "Calls") return "Phone and FaceTime calls";
    return std::string(app) + " calls";
}

// Contributions filed under (person, label, conversation key), each holding its sum per source.
class Tally {
public:
    void add(std::size_t person, const std::string& label, const std::string& conversation, std::uint64_t source,
             std::int64_t n) {
        // The zero bytes keep the parts apart: without them person 1 with label "2x" would file
        // under the same text as person 12 with label "x".
        std::string k = std::to_string(person);
        k += '\0';
        k += label;
        k += '\0';
        k += conversation;
        auto [at, fresh] = entries_.try_emplace(std::move(k));
        if (fresh) {
            at->second.person = person;
            at->second.label = label;
        }
        auto& per_source = at->second.sums;
        // Chats of one conversation within the same source add up, while each source keeps its own
        // sum for into to compare.
        auto s = std::ranges::find(per_source, source, &std::pair<std::uint64_t, std::int64_t>::first);
        if (s == per_source.end())
            per_source.emplace_back(source, n);
        else
            s->second += n;
    }

    // Each person's count per label: the largest per-source sum of every conversation, added up.
    void into(std::vector<Person>& persons) const {
        for (const auto& [k, e] : entries_) {
            // Sources may hold the same messages, so their sums are not added to each other. If
            // one conversation has chats of 100 and 20 in source 0 and one of 150 in source 1, the
            // sums are 120 and 150, and 150 is counted. This is an estimate from counts; no
            // messages are compared.
            std::int64_t most = 0;
            for (const auto& [source, sum] : e.sums) most = std::max(most, sum);
            persons[e.person].counts[e.label] += most;
        }
    }

private:
    struct Entry {
        std::size_t person = 0;
        std::string label;
        std::vector<std::pair<std::uint64_t, std::int64_t>> sums;
    };
    std::unordered_map<std::string, Entry> entries_;
};

std::int64_t total(const Person& p) {
    std::int64_t sum = 0;
    for (const auto& [label, n] : p.counts) sum += n;
    return sum;
}

// Drops every leading "~" before trimming and lowering, so "~ Ann " and "ann" both become "ann".
std::string normalised(std::string_view name) {
    while (name.starts_with("~")) name.remove_prefix(1);
    return text::to_lower(text::trim_white_space(name));
}

// Uses ids as indexes into persons, so it must run after the ids have been set to the final
// positions.
std::vector<Suggestion> suggestions(const std::vector<Person>& persons) {
    std::unordered_map<std::string, std::vector<std::uint64_t>> by_name;
    std::vector<std::string> order;
    for (const auto& p : persons) {
        auto n = normalised(p.name);
        auto [at, fresh] = by_name.try_emplace(n);
        if (fresh) order.push_back(std::move(n));
        at->second.push_back(p.id);
    }
    std::vector<Suggestion> out;
    for (const auto& n : order) {
        const auto& ids = by_name.at(n);
        // Names starting with "+" are skipped, as a person without a name carries a handle there,
        // which is often a phone number.
        if (ids.size() < 2 || n.empty() || n.starts_with("+")) continue;
        // Only neighbours are paired: ids 2, 5 and 9 give (2, 5) and (5, 9), not (2, 9). The ids
        // were gathered in ascending order, so a is always less than b.
        for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
            const bool both_named = persons[ids[i]].named && persons[ids[i + 1]].named;
            out.push_back({ids[i], ids[i + 1],
                           both_named ? "Same name in your contacts, different numbers"
                                      : "A self-chosen profile name matches this name"});
        }
    }
    std::ranges::sort(out, [](const Suggestion& a, const Suggestion& b) { return std::tie(a.a, a.b) < std::tie(b.a, b.b); });
    return out;
}

}  // namespace

People people(std::span<const model::ChatSummary> chats) {
    const Handles h(chats);
    Forest forest(h.size());
    join(h, forest);

    // The representative of each tree: the last-met handle with its longest key.
    std::vector<std::uint32_t> rep(h.size(), alone);
    for (std::uint32_t i = 0; i < h.size(); ++i) {
        auto& r = rep[forest.root(i)];
        // With >=, a later handle wins among equally long keys: lengths 8, 11 and 11 make the
        // third one the representative.
        if (r == alone || h.key[i].size() >= h.key[r].size()) r = i;
    }
    std::vector<std::uint32_t> reps;
    for (std::uint32_t i = 0; i < h.size(); ++i)
        if (rep[forest.root(i)] == i) reps.push_back(i);
    std::ranges::sort(reps);
    // Maps the root of each tree to its person's position. Every tree has exactly one
    // representative, so looking up a root never yields the marker.
    std::vector<std::uint32_t> person_of_root(h.size(), alone);
    std::vector<std::vector<std::uint32_t>> members(reps.size());
    for (std::uint32_t p = 0; p < reps.size(); ++p) person_of_root[forest.root(reps[p])] = p;
    for (std::uint32_t i = 0; i < h.size(); ++i) members[person_of_root[forest.root(i)]].push_back(i);

    std::vector<Person> persons(reps.size());
    for (std::size_t p = 0; p < persons.size(); ++p) {
        // Members were gathered in index order, so a person's handles stay in first-met order.
        // They are filled before name, which may fall back on the first.
        for (const auto m : members[p]) persons[p].handles.emplace_back(h.text[m]);
        name(persons[p], h, members[p]);
    }

    Tally tally;
    for (const auto& chat : chats) {
        std::vector<std::uint32_t> in_chat;
        for (const auto& part : chat.participants) {
            const auto p = person_of_root[forest.root(h.index.at(part.handle))];
            // Collects persons, not handles: someone present with two numbers appears once, and
            // the chat can still count as one-to-one.
            if (std::ranges::find(in_chat, p) == in_chat.end()) in_chat.push_back(p);
        }
        const auto kind = model::kind_of(chat);
        // Two others' chat is neither's with the user: it is reached as a conversation, not through them.
        if (in_chat.empty() || kind == model::ChatKind::between_others) continue;
        // A one-to-one chat is one whose other side is one person alone; with several it is theirs as a group.
        if (kind == model::ChatKind::group || in_chat.size() > 1) {
            // Group chats are listed for each person but add nothing to the counts.
            for (const auto p : in_chat) persons[p].group_chats.push_back(chat.id);
            continue;
        }
        const auto app = model::app_of(chat.service);
        // Chats with the same key share one tally entry per person and label, which is what lets
        // copies of a conversation be compared instead of added.
        const std::string conversation = changelog::chat_key(chat);
        const std::string messages_label(app), calls_label = call_label(app);
        for (const auto p : in_chat) {
            persons[p].direct_chats.push_back(chat.id);
            if (chat.message_count > 0) tally.add(p, messages_label, conversation, chat.source, chat.message_count);
            if (chat.call_count > 0) tally.add(p, calls_label, conversation, chat.source, chat.call_count);
        }
    }
    tally.into(persons);
    for (auto& p : persons) std::erase_if(p.counts, [](const auto& c) { return c.second <= 0; });

    // Highest total of messages and calls first, then name in byte order. Persons equal in both
    // keep the order of their representatives.
    std::ranges::stable_sort(persons, [](const Person& a, const Person& b) {
        const auto ta = total(a), tb = total(b);
        if (ta != tb) return ta > tb;
        return a.name < b.name;
    });
    // Ids are set only now that the order is final, and can change when the chats do. The
    // suggestions are built next, before persons is moved out.
    for (std::size_t i = 0; i < persons.size(); ++i) persons[i].id = i;
    People out;
    out.suggestions = suggestions(persons);
    out.people = std::move(persons);
    return out;
}

std::expected<std::map<std::string, std::string>, library::Error> photos(const workspace::Workspace& ws) {
    const auto& libraries = ws.libraries();
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < libraries.size(); ++i)
        if (libraries[i].load_options().contacts) order.push_back(i);
    // Newest copy first, so that try_emplace below keeps the newest photo for a key and older
    // copies only fill gaps.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        return workspace::copy_time(libraries[a]) > workspace::copy_time(libraries[b]);
    });
    contacts::PhotoMap images;
    for (const auto i : order) {
        const auto& lib = libraries[i];
        std::optional<std::filesystem::path> folder;
        // A pulled copy brings its own address book folder. Only a Mac library without one reads
        // the folder of this Mac, and other sources give no photos.
        if (lib.mac_pull_dir())
            folder = *lib.mac_pull_dir() / "AddressBook";
        else if (std::holds_alternative<library::MacLibrary>(lib.source()))
            folder = contacts::mac_addressbook_dir();
        if (!folder) continue;
        for (auto& [key, image] : contacts::mac_photos(*folder)) images.try_emplace(key, std::move(image));
    }
    auto chats = ws.chats();
    if (!chats) return std::unexpected(std::move(chats.error()));
    std::map<std::string, std::string> out;
    if (images.empty()) return out;
    for (const auto& person : people(*chats).people) {
        for (const auto& handle : person.handles) {
            // Looks up by contact key but files the result under the handle as written, so each
            // spelling of a number gets the photo. A handle whose image gives no data URL is left
            // out.
            const auto image = images.find(contacts::key(handle));
            if (image == images.end()) continue;
            if (auto url = contacts::data_url(image->second)) out.insert_or_assign(handle, std::move(*url));
        }
    }
    return out;
}

json::Value to_json(const Person& p) {
    json::Value v = json::Value::object();
    v["id"] = p.id;
    v["name"] = p.name;
    v["named"] = p.named;
    v["handles"] = json::list_value(p.handles, [](const std::string& s) { return json::Value(s); });
    json::Value counts = json::Value::object();
    for (const auto& [label, n] : p.counts) counts[label] = n;
    v["counts"] = std::move(counts);
    v["direct_chats"] = json::list_value(p.direct_chats, [](std::int64_t id) { return json::Value(id); });
    v["group_chats"] = json::list_value(p.group_chats, [](std::int64_t id) { return json::Value(id); });
    return v;
}

json::Value to_json(const Suggestion& s) {
    json::Value v = json::Value::object();
    v["a"] = s.a;
    v["b"] = s.b;
    v["reason"] = s.reason;
    return v;
}

// For a result of people(), the position in the "people" array equals the id, so a suggestion's a
// and b can index it directly.
json::Value to_json(const People& people) {
    json::Value v = json::Value::object();
    v["people"] = json::list_value(people.people, [](const Person& p) { return to_json(p); });
    v["suggestions"] = json::list_value(people.suggestions, [](const Suggestion& s) { return to_json(s); });
    return v;
}

}  // namespace tk_core::people
