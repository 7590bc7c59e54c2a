// The open sources as one message store: combined ids, owners applied, copies of one message
// merged, and messages a newer copy of the same device no longer holds marked.
#include <algorithm>
#include <limits>
#include <set>
#include <span>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "common/id_numbers.hpp"
#include "common/memory.hpp"
#include "common/utf8.hpp"
#include "contacts/contacts.hpp"
#include "library/labels.hpp"
#include "workspace/workspace.hpp"

namespace tk_core::workspace {

namespace {

using KeySet = std::unordered_set<std::string>;
constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t quoted_chars = 300;

// Whether Library::all_ids of a library of this kind can hold the id at all: it lists WhatsApp
// messages but not WhatsApp calls, and call-history ids only under "call:".
bool reportable(library::LibraryKind kind, std::string_view guid) {
    switch (kind) {
        case library::LibraryKind::whatsapp: return guid.starts_with("wa:");
        case library::LibraryKind::calls: return guid.starts_with("call:");
        case library::LibraryKind::voicemail: return false;
        case library::LibraryKind::messages: break;
    }
    return true;
}

// The non-empty contact keys of the handles of every stored owner who is the user.
KeySet own_handle_keys(const OwnerMap& owners) {
    KeySet keys;
    for (const auto& [device, owner] : owners) {
        if (!owner.mine) continue;
        for (const auto& handle : owner.handles)
            if (auto key = contacts::key(handle); !key.empty()) keys.insert(std::move(key));
    }
    return keys;
}

bool is_partial(const library::Library& lib) {
    return std::holds_alternative<library::WhatsappFile>(lib.source()) || !lib.load_options().attachments;
}

std::string copy_label(const library::Library& lib) {
    return fmt::format("{} ({})", source_label(lib.source()), lib.device().label);
}

// The text cut after `limit` characters (a byte that starts no character counts as one).
std::string_view first_chars(std::string_view text, std::size_t limit, bool& cut) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit; ++n) {
        if (pos >= text.size()) break;
        pos += std::max<std::size_t>(1, utf8::char_length(text, pos));
    }
    cut = pos < text.size();
    return text.substr(0, pos);
}

// A chat of someone else's phone, seen from the user's side: the user's own handles leave the
// participants and the phone's owner joins them first.
void seen_from_user(model::ChatSummary& chat, const devices::Owner& owner, const devices::Device& device,
                    const KeySet& own) {
    const auto mine = std::erase_if(chat.participants,
                                    [&](const model::Participant& p) { return own.contains(contacts::key(p.handle)); });
    std::string handle = owner.handles.empty() ? fmt::format("owner of {}", device.label) : owner.handles.front();
    const auto key = contacts::key(handle);
    const bool present = std::ranges::any_of(chat.participants,
                                             [&](const model::Participant& p) { return contacts::key(p.handle) == key; });
    if (!present)
        chat.participants.insert(chat.participants.begin(), model::Participant{std::move(handle), chat.service, owner.name});
    // The owner's chat with anyone but the user is, from the user's side, a conversation among others;
    // a one-to-one one is between two others, on the owner's phone.
    if (chat.participants.size() > 1) {
        if (!chat.is_group) chat.between_others = owner.name;
        chat.is_group = true;
        chat.without_user = mine == 0;
    }
    if (chat.display_name) return;
    std::vector<std::string_view> names;
    for (const auto& p : chat.participants) names.push_back(p.name ? std::string_view(*p.name) : std::string_view(p.handle));
    chat.title = fmt::format("{}", fmt::join(names, " and "));
}

// The sender texts of someone else's phone, made once and shared by all its messages.
struct OwnerTexts {
    model::SharedText name;
    model::OptionalSharedText handle;
    model::SharedText me{"Me"};

    explicit OwnerTexts(const devices::Owner& owner) : name(owner.name) {
        if (!owner.handles.empty()) handle = owner.handles.front();
    }
};

// A message of someone else's phone, seen from the user's side.
void seen_from_user(model::Message& m, const devices::Owner& owner, const OwnerTexts& texts, const KeySet& own) {
    if (m.is_from_me) {
        m.is_from_me = false;
        m.sender_handle = texts.handle;
        m.sender_label = texts.name;
    } else if (m.sender_handle && own.contains(contacts::key(*m.sender_handle))) {
        m.is_from_me = true;
        m.sender_handle.reset();
        m.sender_label = texts.me;
    }
    if (!m.reactions->empty()) {
        for (auto& r : m.reactions.edit()) {
            if (!r.is_from_me) continue;
            r.is_from_me = false;
            r.sender_label = owner.name;
        }
    }
    if (m.kind == model::MessageKind::event && m.text.starts_with("You "))
        m.text = fmt::format("{} {}", owner.name, std::string_view(m.text).substr(4));
    else if (m.kind == model::MessageKind::call)
        m.text = fmt::format("On {}'s phone: {}", owner.name, m.text);
}

