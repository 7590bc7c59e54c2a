/*
 * Counts the messages of all open copies without counting one twice, by copy, device, owner group,
 * data kind and person. master_view gives message ids numbers through one shared IdNumbers, so
 * that sets of messages can be bit sets. Each group gets its own GroupCount, which reads the
 * copies in a chosen order and credits a message to the first copy holding it. PersonCounts runs
 * on through all groups. KindCount merges the groups of a kind and has to finish last, because it
 * rewrites the devices' `only` in records already stored in the view.
 */
#include "people/master_view.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "common/id_numbers.hpp"
#include "common/memory.hpp"
#include "people/people.hpp"
#include "platform/zone.hpp"
#include "library/labels.hpp"

namespace tk_core::master_view {

namespace {

// A set of message numbers with one bit per possible number. Its memory follows the largest
// number, not how many are held, so it suits numbers given out closely from a low start.
class IdSet {
public:
    bool contains(std::uint32_t id) const { return id < bits_.size() && bits_[id]; }
    // True only when the number was not in the set yet; callers use this to count a message once.
    bool insert(std::uint32_t id) {
        // Growing at least twofold keeps repeated inserts cheap: with 64 bits, number 100 asks for
        // max(101, 128) = 128.
        if (id >= bits_.size()) bits_.resize(std::max<std::size_t>(id + 1, bits_.size() * 2));
        if (bits_[id]) return false;
        bits_[id] = true;
        ++size_;
        return true;
    }
    std::size_t size() const { return size_; }
    template <class F>
    void each(F&& f) const {
        for (std::size_t i = 0; i < bits_.size(); ++i)
            if (bits_[i]) f(static_cast<std::uint32_t>(i));
    }

private:
    std::vector<bool> bits_;
    std::size_t size_ = 0;
};

// How many sets hold each id.
class Holders {
public:
    // To be called once per device: a set gives each number at most one count, so the count is the
    // number of devices. The sets {1, 2} and {2, 3} leave the counts 1, 2, 1, and shared() is 1.
    void add(const IdSet& ids) {
        ids.each([&](std::uint32_t id) {
            if (id >= counts_.size()) counts_.resize(std::max<std::size_t>(id + 1, counts_.size() * 2));
            ++counts_[id];
        });
    }
    std::uint32_t of(std::uint32_t id) const { return id < counts_.size() ? counts_[id] : 0; }
    std::uint64_t shared() const {
        return static_cast<std::uint64_t>(std::ranges::count_if(counts_, [](std::uint32_t n) { return n >= 2; }));
    }

private:
    std::vector<std::uint32_t> counts_;
};

using workspace::is_synthetic;

bool is_whatsapp_file(const library::Library& lib) { return std::holds_alternative<library::WhatsappFile>(lib.source()); }
// Used only to order the copies of a group. MasterCopy's `partial` is narrower: it is set for a
// WhatsApp file, not for a library opened without attachments.
bool is_partial(const library::Library& lib) { return is_whatsapp_file(lib) || !lib.load_options().attachments; }
bool is_pulled(const library::Library& lib) { return lib.mac_pull_dir().has_value(); }

std::uint64_t present_files(const model::Message& m) {
    return static_cast<std::uint64_t>(std::ranges::count(m.attachments, model::AttachmentState::present, &model::Attachment::state));
}

// "Messages", "WhatsApp calls", "Phone and FaceTime calls" ...: one of the four apps, or its calls.
std::string_view label_of(const model::Message& m) {
    // PersonCounts keeps the returned view as a map key, so the text behind it has to outlive the
    // counting.
    const auto app = model::app_of(m.service);
    if (m.kind != model::MessageKind::call) return app;
    if (app == "Calls") return "Phone and FaceTime calls";
    if (app == "WhatsApp") return "WhatsApp calls";
    if (app == "Voicemail") return "Voicemail calls";
    return "Messages calls";
}

struct Group {
    std::string owner;  // "mine" or a device key
    std::string kind;
    // Positions in the workspace's libraries, rising.
    std::vector<std::size_t> copies;
};

// The copies of the workspace by owner group and data kind, in order of their first copy.
std::vector<Group> groups_of(const workspace::Workspace& ws) {
    std::vector<Group> out;
    const auto& libraries = ws.libraries();
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        const auto& lib = libraries[i];
        const auto owner = ws.owner_of(lib.device().key);
        // All devices marked as mine share one group, while any other device is a group of its
        // own. With copies of one kind from my phone, a second phone of mine and someone else's,
        // the groups are {0, 1} and {2}.
        std::string group = owner && owner->mine ? std::string("mine") : lib.device().key;
        std::string kind(library::kind_word(lib.kind()));
        auto at = std::ranges::find_if(out, [&](const Group& g) { return g.owner == group && g.kind == kind; });
        if (at == out.end()) {
            out.push_back({std::move(group), std::move(kind), {}});
            // push_back may have moved the elements, so the iterator is taken anew.
            at = out.end() - 1;
        }
        at->copies.push_back(i);
    }
    return out;
}

constexpr std::int64_t day_seconds = 86'400;

// Rounds down where plain division rounds towards zero. One second before 1970, -1 / 86,400 is 0,
// and the correction makes it day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The counts for persons, kept over all groups. Days are counted by local day number and named
// once each at the end.
class PersonCounts {
public:
    PersonCounts(std::unordered_map<std::int64_t, std::uint64_t> person_of_chat, platform::Zone zone)
        : person_of_chat_(std::move(person_of_chat)), zone_(zone) {}

