#include "whatsapp/messages.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/memory.hpp"
#include "common/text.hpp"
#include "foundation/backup_files.hpp"
#include "decoders/proto.hpp"
#include "whatsapp/calls.hpp"
#include "whatsapp/chats.hpp"
#include "whatsapp/linked_rows.hpp"
#include "whatsapp/message_rows.hpp"
#include "whatsapp/reactions.hpp"
#include "whatsapp/senders.hpp"
#include "whatsapp/storage_tables.hpp"
#include "whatsapp/text_arena.hpp"

namespace tk_core::whatsapp {

namespace fs = std::filesystem;

namespace {

// The shared seconds-since-2001 rule (a negative fraction lies before its whole second);
// an unusable date reads as the Apple epoch.
time::UtcTime message_date(double seconds) {
    return time::seconds_since_2001(seconds).value_or(time::UtcTime::apple_epoch());
}

bool is_system_notice(const MessageRow& r) { return (r.type == 6 || r.type == 10) && !r.from_me; }

std::optional<std::string_view> sender_jid(const MessageRow& r) {
    if (r.member_jid) return *r.member_jid;
    if (r.from_jid && !is_group_jid(*r.from_jid)) return *r.from_jid;
    if (r.session_type == 0 && r.contact_jid) return *r.contact_jid;
    return std::nullopt;
}

void set_sender(model::Message& m, const MessageRow& r, Senders& senders) {
    if (r.from_me) {
        m.sender_label = "Me";
    } else if (is_system_notice(r)) {
        m.sender_label = "WhatsApp";
    } else if (auto jid = sender_jid(r)) {
        const auto& who = senders.resolve(*jid, r.member_name, r.push_name);
        m.sender_label = who.name;
        m.sender_handle = who.handle;
    } else {
        m.sender_label = "Unknown sender";
    }
}

std::optional<std::string> mime_type(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    std::string ext(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
    std::ranges::transform(ext, ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},       {"gif", "image/gif"},
        {"heic", "image/heic"}, {"webp", "image/webp"}, {"mp4", "video/mp4"},       {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"}, {"aac", "audio/aac"},   {"m4a", "audio/mp4"},       {"ogg", "audio/ogg"},
        {"opus", "audio/ogg"}, {"pdf", "application/pdf"}, {"vcf", "text/vcard"},
    };
    for (const auto& [e, type] : table) {
        if (e == ext) return std::string(type);
    }
    return std::nullopt;
}

// The two places a stored media path may have, as "domain-relative path" texts.
std::array<std::string, 2> domain_paths(std::string_view stored) {
    std::array<std::string, 2> out;
    out[0].reserve(media_domain.size() + 9 + stored.size());
    out[0].append(media_domain).append("-Message/").append(stored);
    out[1].reserve(media_domain.size() + 1 + stored.size());
    out[1].append(media_domain).append("-").append(stored);
    return out;
}

// Where the media of a source are, with the database's own folder resolved once per read (a
// backup's files are checked by the backup's own rule, its folders looked at once per read).
struct Root {
    const MediaPlace& place;
    fs::path resolved;  // empty unless media lie beside the database
    std::optional<library::BackupLookup> backup;

    explicit Root(const MediaPlace& p) : place(p) {
        if (!p.backup_dir.empty()) backup.emplace(p.backup_dir);
        if (!p.backup_dir.empty() || p.own_dir.empty()) return;
        std::error_code ec;
        resolved = fs::weakly_canonical(p.own_dir, ec);
        if (ec) resolved = p.own_dir;
    }

    // An existing regular file whose real path (links followed) lies inside the root.
    bool holds_file(const fs::path& p) const {
        std::error_code ec;
        const auto real = fs::canonical(p, ec);
        if (ec || !fs::is_regular_file(real, ec)) return false;
        const auto rel = real.lexically_relative(resolved);
        return !rel.empty() && *rel.begin() != ".." && rel != ".";
    }
};

struct Located {
    std::optional<fs::path> path;
    bool present = false;
};

// The container keeps media under "Message/" beside the database, as the backup's first name
// form does; a path that climbs out of the folder is never looked at.
Located locate_own(const Root& root, std::string_view stored) {
    const fs::path rel = fs::path(stored).lexically_normal();
    if (rel.empty() || rel.has_root_path() || *rel.begin() == "..") return {};
    const fs::path candidates[] = {root.place.own_dir / "Message" / rel, root.place.own_dir / rel};
    for (const auto& c : candidates) {
        if (root.holds_file(c)) return {c, true};
    }
    return {candidates[0], false};
}

// media_file's place with whether the backup holds the file there.
library::BackupPlace find_media(const library::BackupLookup& backup, std::string_view stored) {
    const auto names = media_hashes(stored);
    auto first = backup.find(names[0]);
    if (first.held) return first;
    // Most media are not in the backup: the second name's place is looked up only if it may be.
    if (!backup.lacks(names[1])) {
        auto second = backup.find(names[1]);
        if (second.held) return second;
    }
    return {std::move(first.path), false};
}

Located locate(const Root& root, std::string_view stored) {
    if (root.backup) {
        auto found = find_media(*root.backup, stored);
        return {std::move(found.path), found.held};
    }
    if (!root.place.own_dir.empty()) return locate_own(root, stored);
    return {};
}

std::optional<model::Attachment> attachment(const MessageRow& r, const Root& root) {
    if (r.media_path && !r.media_path->empty()) {
        const std::string_view stored = *r.media_path;
        const auto slash = stored.rfind('/');
        model::Attachment a;
        a.name = std::string(slash == std::string_view::npos ? stored : stored.substr(slash + 1));
        a.mime_type = mime_type(a.name);
        auto where = locate(root, stored);
        if (where.path) a.path = where.path->string();
        a.size = static_cast<std::uint64_t>(r.file_size);
        a.state = where.present ? model::AttachmentState::present : model::AttachmentState::missing;
        return a;
    }
    if (!r.has_media_item || r.type < 1 || r.type > 3) return std::nullopt;
    static constexpr std::string_view kinds[] = {"Photo", "Video", "Audio"};
    model::Attachment a;
    a.name = fmt::format("{} (not saved {})", kinds[r.type - 1],
                         root.place.backup_dir.empty() ? "in this copy" : "on the phone");
    a.size = static_cast<std::uint64_t>(r.file_size);
    a.state = model::AttachmentState::missing;
    return a;
}

std::string text_of(const MessageRow& r, bool has_attachment) {
    std::string base;
    if (r.text && !text::is_blank(*r.text)) {
        base = *r.text;
    } else if ((r.type == 1 || r.type == 2) && r.media_title && !text::is_blank(*r.media_title)) {
        base = *r.media_title;
    }
    const auto code = [&] { return fmt::format("[WhatsApp message type {}]", r.type); };
    if (is_system_notice(r)) return base.empty() ? fmt::format("WhatsApp system notice (type {})", r.type) : base;
    if (r.type == 14) {
        if (!base.empty()) return fmt::format("{} {}", code(), base);
        if (has_attachment) return code();
        return "[WhatsApp message type 14: no content stored. Public exporters read this type as a message deleted "
               "for everyone; not confirmed by this app]";
    }
    if (r.type >= 0 && r.type <= 3) {
        if (!base.empty()) return base;
        return has_attachment ? std::string() : code();
    }
    return base.empty() ? code() : fmt::format("{} {}", code(), base);
}

// "wa:" and the stanza id, else "wa-row:" and the row id; put together by hand, as it is made for every row.
std::string guid(const MessageRow& r) {
    std::string out;
    if (r.stanza_id && !r.stanza_id->empty()) {
        out.reserve(3 + r.stanza_id->size());
        return out.append("wa:").append(*r.stanza_id);
    }
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), r.id).ptr;
    return out.append("wa-row:").append(digits, end);
}

model::Message build(const MessageRow& r, const Root& root, const Directory& directory, const contacts::Contacts& contacts,
                     Senders& senders) {
    model::Message m;
    m.guid = guid(r);
    m.chat_id = r.chat;
    m.row_id = r.id;
    m.date = message_date(r.date);
    m.is_from_me = r.from_me;
    set_sender(m, r, senders);
    m.service = "WhatsApp";
    m.kind = is_system_notice(r) ? model::MessageKind::event : model::MessageKind::message;
    if (auto a = attachment(r, root)) m.attachments.push_back(std::move(*a));
    m.text = text_of(r, !m.attachments.empty());
    if (r.metadata) {
        if (auto stanza = quoted_stanza(*r.metadata)) m.reply_to = fmt::format("wa:{}", *stanza);
    }
    if (r.receipt_info) {
        // Most receipts hold no reaction: the list is made only for one that does.
        if (auto found = reactions(*r.receipt_info, m.date, directory, contacts); !found.empty())
            m.reactions = std::move(found);
    }
    return m;
}

// The chats asked for that may hold messages.
std::vector<std::int64_t> message_chats(std::span<const std::int64_t> chat_ids) {
    std::vector<std::int64_t> ids;
    for (auto id : chat_ids) {
        if (id < call_only_base) ids.push_back(id);
    }
    std::ranges::sort(ids);
    const auto [end, last] = std::ranges::unique(ids);
    ids.erase(end, last);
    return ids;
}

std::string id_list(const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return "-1";
    return fmt::format("{}", fmt::join(ids, ","));
}

// Whether the chats (sorted) name every session. The join on the session keeps only rows of a
// session then, and a row whose session is not an integer is unreadable either way, so the
// list need not be looked up for every row.
bool every_session(sqlite::Connection& db, const std::vector<std::int64_t>& ids) {
    auto st = db.prepare("select Z_PK from ZWACHATSESSION");
    if (!st) return false;
    bool all = true;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        const auto id = row.integer(0);
        all = all && id && std::ranges::binary_search(ids, *id);
    });
    return all && end == sqlite::Step::done;
}