// What decides which copy of a message is kept, per source.
struct CopyRank {
    bool partial = false;
    bool someone_elses = false;
    time::UtcTime taken;
    std::size_t index = 0;
};

// Whether copy b is better than copy a: complete, the user's, later, lower index, in that order.
bool better(const CopyRank& a, const CopyRank& b) {
    if (a.partial != b.partial) return !b.partial;
    if (a.someone_elses != b.someone_elses) return !b.someone_elses;
    if (a.taken != b.taken) return b.taken > a.taken;
    return b.index < a.index;
}

// The loaded messages of every source, each source's list kept where it was read; a position
// counts over all of them in source order.
struct Pool {
    std::vector<std::vector<model::Message>> parts;
    std::vector<model::Message*> at;
    std::vector<std::uint32_t> source;
    std::vector<char> dropped;

    model::Message& operator[](std::size_t p) const { return *at[p]; }
    std::size_t size() const { return at.size(); }

    void add(std::vector<model::Message> part, std::uint32_t from) {
        parts.push_back(std::move(part));
        for (auto& m : parts.back()) {
            at.push_back(&m);
            source.push_back(from);
        }
    }
};

// The order in which to empty the pool's copies: those that lose the most to merging first, so
// that what the result has taken is soonest given back; then those that keep the fewest.
std::vector<std::size_t> emptying_order(const Pool& pool, std::span<const std::size_t> first) {
    const std::size_t parts = pool.parts.size();
    std::vector<std::size_t> kept(parts, 0);
    for (std::size_t k = 0; k < parts; ++k)
        for (std::size_t p = first[k]; p < first[k + 1]; ++p) kept[k] += !pool.dropped[p];
    std::vector<std::size_t> sequence(parts);
    for (std::size_t k = 0; k < parts; ++k) sequence[k] = k;
    std::ranges::sort(sequence, [&](std::size_t a, std::size_t b) {
        const auto lost_a = pool.parts[a].size() - kept[a], lost_b = pool.parts[b].size() - kept[b];
        return lost_a != lost_b ? lost_a > lost_b : kept[a] < kept[b];
    });
    return sequence;
}

// The pool's kept messages in `order`, the pool emptied. They are moved out a copy at a time, each
// copy's list freed at once, so that a heavy history never holds its copies and its result whole
// at the same time; the result is then put in order in place.
std::vector<model::Message> gather(Pool& pool, std::span<const std::uint32_t> order) {
    std::vector<std::size_t> first(pool.parts.size() + 1, 0);
    for (std::size_t k = 0; k < pool.parts.size(); ++k) first[k + 1] = first[k] + pool.parts[k].size();
    std::vector<std::uint32_t> slot(pool.size(), none);
    std::vector<model::Message> out;
    out.reserve(order.size());
    memory::prefer_large_pages(out);
    for (const auto k : emptying_order(pool, first)) {
        for (std::size_t p = first[k]; p < first[k + 1]; ++p) {
            if (pool.dropped[p]) continue;
            slot[p] = static_cast<std::uint32_t>(out.size());
            out.push_back(std::move(pool[p]));
        }
        std::vector<model::Message>().swap(pool.parts[k]);
    }
    pool = Pool{};
    std::vector<std::size_t> from(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) from[i] = slot[order[i]];
    decltype(slot)().swap(slot);
    memory::permute(out, from);
    return out;
}

// Drops every restored message (read back from a change log) that another loaded copy still holds.
void drop_restored(Pool& pool) {
    const auto logged = [](const model::Message* m) { return m->history->logged_from.has_value(); };
    if (std::ranges::none_of(pool.at, logged)) return;
    std::unordered_set<std::string_view> held;
    for (const auto* m : pool.at)
        if (!logged(m)) held.insert(m->guid);
    for (std::size_t i = 0; i < pool.size(); ++i)
        if (logged(pool.at[i]) && held.contains(pool[i].guid)) pool.dropped[i] = 1;
}

// Sorts positions by date, ties in position order. Each copy's messages come in date order, so
// the copies' runs are merged; a run out of order is sorted with the rest.
void by_date(std::vector<std::uint32_t>& order, const Pool& pool) {
    const auto earlier = [&](std::uint32_t a, std::uint32_t b) { return pool[a].date < pool[b].date; };
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < order.size(); ++i)
        if (i == 0 || pool.source[order[i]] != pool.source[order[i - 1]]) starts.push_back(i);
    starts.push_back(order.size());
    for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
        const auto run = std::span(order).subspan(starts[r], starts[r + 1] - starts[r]);
        if (!std::ranges::is_sorted(run, earlier)) {
            std::ranges::stable_sort(order, earlier);
            return;
        }
    }
    for (std::size_t r = 1; r + 1 < starts.size(); ++r) {
        const auto begin = order.begin();
        std::inplace_merge(begin, begin + static_cast<std::ptrdiff_t>(starts[r]),
                           begin + static_cast<std::ptrdiff_t>(starts[r + 1]), earlier);
    }
}

}  // namespace