    // `id` is the message's number; synthetic ids are never counted as seen.
    void count(const model::Message& m, std::uint32_t id, std::size_t source, bool older) {
        // The first call for a number wins and fixes whether the message counts as older.
        // GroupCount therefore passes its preferred copy first. The set spans all groups, so a
        // message held by two owners counts for a person once.
        if (!is_synthetic(m.guid) && !counted_.insert(id)) return;
        // The same form as the workspace's chat ids, which person_of_chat_ is keyed by: chat 5 of
        // source 2 becomes 2 * id_stride + 5.
        const auto chat = static_cast<std::int64_t>(source) * workspace::id_stride + m.chat_id;
        // Consecutive messages mostly share a person, a label and a day: the last one's counters
        // are kept at hand.
        if (chat != last_.chat) {
            const auto person = person_of_chat_.find(chat);
            // Clearing everything also drops the counter pointers, which may belong to another
            // person.
            last_ = Last{};
            last_.chat = chat;
            if (person != person_of_chat_.end()) last_.person = person->second;
        }
        // Only direct chats are mapped to a person, so messages of other chats end here.
        if (!last_.person) return;
        const auto label = label_of(m);
        if (!last_.total || label != last_.label) {
            last_.label = label;
            last_.total = &totals_[{*last_.person, label}];
            // A day's counter belongs to one label, so it must be looked up again even when the
            // day is the same.
            last_.day_count = nullptr;
        }
        ++last_.total->total;
        if (older) ++last_.total->older;
        // A message dated exactly at Apple's epoch, which a stored time of 0 means, counts in the
        // totals but on no day.
        if (m.date.unix_seconds() == time::apple_epoch_unix) return;
        const auto unix = m.date.unix_seconds();
        // The zone is asked again only when the time leaves the period at hand, within which one
        // offset is used.
        if (!period_.holds(unix)) period_ = zone_.period_at(m.date);
        // The offset is added before dividing, to count local days: at offset 3,600 the time
        // 82,800 becomes 86,400 and falls on day 1, though in UTC it is still day 0.
        const auto day = floor_div(unix + period_.offset, day_seconds);
        if (!last_.day_count || day != last_.day) {
            if (!day_names_.contains(day)) day_names_.emplace(day, zone_.day(m.date));
            last_.day = day;
            last_.day_count = &days_[DayKey{*last_.person, label, day}];
        }
        ++*last_.day_count;
    }