// Whether the chats are enough of the sessions that one pass over the message table beats
// looking each chat up.
bool most_chats(sqlite::Connection& db, std::size_t wanted) {
    constexpr std::size_t share = 4;
    auto st = db.prepare("select count(*) from ZWACHATSESSION");
    if (!st || st->step() != sqlite::Step::row) return false;
    const auto sessions = st->integer(0).value_or(0);
    return sessions >= 0 && wanted * share >= static_cast<std::uint64_t>(sessions);
}

// Room for the rows of every chat, asked for at once: rows grown one by one are moved several
// times. The message table's largest key is about its number of rows.
std::size_t likely_rows(sqlite::Connection& db) {
    constexpr std::int64_t most = std::int64_t{1} << 24;
    auto st = db.prepare("select max(Z_PK) from ZWAMESSAGE");
    if (!st || st->step() != sqlite::Step::row) return 0;
    const auto largest = st->opt_integer(0).value_or(std::nullopt).value_or(0);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(largest, 0, most));
}

// Where a row's message lies, in date order (then row order) of the rows.
struct Place {
    DateKey date;
    std::int64_t id = 0;
    std::size_t share = 0;
    std::size_t at = 0;  // the row's number in its share
};

// The rows of one range of row ids (or of every row), with the texts they view, or the rows'
// messages when they are made as they are read.
struct Share {
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    std::vector<MessageRow> rows;
    std::vector<model::Message> made;
    std::vector<Place> places;
    TextArena arena;
    std::optional<sqlite::Error> error;
    // A row pointed by a value only the joined statement reads exactly.
    bool odd = false;
};