std::vector<std::string> differences(const model::Message& reference, const model::Message& other) {
    std::vector<std::string> out;
    if (reference.text != other.text) {
        if (other.text.empty()) {
            out.emplace_back("held no text");
        } else {
            bool cut = false;
            const auto quoted = first_chars(other.text, quoted_chars, cut);
            out.push_back(fmt::format("held different text: \u201c{}{}\u201d", quoted, cut ? "\u2026" : ""));
        }
    }
    if (reference.history->unsent_at.has_value() != other.history->unsent_at.has_value())
        out.emplace_back(other.history->unsent_at ? "was recorded as unsent" : "was not recorded as unsent");
    if (const auto n = other.history->versions.size(); n != reference.history->versions.size())
        out.push_back(fmt::format("recorded {} earlier version{}", n, n == 1 ? "" : "s"));
    const auto deleted = [](const model::Message& m) { return m.history->deleted_at || m.history->in_recently_deleted; };
    if (deleted(reference) != deleted(other))
        out.emplace_back(deleted(other) ? "was in Recently Deleted" : "was not in Recently Deleted");
    const bool same_files = std::ranges::equal(reference.attachments, other.attachments, {}, &model::Attachment::name,
                                               &model::Attachment::name);
    if (!same_files) {
        if (other.attachments.empty()) {
            out.emplace_back("listed no attachments");
        } else {
            std::vector<std::string_view> names;
            for (const auto& a : other.attachments) names.push_back(a.name);
            out.push_back(fmt::format("listed attachments: {}", fmt::join(names, ", ")));
        }
    }
    if (const auto n = other.reactions->size(); n != reference.reactions->size())
        out.push_back(fmt::format("had {} reaction{}", n, n == 1 ? "" : "s"));
    return out;
}

std::expected<std::vector<model::ChatSummary>, library::Error> Workspace::chats() const {
    const auto own = own_handle_keys(owners_);
    std::vector<model::ChatSummary> out;
    for (std::size_t i = 0; i < libraries_.size(); ++i) {
        const auto& lib = libraries_[i];
        const auto owner = owner_of(lib.device().key);
        auto chats = lib.chats();
        if (!chats) return std::unexpected(std::move(chats.error()));
        for (auto& chat : *chats) {
            chat.id += static_cast<std::int64_t>(i) * id_stride;
            chat.source = i;
            if (owner && !owner->mine) seen_from_user(chat, *owner, lib.device(), own);
            out.push_back(std::move(chat));
        }
    }
    model::sort_latest_first(out);
    return out;
}