    // totals_ is an ordered map, so people come out by person and label. days_ is hashed and has
    // to be sorted; pointers to its keys spare copying them.
    void into(MasterView& view) const {
        for (const auto& [key, t] : totals_) view.people.push_back({key.first, std::string(key.second), t.total, t.older});
        // In the order of person, label and day.
        std::vector<std::pair<const DayKey*, std::uint64_t>> days;
        days.reserve(days_.size());
        for (const auto& [key, n] : days_) days.emplace_back(&key, n);
        std::ranges::sort(days, [&](const auto& a, const auto& b) {
            return std::tie(a.first->person, a.first->label, a.first->day) <
                   std::tie(b.first->person, b.first->label, b.first->day);
        });
        view.days.reserve(days.size());
        // at() finds every day, because count() stores a day's name before it makes a counter for
        // that day.
        for (const auto& [key, n] : days)
            view.days.push_back({key->person, std::string(key->label), day_names_.at(key->day), n});
    }

private:
    struct Total {
        std::uint64_t total = 0;
        std::uint64_t older = 0;
    };
    struct DayKey {
        std::uint64_t person = 0;
        std::string_view label;  // one of label_of's texts
        std::int64_t day = 0;
        bool operator==(const DayKey&) const = default;
    };
    // Keys that hash alike cost only time, since equality compares all three fields.
    struct DayHash {
        std::size_t operator()(const DayKey& k) const {
            return std::hash<std::uint64_t>{}(k.person * 1'000'003u ^ static_cast<std::uint64_t>(k.day) * 31u) ^
                   std::hash<std::string_view>{}(k.label);
        }
    };
    std::unordered_map<std::int64_t, std::uint64_t> person_of_chat_;
    platform::Zone zone_;
    platform::Zone::Period period_{0, 1, 0};
    IdSet counted_;
    std::map<std::pair<std::uint64_t, std::string_view>, Total> totals_;
    std::unordered_map<DayKey, std::uint64_t, DayHash> days_;
    std::unordered_map<std::int64_t, std::string> day_names_;
    // The counters of the last message counted (map nodes stay put as the maps grow).
    struct Last {
        // Empty until the first message, so that any chat id, even 0, differs from it.
        std::optional<std::int64_t> chat;
        std::optional<std::uint64_t> person;
        std::string_view label;
        Total* total = nullptr;
        std::int64_t day = 0;
        std::uint64_t* day_count = nullptr;
    };
    Last last_;
};

struct DeviceEntry {
    std::string label;
    // The entries of the first copy read for the device, which is its newest full copy if it has
    // one.
    std::uint64_t latest = 0;
    IdSet ids;
    // A plain count, because synthetic ids match nothing and cannot be merged over copies.
    std::uint64_t synthetic = 0;
};

// A message that a copy knows only from a log, set aside until all copies of the group are read.
// The source leads back to its device and its chat.
struct Logged {
    model::Message message;
    std::size_t source = 0;
};

// Counts one group and is used for one run(); counted(), kept() and take_devices() have their
// results only afterwards. The numbers and the person counts are borrowed and carry over to the
// next group.
class GroupCount {
public:
    GroupCount(const workspace::Workspace& ws, const std::vector<std::vector<std::int64_t>>& chat_ids,
               ids::IdNumbers& numbers, PersonCounts& persons)
        : ws_(ws), chat_ids_(chat_ids), numbers_(numbers), persons_(persons) {}