// How the shares read their rows: the statement, and the rows it looks up (none: it joins them).
struct Reading {
    std::string sql;
    const LinkedRows* linked = nullptr;
};

// What a message is made with.
struct Maker {
    const Root& root;
    const Directory& directory;
    const contacts::Contacts& contacts;
};

// Consecutive ranges of row ids covering the table, one per share of a large read; none when
// the read is small or the row ids are not plain integers.
std::vector<std::pair<std::int64_t, std::int64_t>> share_ranges(sqlite::Connection& db, std::size_t likely) {
    constexpr std::size_t rows_per_share = 50'000;
    const auto shares = std::clamp<std::size_t>(likely / rows_per_share, 1, 4);
    if (shares < 2) return {};
    auto st = db.prepare("select min(Z_PK), max(Z_PK) from ZWAMESSAGE");
    if (!st || st->step() != sqlite::Step::row) return {};
    const auto lo = st->integer(0), hi = st->integer(1);
    if (!lo || !hi || *lo < 0 || *hi < *lo) return {};
    // Counted from the lowest id without a sign, so ids near the largest integer cannot overflow.
    const auto span = static_cast<std::uint64_t>(*hi - *lo);
    const std::uint64_t step = span / shares + 1;
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (std::uint64_t from = 0; from <= span; from += step)
        out.emplace_back(*lo + static_cast<std::int64_t>(from), *lo + static_cast<std::int64_t>(std::min(span, from + step - 1)));
    return out;
}