std::expected<library::LoadedHistory, library::Error> Workspace::load(std::span<const std::int64_t> chat_ids) const {
    const std::size_t count = libraries_.size();
    std::vector<std::vector<std::int64_t>> wanted(count);
    for (const std::int64_t id : chat_ids) {
        if (id < 0) continue;
        const auto index = static_cast<std::size_t>(id / id_stride);
        if (index < count) wanted[index].push_back(id % id_stride);
    }
    if (auto missing = owners_missing(); !missing.empty()) {
        std::vector<std::string_view> labels;
        for (const auto& d : missing) labels.push_back(d.label);
        return std::unexpected(library::Error::other(fmt::format(
            "Several devices are open. Say whose each one is before combining them: {}.", fmt::join(labels, ", "))));
    }
    const auto own = own_handle_keys(owners_);

    std::vector<CopyRank> rank(count);
    std::vector<std::string> labels(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& lib = libraries_[i];
        const auto owner = owner_of(lib.device().key);
        rank[i] = {is_partial(lib), owner && !owner->mine, copy_time(lib), i};
        labels[i] = copy_label(lib);
    }

    Pool pool;
    for (std::size_t i = 0; i < count; ++i) {
        if (wanted[i].empty()) continue;
        const auto& lib = libraries_[i];
        const auto owner = owner_of(lib.device().key).value_or(default_owner());
        auto messages = lib.messages(wanted[i]);
        if (!messages) return std::unexpected(std::move(messages.error()));
        const OwnerTexts texts(owner);
        model::SharedValue<model::CopyRef> from;
        if (count > 1) from = model::CopyRef{labels[i], rank[i].taken};
        for (auto& m : *messages) {
            m.chat_id += static_cast<std::int64_t>(i) * id_stride;
            if (!owner.mine) seen_from_user(m, owner, texts, own);
            m.source_copy = from;
        }
        pool.add(std::move(*messages), static_cast<std::uint32_t>(i));
    }
    const std::size_t n = pool.size();
    pool.dropped.assign(n, 0);
    drop_restored(pool);

    // Copies of one id, chained in position order.
    std::vector<std::uint32_t> next(n, none);
    ids::IdNumbers numbers;
    numbers.reserve(n);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chain;  // by id number: first, last
    std::vector<std::uint32_t> heads;
    constexpr std::uint32_t ahead = 8;
    for (std::uint32_t p = 0; p < n; ++p) {
        if (p + ahead < n) numbers.prefetch(pool[p + ahead].guid);
        const auto& guid = pool[p].guid;
        if (pool.dropped[p] || is_synthetic(guid)) continue;
        const std::uint32_t id = numbers.of(guid);
        if (id == chain.size()) {
            chain.emplace_back(p, p);
            continue;
        }
        auto& at = chain[id];
        if (at.first == at.second) heads.push_back(at.first);
        next[at.second] = p;
        at.second = p;
    }
    numbers = {};

    std::uint64_t combined = 0;
    for (const std::uint32_t head : heads) {
        std::uint32_t kept = head;
        bool mixed = false;
        for (std::uint32_t p = next[head]; p != none; p = next[p]) {
            mixed = mixed || pool.source[p] != pool.source[head];
            if (better(rank[pool.source[kept]], rank[pool.source[p]])) kept = p;
        }
        if (!mixed) continue;
        std::vector<model::CopyNote> notes;
        for (std::uint32_t p = head; p != none; p = next[p]) {
            if (pool.source[p] == pool.source[kept]) continue;
            pool.dropped[p] = 1;
            ++combined;
            if (auto& copies = pool[kept].copies_dropped; copies < 255) ++copies;
            auto found = differences(pool[kept], pool[p]);
            if (!found.empty()) notes.push_back({labels[pool.source[p]], rank[pool.source[p]].taken, std::move(found)});
        }
        if (!notes.empty()) pool[kept].history.edit().copy_notes = std::move(notes);
    }

    // Newer copies of the same device and kind, best first: latest copy time, then later index.
    std::vector<std::vector<std::size_t>> newer(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (wanted[i].empty()) continue;
        const auto& lib = libraries_[i];
        for (std::size_t j = 0; j < count; ++j) {
            const auto& other = libraries_[j];
            if (j != i && other.device().key == lib.device().key && other.kind() == lib.kind() &&
                rank[j].taken > rank[i].taken)
                newer[i].push_back(j);
        }
        std::ranges::sort(newer[i], [&](std::size_t a, std::size_t b) {
            return rank[a].taken != rank[b].taken ? rank[a].taken > rank[b].taken : a > b;
        });
    }
    std::vector<std::optional<std::unordered_set<std::string>>> ids(count);
    for (std::size_t p = 0; p < n; ++p) {
        auto& m = pool[p];
        const auto from = pool.source[p];
        if (pool.dropped[p] || newer[from].empty() || is_synthetic(m.guid) || m.history->logged_from) continue;
        if (!reportable(libraries_[from].kind(), m.guid)) continue;
        for (const std::size_t j : newer[from]) {
            if (!ids[j]) {
                auto all = libraries_[j].all_ids();
                if (!all) return std::unexpected(all.error());
                ids[j] = std::move(*all);
            }
            if (ids[j]->contains(m.guid)) continue;
            m.history.edit().not_in_newer_copy = model::CopyRef{labels[j], rank[j].taken};
            break;
        }
    }

    // What only the merging needed goes before the result is built: a heavy history's peak.
    decltype(chain)().swap(chain);
    decltype(next)().swap(next);
    decltype(ids)().swap(ids);
    for (std::uint32_t p = 0; p < n; ++p)
        if (pool.dropped[p]) pool[p] = model::Message{};

    // Date order, ties in position order: the positions are sorted, then the messages follow them.
    std::vector<std::uint32_t> order;
    order.reserve(n);
    for (std::uint32_t p = 0; p < n; ++p)
        if (!pool.dropped[p]) order.push_back(p);
    by_date(order, pool);
    library::LoadedHistory out;
    out.combined = combined;
    out.messages = gather(pool, order);
    for (std::size_t i = 0; i < out.messages.size(); ++i) out.messages[i].number = i + 1;
    memory::give_back();
    return out;
}

std::vector<library::SourceSnapshot> Workspace::snapshots() const {
    std::set<std::string_view> keys;
    for (const auto& lib : libraries_) keys.insert(lib.device().key);
    std::vector<library::SourceSnapshot> out;
    for (const auto& lib : libraries_) {
        for (auto& s : lib.snapshots()) {
            if (keys.size() > 1) s.owner = owner_of(s.device.key);
            out.push_back(std::move(s));
        }
    }
    return out;
}

}  // namespace tk_core::workspace