    std::expected<MasterRecord, library::Error> run(const Group& group) {
        const auto& libraries = ws_.libraries();
        std::vector<std::size_t> order = group.copies;
        // Full copies come before partial ones, then newer before older, then workspace order.
        // Full copies of 2020 and 2023 and a partial one of 2024 are read as 2023, 2020, 2024. The
        // order decides which copy is credited with a message that several hold.
        std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
            const bool pa = is_partial(libraries[a]), pb = is_partial(libraries[b]);
            if (pa != pb) return !pa;
            const auto ta = workspace::copy_time(libraries[a]), tb = workspace::copy_time(libraries[b]);
            if (ta != tb) return ta > tb;
            return a < b;
        });
        MasterRecord record;
        record.kind = group.kind;
        std::vector<std::string_view> keys, labels;
        for (std::size_t p = 0; p < order.size(); ++p) {
            // Whatever the first copy lacks counts as older for the persons, even when it comes
            // from a newer partial copy.
            auto copy = count_copy(order[p], p != 0);
            if (!copy) return std::unexpected(std::move(copy.error()));
            const auto& device = libraries[order[p]].device();
            // Compared by key, so two devices with the same label are both named.
            if (std::ranges::find(keys, device.key) == keys.end()) {
                keys.push_back(device.key);
                labels.push_back(device.label);
            }
            record.copies.push_back(std::move(*copy));
        }
        record.device = fmt::format("{}", fmt::join(labels, " and "));
        // Has to wait for the last copy, as a message logged in one copy may be held as a normal
        // message in a later one.
        finish(record);
        return record;
    }

    // The ids (not synthetic) the group's total counts: held as normal messages or kept from logs.
    const IdSet& counted() const { return group_ids_; }
    // Filled by finish(), which passes over ids in group_ids_, so this set and counted() have no
    // id in common.
    const IdSet& kept() const { return kept_; }
    // Each device's ids and synthetic count, in the order of the record's `devices`; moved out.
    std::vector<DeviceEntry> take_devices() {
        std::vector<DeviceEntry> out;
        // Moves the entries out and leaves the members emptied, so it can be called only once.
        // by_label_ points to const entries, hence the lookup by key.
        for (const auto* d : by_label_) out.push_back(std::move(devices_.at(d->first)));
        return out;
    }