// Reads the share's rows; with a maker each row's message is made at once from the statement's
// values, so that no copy of the row is kept. Stops at an odd row.
void read_share(sqlite::Connection& db, const Reading& reading, std::size_t number, Share& share, std::size_t likely,
                const Maker* maker) {
    auto st = db.prepare(reading.sql);
    if (!st) {
        share.error = st.error();
        return;
    }
    if (share.range) {
        if (auto bound = st->bind_all(share.range->first, share.range->second); !bound) {
            share.error = bound.error();
            return;
        }
    }
    if (maker) {
        if (share.made.capacity() < likely) share.made.reserve(likely);
        memory::prefer_large_pages(share.made);
    } else {
        share.rows.reserve(likely);
        memory::prefer_large_pages(share.rows);
    }
    share.places.reserve(likely);
    std::optional<Senders> senders;
    if (maker) senders.emplace(maker->directory, maker->contacts);
    TextArena* arena = maker ? nullptr : &share.arena;
    sqlite::Step step;
    while ((step = st->step()) == sqlite::Step::row) {
        const auto& row = *st;
        auto r = reading.linked ? read_linked_row(row, *reading.linked, arena, share.odd) : read_joined_row(row, arena);
        if (share.odd) return;
        if (!r) continue;
        if (maker) {
            share.places.push_back({r->date_key, r->id, number, share.made.size()});
            share.made.push_back(build(*r, maker->root, maker->directory, maker->contacts, *senders));
        } else {
            share.places.push_back({r->date_key, r->id, number, share.rows.size()});
            share.rows.push_back(*r);
        }
    }
    // A damaged table must fail the read, not end it early as if complete.
    if (step == sqlite::Step::error) share.error = st->error();
}

// The rows' messages in the order of the places, made in place; a large read is shared out over
// several threads.
std::vector<model::Message> build_all(const std::vector<Share>& shares, const std::vector<Place>& places,
                                      const Root& root, const Directory& directory, const contacts::Contacts& contacts) {
    constexpr std::size_t rows_per_thread = 20'000;
    // The result is asked for at once, in large pages.
    std::vector<model::Message> out;
    out.reserve(places.size());
    memory::prefer_large_pages(out);
    out.resize(places.size());
    const auto threads = std::clamp<std::size_t>(places.size() / rows_per_thread, 1,
                                                 std::max(std::thread::hardware_concurrency(), 1u));
    const auto make = [&](std::size_t k) {
        Senders senders(directory, contacts);
        for (auto i = places.size() * k / threads; i < places.size() * (k + 1) / threads; ++i)
            out[i] = build(shares[places[i].share].rows[places[i].at], root, directory, contacts, senders);
    };
    {
        std::vector<std::jthread> workers;
        for (std::size_t k = 1; k < threads; ++k) workers.emplace_back(make, k);
        make(0);
    }
    return out;
}

// The messages made by the shares, in the order of the places; the first share's room holds them all.
std::vector<model::Message> in_place_order(std::vector<Share>& shares, const std::vector<Place>& places) {
    std::vector<std::size_t> first(shares.size());
    std::vector<model::Message> out = std::move(shares.front().made);
    out.reserve(places.size());
    for (std::size_t k = 1; k < shares.size(); ++k) {
        first[k] = out.size();
        std::ranges::move(shares[k].made, std::back_inserter(out));
        shares[k].made = {};
    }
    std::vector<std::size_t> from(places.size());
    bool moved = false;
    for (std::size_t i = 0; i < places.size(); ++i) {
        from[i] = first[places[i].share] + places[i].at;
        moved = moved || from[i] != i;
    }
    if (moved) memory::permute(out, from);
    return out;
}

using Read = std::expected<std::vector<model::Message>, library::Error>;

// The messages of the rows the reading gives, in date order, then row order: each range of row
// ids read through a connection of its own, the first through `db`, the others at once through
// `others`. None when a share met an odd row.
std::optional<Read> read_shares(sqlite::Connection& db, std::vector<sqlite::Connection>& others,
                                const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                                const Reading& reading, std::size_t likely, const Maker& maker) {
    std::vector<Share> shares(std::max<std::size_t>(ranges.size(), 1));
    for (std::size_t k = 0; k < ranges.size(); ++k) shares[k].range = ranges[k];
    // Rows read at once on several threads are made into messages there; the rows of one read are
    // kept and made on several threads afterwards.
    const Maker* now = shares.size() > 1 ? &maker : nullptr;
    // The first share's messages become the result, with room for every row from the start.
    if (now) shares.front().made.reserve(likely);
    {
        std::vector<std::jthread> readers;
        for (std::size_t k = 1; k < shares.size(); ++k)
            readers.emplace_back([&, k] { read_share(others[k - 1], reading, k, shares[k], likely / shares.size(), now); });
        read_share(db, reading, 0, shares[0], likely / shares.size(), now);
    }
    if (std::ranges::any_of(shares, &Share::odd)) return std::nullopt;
    std::vector<Place> places;
    for (auto& share : shares) {
        if (share.error) return std::unexpected(library::Error::from_database(*share.error));
        if (places.empty()) {
            places = std::move(share.places);
        } else {
            places.insert(places.end(), share.places.begin(), share.places.end());
        }
        share.places = {};
    }
    const auto before = [](const Place& a, const Place& b) {
        const int c = compare(a.date, b.date);
        return c != 0 ? c < 0 : a.id < b.id;
    };
    // Rows are mostly stored in date order already.
    if (!std::ranges::is_sorted(places, before)) std::ranges::sort(places, before);
    if (now) return in_place_order(shares, places);
    return build_all(shares, places, maker.root, maker.directory, maker.contacts);
}

// The messages of every readable row of the chats in date order, then row order. A large read
// of most chats is split into ranges of row ids read at once, each through a connection of its
// own; the statements are stepped to their end before anything else is asked of the database.
Read read_messages(sqlite::Connection& db, std::span<const std::int64_t> chat_ids, const Root& root,
                   const Directory& directory, const contacts::Contacts& contacts) {
    auto tables = StorageTables::read(db);
    if (!tables) return std::unexpected(tables.error());
    const auto ids = message_chats(chat_ids);
    const bool scan = most_chats(db, ids.size());
    if (!scan) add_indexes(db);
    const auto likely = likely_rows(db);
    auto ranges = scan ? share_ranges(db, likely) : decltype(share_ranges(db, likely)){};
    // Every share but the first reads through a connection of its own, opened before any thread starts.
    std::vector<sqlite::Connection> others;
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        auto other = db.reopen();
        if (!other) break;
        others.push_back(std::move(*other));
    }
    if (others.size() + 1 < ranges.size()) ranges.clear();
    const auto listed = scan && every_session(db, ids) ? std::nullopt : std::optional(id_list(ids));
    const bool ranged = !ranges.empty();
    const Maker maker{root, directory, contacts};
    // Reading most chats, the rows messages point at are read once each rather than joined to
    // every message. Anything that reading does not settle (an odd row, a failure) is left to the
    // joined statement, which gives what the engine gives.
    if (scan) {
        if (auto linked = LinkedRows::read(db, others, *tables)) {
            const Reading reading{message_statement(*tables, RowShape::linked, listed, scan, ranged), &*linked};
            if (auto read = read_shares(db, others, ranges, reading, likely, maker); read && *read) return std::move(*read);
        }
    }
    const Reading joined{message_statement(*tables, RowShape::joined, listed, scan, ranged), nullptr};
    // The joined statement finds no row odd.
    return std::move(*read_shares(db, others, ranges, joined, likely, maker));
}

std::expected<void, library::Error> add_calls(std::vector<model::Message>& out, sqlite::Connection& chat_storage,
                                              sqlite::Connection& call_history, const Directory& directory,
                                              const contacts::Contacts& contacts, std::span<const std::int64_t> chat_ids) {
    const auto calls = load_calls(call_history);
    if (!calls) return std::unexpected(calls.error());
    const auto placement = place(chat_storage, *calls, directory, contacts);
    if (!placement) return std::unexpected(placement.error());
    const std::unordered_set<std::int64_t> wanted(chat_ids.begin(), chat_ids.end());
    for (const auto& call : *calls) {
        const auto chat = placement->chat_of_call.at(call.id);
        if (wanted.contains(chat)) out.push_back(call_message(call, chat, directory, contacts));
    }
    std::ranges::stable_sort(out, {}, &model::Message::date);
    return {};
}

}  // namespace

std::expected<std::vector<model::Message>, library::Error> messages(sqlite::Connection& chat_storage,
                                                                    sqlite::Connection* call_history,
                                                                    const Directory& directory,
                                                                    const contacts::Contacts& contacts,
                                                                    const MediaPlace& media,
                                                                    std::span<const std::int64_t> chat_ids) {
    std::vector<model::Message> out;
    if (chat_ids.empty()) return out;
    const Root root(media);
    auto read = read_messages(chat_storage, chat_ids, root, directory, contacts);
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    if (call_history) {
        if (auto added = add_calls(out, chat_storage, *call_history, directory, contacts, chat_ids); !added)
            return std::unexpected(added.error());
    }
    return out;
}

fs::path media_file(const fs::path& backup_dir, std::string_view stored) {
    return find_media(library::BackupLookup(backup_dir), stored).path;
}

std::array<std::string, 2> media_hashes(std::string_view stored) {
    auto paths = domain_paths(stored);
    return {library::sha1_hex(paths[0]), library::sha1_hex(paths[1])};
}

std::optional<std::string> quoted_stanza(std::string_view metadata) {
    auto fields = proto::fields(metadata);
    if (!fields) return std::nullopt;
    auto id = proto::string(*fields, 5);
    if (!id || id->size() < 8 || id->size() > 64) return std::nullopt;
    const bool plain = std::ranges::all_of(*id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!plain) return std::nullopt;
    return id;
}

}  // namespace tk_core::whatsapp