private:
    std::expected<MasterCopy, library::Error> count_copy(std::size_t index, bool older) {
        const auto& lib = ws_.libraries()[index];
        auto messages = lib.messages(chat_ids_[index]);
        if (!messages) return std::unexpected(std::move(messages.error()));
        numbers_.reserve(messages->size());

        const std::string& key = lib.device().key;
        const bool pulled = is_pulled(lib);
        MasterCopy copy;
        copy.index = index;
        copy.device = lib.device().label;
        copy.copied = workspace::copy_time(lib);
        copy.partial = is_whatsapp_file(lib);
        auto& device_adds = adds_[key];
        // The copy's own messages with their numbers (synthetic ids carry none and match nothing).
        struct Normal {
            const model::Message* m;
            std::uint32_t id;
            bool synthetic;
        };
        std::vector<Normal> normal;
        normal.reserve(messages->size());
        constexpr std::size_t ahead = 8;
        for (std::size_t i = 0; i < messages->size(); ++i) {
            // Message i + 8 has not been moved into logged_ yet, so its guid can still be read
            // here.
            if (i + ahead < messages->size()) numbers_.prefetch((*messages)[i + ahead].guid);
            auto& m = (*messages)[i];
            if (m.history->logged_from) {
                logged_.push_back({std::move(m), index});
                continue;
            }
            const bool synthetic = is_synthetic(m.guid);
            // The 0 is only a filler that may also be a real number, so `synthetic` has to be
            // checked before the id is used.
            const std::uint32_t id = synthetic ? 0 : numbers_.of(m.guid);
            normal.push_back({&m, id, synthetic});
            const auto files = present_files(m);
            ++copy.entries;
            copy.files += files;
            // The sets grow only after this loop, so a message is compared with earlier copies,
            // not with its own. If the first copy holds a, b, c and the next b, c, d, they add 3
            // and 1.
            if (synthetic || !group_ids_.contains(id)) {
                ++copy.adds;
                copy.adds_files += files;
            }
            // Compared with earlier pulled copies alone, so that the pulls get a total of their
            // own, independent of the other copies.
            if (pulled && (synthetic || !pull_ids_.contains(id))) {
                ++copy.pull_adds;
                copy.pull_adds_files += files;
            }
            if (synthetic || !device_adds.contains(id)) ++copy.device_adds;
        }
        for (const auto& n : normal)
            if (!n.synthetic) device_adds.insert(n.id);

        auto [entry, fresh] = devices_.try_emplace(key);
        // Later copies of the same device keep the label and `latest` that its first copy set.
        if (fresh) {
            entry->second.label = lib.device().label;
            entry->second.latest = copy.entries;
        }
        for (const auto& n : normal) {
            if (n.synthetic)
                ++entry->second.synthetic;
            else
                entry->second.ids.insert(n.id);
            persons_.count(*n.m, n.id, index, older);
        }
        // Takes just the messages this copy logged, those from logged_from_ on. They belong to
        // what the device holds, but not to group_ids_, which finish() needs free of them.
        for (std::size_t i = logged_from_; i < logged_.size(); ++i)
            if (!is_synthetic(logged_[i].message.guid)) entry->second.ids.insert(numbers_.of(logged_[i].message.guid));
        logged_from_ = logged_.size();
        for (const auto& n : normal) {
            if (n.synthetic) continue;
            group_ids_.insert(n.id);
            if (pulled) pull_ids_.insert(n.id);
        }
        return copy;
    }

    void finish(MasterRecord& record) {
        const auto& libraries = ws_.libraries();
        // Logged messages are told apart by their id text, synthetic or not.
        std::vector<std::uint32_t> logged_ids;
        logged_ids.reserve(logged_.size());
        for (const auto& l : logged_) logged_ids.push_back(numbers_.of(l.message.guid));
        IdSet& kept = kept_;
        for (std::size_t i = 0; i < logged_.size(); ++i) {
            // Normal messages with synthetic ids never enter group_ids_, so a logged synthetic id
            // is not found there and is kept.
            if (group_ids_.contains(logged_ids[i])) continue;
            // The insert also keeps a logged synthetic message from counting twice here, since
            // PersonCounts does not filter synthetic ids.
            if (kept.insert(logged_ids[i])) persons_.count(logged_[i].message, logged_ids[i], logged_[i].source, true);
        }
        record.kept_from_logs = kept.size();

        std::map<std::string, IdSet> logged_by_device;
        IdSet pulled_logged;
        for (std::size_t i = 0; i < logged_.size(); ++i) {
            const auto& l = logged_[i];
            const auto& key = libraries[l.source].device().key;
            // Judged by the device's own normal messages: one logged on phone A but normal on
            // phone B is kept from logs for A, though not for the group.
            if (!adds_[key].contains(logged_ids[i])) logged_by_device[key].insert(logged_ids[i]);
            if (is_pulled(libraries[l.source]) && !pull_ids_.contains(logged_ids[i])) pulled_logged.insert(logged_ids[i]);
        }
        // Copies that add 3 and 1 and two messages kept from logs make a total of 6. The pulls are
        // summed the same way with their own figures.
        for (const auto& c : record.copies) {
            record.pulls_total += c.pull_adds;
            record.total += c.adds;
        }
        record.pulls_total += pulled_logged.size();
        record.total += record.kept_from_logs;

        Holders holders;
        for (const auto& [key, entry] : devices_) holders.add(entry.ids);
        if (devices_.size() >= 2) record.shared = holders.shared();
        // By label; two devices that share a label stay apart, in the order of their keys.
        auto& by_label = by_label_;
        for (const auto& d : devices_) by_label.push_back(&d);
        std::ranges::stable_sort(by_label, {}, [](const auto* d) -> const std::string& { return d->second.label; });
        for (const auto* d : by_label) {
            const auto& [key, entry] = *d;
            DeviceShare share;
            share.device = entry.label;
            share.latest = entry.latest;
            share.total = entry.ids.size() + entry.synthetic;
            share.only = entry.synthetic;
            // Synthetic messages are always the device's own; of the others, those with a single
            // holder count. With ids {1, 2, 3} and one synthetic message, beside a device holding
            // {3, 4}, the total is 4 and `only` is 3. This compares within the group;
            // KindCount::finish() later replaces it.
            entry.ids.each([&](std::uint32_t id) { share.only += holders.of(id) == 1; });
            if (const auto l = logged_by_device.find(key); l != logged_by_device.end()) share.kept_from_logs = l->second.size();
            record.devices.push_back(std::move(share));
        }
    }

    const workspace::Workspace& ws_;
    const std::vector<std::vector<std::int64_t>>& chat_ids_;  // each copy's own chat ids
    ids::IdNumbers& numbers_;
    PersonCounts& persons_;
    IdSet group_ids_;
    IdSet pull_ids_;
    // By device key: devices are told apart by key, so two phones with one label stay two.
    std::map<std::string, IdSet> adds_;
    std::map<std::string, DeviceEntry> devices_;
    std::vector<const std::pair<const std::string, DeviceEntry>*> by_label_;
    std::vector<Logged> logged_;
    // Where the logged messages of the copy being read begin in logged_.
    std::size_t logged_from_ = 0;
    IdSet kept_;
};

// One data kind over all owner groups: a message on the phones of two owners counts once, and a
// device's `only` is what no other device of any group holds.
class KindCount {
public:
    explicit KindCount(std::string kind) { total_.kind = std::move(kind); }
    const std::string& kind() const { return total_.kind; }

    void add(std::size_t record, const MasterRecord& r, GroupCount& group) {
        // Counts the ids that an earlier group of this kind already brought: totals of 10 and 6
        // with 2 in common make 10 + 4 = 14. Normal messages with synthetic ids are in neither set
        // and so count in full.
        std::uint64_t again = 0;
        for (const auto* ids : {&group.counted(), &group.kept()})
            ids->each([&](std::uint32_t id) { again += !counted_.insert(id); });
        total_.total += r.total - again;
        auto devices = group.take_devices();
        for (std::size_t d = 0; d < devices.size(); ++d) {
            // The ids are read before the entry is moved away. d is also the device's place in the
            // record, as take_devices() keeps that order.
            holders_.add(devices[d].ids);
            devices_.push_back({record, d, std::move(devices[d])});
        }
    }

    // Call it after the last add(), with every record in the view: a device's `only` depends on
    // the holders from all groups, and the stored positions lead into view.records.
    KindTotal finish(MasterView& view) {
        for (const auto& d : devices_) {
            auto& only = view.records[d.record].devices[d.device].only;
            only = d.entry.synthetic;
            d.entry.ids.each([&](std::uint32_t id) { only += holders_.of(id) == 1; });
        }
        if (devices_.size() >= 2) total_.shared = holders_.shared();
        return total_;
    }

private:
    struct Device {
        std::size_t record = 0;
        std::size_t device = 0;
        DeviceEntry entry;
    };
    KindTotal total_;
    IdSet counted_;
    Holders holders_;
    std::vector<Device> devices_;
};

}  // namespace

std::expected<MasterView, library::Error> master_view(const workspace::Workspace& ws) {
    const auto groups = groups_of(ws);
    auto chats = ws.chats();
    if (!chats) return std::unexpected(std::move(chats.error()));
    // The workspace's chats name every copy's chats, so that no copy's are read twice.
    std::vector<std::vector<std::int64_t>> chat_ids(ws.libraries().size());
    // Turns workspace ids back into each library's own: with source 2, 2 * id_stride + 5 becomes
    // chat 5. The check keeps a source without a library from indexing past the end.
    for (const auto& c : *chats)
        if (c.source < chat_ids.size())
            chat_ids[c.source].push_back(c.id - static_cast<std::int64_t>(c.source) * workspace::id_stride);
    std::unordered_map<std::int64_t, std::uint64_t> person_of_chat;
    // Should two persons list the same chat, the later one gets it.
    for (const auto& person : people::people(*chats).people)
        for (const auto id : person.direct_chats) person_of_chat.insert_or_assign(id, person.id);
    PersonCounts persons(std::move(person_of_chat), platform::Zone::local());

    // Shared by all groups, because KindCount and PersonCounts compare numbers from different
    // groups and one message must have the same number in each.
    ids::IdNumbers numbers;
    MasterView view;
    std::vector<KindCount> kinds;
    for (const auto& group : groups) {
        GroupCount count(ws, chat_ids, numbers, persons);
        auto record = count.run(group);
        if (!record) return std::unexpected(std::move(record.error()));
        auto kind = std::ranges::find(kinds, group.kind, &KindCount::kind);
        // Inserting may move the vector's elements, so the iterator it returns is the one to go on
        // with.
        if (kind == kinds.end()) kind = kinds.insert(kinds.end(), KindCount(group.kind));
        // The record's place is its index after the push_back below, so the two lines belong
        // together in this order. add() also has to read the record before it is moved.
        kind->add(view.records.size(), *record, count);
        view.records.push_back(std::move(*record));
    }
    for (auto& kind : kinds) view.kinds.push_back(kind.finish(view));
    persons.into(view);
    memory::give_back();
    return view;
}

// `index` is the copy's position in the workspace's libraries, not its place in the record's list.
json::Value to_json(const MasterCopy& c) {
    json::Value v = json::Value::object();
    v["index"] = c.index;
    v["device"] = c.device;
    v["copied"] = json::time_value(c.copied);
    v["entries"] = c.entries;
    v["adds"] = c.adds;
    v["files"] = c.files;
    v["adds_files"] = c.adds_files;
    v["pull_adds"] = c.pull_adds;
    v["pull_adds_files"] = c.pull_adds_files;
    v["device_adds"] = c.device_adds;
    v["partial"] = c.partial;
    return v;
}

json::Value to_json(const DeviceShare& s) {
    json::Value v = json::Value::object();
    v["device"] = s.device;
    v["latest"] = s.latest;
    v["total"] = s.total;
    v["only"] = s.only;
    v["kept_from_logs"] = s.kept_from_logs;
    return v;
}

// The copies are listed in the order they were read, so each one's `adds` is relative to those
// before it.
json::Value to_json(const MasterRecord& r) {
    json::Value v = json::Value::object();
    v["device"] = r.device;
    v["kind"] = r.kind;
    v["total"] = r.total;
    v["pulls_total"] = r.pulls_total;
    v["copies"] = json::list_value(r.copies, [](const MasterCopy& c) { return to_json(c); });
    v["kept_from_logs"] = r.kept_from_logs;
    v["shared"] = r.shared;
    v["devices"] = json::list_value(r.devices, [](const DeviceShare& s) { return to_json(s); });
    return v;
}

// The total can be less than the sum of the kind's records, because messages found in several
// groups count once.
json::Value to_json(const KindTotal& t) {
    json::Value v = json::Value::object();
    v["kind"] = t.kind;
    v["total"] = t.total;
    v["shared"] = t.shared;
    return v;
}

// `older` is the part of `total` that was counted from a copy after the group's first or kept from
// a log.
json::Value to_json(const PersonTotal& t) {
    json::Value v = json::Value::object();
    v["person"] = t.person;
    v["label"] = t.label;
    v["total"] = t.total;
    v["older"] = t.older;
    return v;
}

// The counts of a person's days can add up to less than the total, as messages at Apple's epoch
// have no day.
json::Value to_json(const PersonDay& d) {
    json::Value v = json::Value::object();
    v["person"] = d.person;
    v["label"] = d.label;
    v["day"] = d.day;
    v["count"] = d.count;
    return v;
}

// Records follow the first copy of each group and kinds their first record; people are sorted by
// person and label, days also by day.
json::Value to_json(const MasterView& view) {
    json::Value v = json::Value::object();
    v["records"] = json::list_value(view.records, [](const MasterRecord& r) { return to_json(r); });
    v["kinds"] = json::list_value(view.kinds, [](const KindTotal& t) { return to_json(t); });
    v["people"] = json::list_value(view.people, [](const PersonTotal& t) { return to_json(t); });
    v["days"] = json::list_value(view.days, [](const PersonDay& d) { return to_json(d); });
    return v;
}

}  // namespace tk_core::master_view
