/*
 * Turns loaded messages, a filter and the user's options into an ExportJob, and answers questions
 * about the finished job. The make() overloads lead either to from_owned(), which owns and may
 * rearrange the messages, or straight to finish() over a shared list that need not be copied. Both
 * gather the ledger of the saved export's other runs before filtering, and finish() then orders,
 * numbers and compares the messages. Its order of steps matters: later tables are keyed by the
 * final numbers. refusal() is a separate question, since a job that cannot be exported, such as an
 * empty one, is still built.
 */
#include "exporting/job.hpp"

#include <algorithm>
#include <cctype>
#include <span>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/hashing.hpp"
#include "common/text.hpp"
#include "contacts/contacts.hpp"
#include "platform/host.hpp"
#include "platform/platform.hpp"
#include "library/labels.hpp"

namespace tk_core::exporting {

namespace {

library::Error sentence(std::string text) { return library::Error::other(std::move(text)); }

// Shared by both ways into finish(), so a supplement without an earlier export is refused with the
// same words.
library::Error supplement_alone() {
    return sentence(
        "A supplement needs the earlier export to continue from. Choose it with \"Compare with an earlier export\".");
}

// Why a supplement holds nothing, told as it is: where the messages these choices select already are.
std::string nothing_new(const compare::Earlier& e, const AlreadyHeld& held, bool other_runs) {
    const std::string generated = e.generated.empty() ? std::string() : " (" + e.generated + ")";
    // With other runs in play the counts in `held` are not used, as the sentence names no single
    // place.
    if (other_runs) {
        return fmt::format("Nothing is new since export {}{} or any other run of this saved export: every message "
                           "these choices select is in one of them.",
                           e.export_id, generated);
    }
    std::string where;
    // The cases run from one place to two. With 1 message in the earlier export and 2 in one it
    // continues, the last case speaks of 3 in total, then "1 is in it and 2 in an export it
    // continues".
    if (!held.in_series) {
        where = "every message these choices select is in it";
    } else if (!held.in_earlier) {
        where = "every message these choices select is in an export it continues";
    } else {
        where = fmt::format("of the {} these choices select, {} {} in it and {} in an export it continues",
                            tk_core::text::counted(held.in_earlier + held.in_series, "message", "messages"), held.in_earlier,
                            held.in_earlier == 1 ? "is" : "are", held.in_series);
    }
    return fmt::format("Nothing is new since export {}{}: {}.", e.export_id, generated, where);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Whether the PDF's pages carry stamps.
bool stamps_pdf(const ExportOptions& o) {
    // Stamps are put on pages, so the option alone is not enough: without "pdf" among the formats
    // there is no stamp to check or record.
    return o.stamps_pages() && std::ranges::find(o.formats, "pdf") != o.formats.end();
}

// A path that is set but empty counts as no comparison.
bool compared(const ExportOptions& o) { return o.compare_with && !o.compare_with->empty(); }

// What the export needs of the saved export's other runs.
ledger::Needs needs_of(const ExportOptions& o) {
    // Numbers and held messages matter to a supplement alone, which numbers on and leaves out what
    // is held. Stamps matter to any stamped PDF, compared or not.
    return {.numbers = o.supplemental, .messages = o.supplemental, .stamps = stamps_pdf(o)};
}

// Distinct apps, sorted by rank.
std::vector<std::string> ranked_apps(std::vector<std::string> apps) {
    std::sort(apps.begin(), apps.end(),
              [](const std::string& a, const std::string& b) { return app_rank(a) < app_rank(b); });
    apps.erase(std::unique(apps.begin(), apps.end()), apps.end());
    return apps;
}

std::vector<std::string> apps_of_messages(const NumberedMessages& messages) {
    std::vector<std::string> apps;
    for (const auto& m : messages) {
        // The list holds an app once, however many messages it has, so the linear search stays
        // short and a string is made only for a new app.
        const std::string_view app = model::app_of(m.service);
        if (std::find(apps.begin(), apps.end(), app) == apps.end()) apps.emplace_back(app);
    }
    return ranked_apps(std::move(apps));
}

// Whether the kept messages are all those loaded, in load order, already numbered as the export
// numbers them.
bool numbered_as_kept(std::span<const model::Message> loaded, std::span<const std::size_t> kept) {
    // Equal sizes mean the filter dropped nothing; the loop then asks for the numbers 1, 2, 3 and
    // so on. A list numbered 4, 5 fails at its first message and goes the way of the explicit
    // indexes.
    if (kept.size() != loaded.size()) return false;
    for (std::size_t i = 0; i < loaded.size(); ++i)
        if (loaded[i].number != i + 1) return false;
    return true;
}

std::string make_export_id(const time::UtcTime& generated, std::size_t count) {
    // The time, the process and the message count together make two exports unlikely to share a
    // seed. A time that does not fit in nanoseconds counts as 0.
    const std::string seed =
        fmt::format("{}{}{}", generated.unix_nanos().value_or(0), platform::current_pid(), count);
    const auto digest = hashing::sha256(seed);
    // Four bytes of the digest give eight hex digits: 0a 1b 2c 3d becomes "0A1B2C3D" after the
    // loop below.
    std::string id = hashing::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 4));
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

// ASCII letters, digits, space and "-" stay; other ASCII and any non-ASCII character that is
// neither alphabetic nor numeric become "_".
std::string clean_label(std::string_view label) {
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(label.data());
    const auto n = static_cast<int32_t>(label.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves i past one character and sets c below zero for malformed bytes, which therefore
        // end as "_" further down. "Ann & Bob/2" becomes "Ann _ Bob_2".
        U8_NEXT(p, i, n, c);
        if (c >= 0 && c < 0x80) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == ' ' || c == '-';
            out.push_back(keep ? static_cast<char>(c) : '_');
            continue;
        }
        const int8_t type = c < 0 ? int8_t{U_UNASSIGNED} : u_charType(c);
        const bool alnum = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                                      type == U_LETTER_NUMBER || type == U_OTHER_NUMBER);
        if (alnum) {
            // Copies the character's own bytes from start to i, so letters of any script stay as
            // they were written.
            out.append(label.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            out.push_back('_');
        }
    }
    return out;
}

std::string collapse_spaces(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    // A space is written only before a word that follows another, so spaces at either end vanish:
    // "  a  b " gives "a b".
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        // Only spaces were left, so there is no further word.
        if (i == start) break;
        if (!out.empty()) out.push_back(' ');
        out.append(s.substr(start, i - start));
    }
    return out;
}

// The first `count` characters of well-formed UTF-8.
std::string first_chars(std::string_view s, std::size_t count) {
    // Steps by code points, not bytes, so the cut never falls inside a character: for a count of
    // 1, a two-byte "é" is kept whole.
    std::size_t i = 0;
    for (std::size_t k = 0; k < count && i < s.size(); ++k) {
        int32_t j = static_cast<int32_t>(i);
        U8_FWD_1(reinterpret_cast<const uint8_t*>(s.data()), j, static_cast<int32_t>(s.size()));
        i = static_cast<std::size_t>(j);
    }
    return std::string(s.substr(0, i));
}

// Leaves the conversations that give the export a message: a cover or a name that listed the others
// would say the export holds what it does not. With no message, the chosen ones stay.
void keep_held(std::vector<model::ChatSummary>& chats, const NumberedMessages& messages) {
    if (messages.empty()) return;
    std::unordered_set<std::int64_t> held;
    for (const auto& m : messages) held.insert(m.chat_id);
    std::erase_if(chats, [&](const model::ChatSummary& c) { return !held.contains(c.id); });
}

// A handle compared as its contact key, or as written when it has none.
std::string handle_key(std::string_view handle) {
    auto key = contacts::key(handle);
    return key.empty() ? std::string(handle) : key;
}

// The chats whose entries must name their conversation, so that another conversation never reads
// as part of the user's one-to-one chat: with several conversations, every group chat, and every
// one-to-one chat with someone not picked (with nobody picked, unless all are with one person).
std::unordered_map<std::int64_t, std::string> chats_to_name(const std::vector<model::ChatSummary>& chats,
                                                            const ExportOptions& options) {
    std::unordered_map<std::int64_t, std::string> out;
    // With a single conversation there is nothing to confuse it with, so no entry names it.
    if (chats.size() < 2) return out;
    std::unordered_set<std::string> picked;
    for (const auto& p : options.people)
        for (const auto& h : p.handles) picked.insert(handle_key(h));
    // With nobody picked, a person is told by the chat's title: one-to-one chats under one title
    // count as the same person. The views point into `chats`, which outlives the set.
    std::unordered_set<std::string_view> direct_titles;
    for (const auto& c : chats)
        if (!c.is_group) direct_titles.insert(c.title);
    for (const auto& c : chats) {
        // `home` marks a chat that needs no name. It starts false for a group or a chat without
        // participants, and once false it stays so; the loop below demands that every participant
        // be picked.
        bool home = !c.is_group && !c.participants.empty();
        if (home && picked.empty()) home = direct_titles.size() == 1;
        for (const auto& p : c.participants)
            if (home && !picked.empty()) home = picked.contains(handle_key(p.handle));
        if (!home) out.emplace(c.id, c.title);
    }
    return out;
}

}  // namespace

HostInfo HostInfo::detect() {
    const auto d = platform::describe_host();
    return HostInfo{d.model, d.computer_name, d.os};
}

// Sets the order of sources in a by-source export and in names. An app not listed here gets 2,
// which puts it after WhatsApp and before Voicemail.
int app_rank(std::string_view app) {
    if (app == "Messages") return 0;
    if (app == "WhatsApp") return 1;
    if (app == "Voicemail") return 3;
    return 2;
}

std::expected<ExportJob, library::Error> ExportJob::make(const Store& store, filter::Filter filter,
                                                         ExportOptions options, HostInfo host) {
    auto all_chats = store.chats();
    if (!all_chats) return std::unexpected(all_chats.error());
    // Only the filter's chats are loaded, while the list of chats is taken whole; finish() narrows
    // it to the chosen ones.
    auto loaded = store.load(filter.chat_ids);
    if (!loaded) return std::unexpected(loaded.error());
    return from_owned(store.snapshots(), std::move(*all_chats), std::move(*loaded), std::move(filter),
                      std::move(options), std::move(host));
}

std::expected<ExportJob, library::Error> ExportJob::make(const Store& store,
                                                         const std::vector<model::ChatSummary>& all_chats,
                                                         std::shared_ptr<const std::vector<model::Message>> loaded,
                                                         std::uint64_t combined, filter::Filter filter,
                                                         ExportOptions options, HostInfo host) {
    return make(store.snapshots(), all_chats, std::move(loaded), combined, std::move(filter), std::move(options),
                std::move(host));
}

std::expected<ExportJob, library::Error> ExportJob::make(std::vector<SourceSnapshot> snapshots,
                                                         const std::vector<model::ChatSummary>& all_chats,
                                                         std::shared_ptr<const std::vector<model::Message>> loaded,
                                                         std::uint64_t combined, filter::Filter filter,
                                                         ExportOptions options, HostInfo host) {
    // A null list is taken as an empty one, so the code below can dereference it.
    if (!loaded) loaded = std::make_shared<const std::vector<model::Message>>();
    // A comparison reads every loaded message and a supplement drops some before filtering: that
    // rare case works on a copy of them all.
    if (compared(options)) {
        // from_owned() moves messages about and edits them, which the shared, const list does not
        // allow.
        library::LoadedHistory copy{*loaded, combined};
        return from_owned(std::move(snapshots), all_chats, std::move(copy), std::move(filter), std::move(options),
                          std::move(host));
    }
    if (options.supplemental) return std::unexpected(supplement_alone());
    // No earlier export here, hence the null pointer; the ledger still covers the series, which
    // the stamp check needs.
    auto ledger = ledger::Ledger::gather(nullptr, options.series, needs_of(options));
    if (!ledger) return std::unexpected(sentence(ledger.error().message()));
    auto selection = filter::select(*loaded, filter);
    // Numbered as filter::apply numbers them, without a copy.
    NumberedMessages kept = numbered_as_kept(*loaded, selection.kept)
                                ? NumberedMessages(std::move(loaded))
                                : NumberedMessages(std::move(loaded), std::move(selection.kept));
    return finish(std::move(snapshots), all_chats, std::move(kept), selection.stats, combined, std::nullopt,
                  std::move(*ledger), {}, std::move(filter), std::move(options), std::move(host));
}

std::expected<ExportJob, library::Error> ExportJob::from_owned(std::vector<SourceSnapshot> snapshots,
                                                               const std::vector<model::ChatSummary>& all_chats,
                                                               library::LoadedHistory loaded, filter::Filter filter,
                                                               ExportOptions options, HostInfo host) {
    std::vector<model::Message> messages = std::move(loaded.messages);
    std::optional<compare::Earlier> earlier;
    std::unordered_map<std::string, std::string> texts;
    if (compared(options)) {
        auto read = compare::read_series(*options.compare_with, options.series);
        if (!read) return std::unexpected(sentence(read.error().message()));
        earlier = std::move(*read);
        // Taken from every loaded message before any is dropped, so the comparison can still find
        // the text of one that the filter leaves out. For a repeated guid the last text stays.
        for (const auto& m : messages) texts.insert_or_assign(m.guid, m.text);
    } else if (options.supplemental) {
        return std::unexpected(supplement_alone());
    }
    // Every mode answers to the whole saved export, whichever run it is compared with.
    auto ledger = ledger::Ledger::gather(earlier ? &*earlier : nullptr, options.series, needs_of(options));
    if (!ledger) return std::unexpected(sentence(ledger.error().message()));
    std::vector<model::Message> held;  // a supplement's messages that a run already holds
    if (options.supplemental) {
        // Messages no run holds come first and keep their order; the rest move to `held`. This
        // comes before the filter, so numbering and statistics see only what is new.
        const auto at = std::stable_partition(messages.begin(), messages.end(),
                                              [&](const model::Message& m) { return !ledger->holds(m.guid); });
        held.assign(std::make_move_iterator(at), std::make_move_iterator(messages.end()));
        messages.erase(at, messages.end());
    }
    auto filtered = filter::apply(std::move(messages), filter);
    // A supplement left with nothing says where what these choices select already is.
    AlreadyHeld already;
    // Counted only when the supplement came out empty, as only then does refusal() tell where the
    // messages are.
    if (filtered.messages.empty() && !held.empty()) {
        // The same filter runs over the held messages, so only those the choices select are
        // counted. `earlier` is set here: a supplement without a comparison has already returned,
        // and only a supplement fills `held`.
        for (const std::size_t i : filter::select(held, filter).kept)
            ++(earlier->rows.contains(held[i].guid) ? already.in_earlier : already.in_series);
    }
    auto job = finish(std::move(snapshots), all_chats, std::move(filtered.messages), filtered.stats, loaded.combined,
                      std::move(earlier), std::move(*ledger), std::move(texts), std::move(filter), std::move(options),
                      std::move(host));
    // finish() can fail, for instance for want of an order, and then there is no job to note this
    // in.
    if (job) job->already_held = already;
    return job;
}

std::expected<ExportJob, library::Error> ExportJob::finish(std::vector<SourceSnapshot> snapshots,
                                                           const std::vector<model::ChatSummary>& all_chats,
                                                           NumberedMessages messages, filter::FilterStats stats,
                                                           std::uint64_t combined,
                                                           std::optional<compare::Earlier> earlier,
                                                           ledger::Ledger ledger,
                                                           std::unordered_map<std::string, std::string> texts,
                                                           filter::Filter filter, ExportOptions options,
                                                           HostInfo host) {
    const std::unordered_set<std::int64_t> chosen(filter.chat_ids.begin(), filter.chat_ids.end());
    std::vector<model::ChatSummary> chats;
    // Walks the full list rather than the chosen ids, so the chats keep the order of `all_chats`
    // and an unknown id adds nothing.
    for (const auto& c : all_chats)
        if (chosen.contains(c.id)) chats.push_back(c);

    ExportJob job;
    job.messages = std::move(messages);
    job.stats = stats;
    job.apps = apps_of_messages(job.messages);
    // Taken before keep_held() removes chats without a message, so the job still knows how many
    // were chosen.
    job.selected = chats.size();
    keep_held(chats, job.messages);

    // Judged by the messages kept, not by the chats chosen: a chosen WhatsApp chat that gives no
    // message does not make the export mixed.
    if (job.apps.size() >= 2) {
        if (!options.order) {
            return std::unexpected(sentence(fmt::format(
                "This export mixes {}. Choose an order first: one timeline, or by source.", join(job.apps, ", "))));
        }
        if (*options.order == ExportOrder::by_source) {
            auto& all = job.messages.edit();
            // By app first, then by date. The sort is stable, so messages of one rank and the same
            // date stay in the order they had.
            std::stable_sort(all.begin(), all.end(), [](const model::Message& a, const model::Message& b) {
                const int ra = app_rank(model::app_of(a.service));
                const int rb = app_rank(model::app_of(b.service));
                if (ra != rb) return ra < rb;
                return a.date < b.date;
            });
            // The sort has moved the messages, so they are numbered again from 1 in their new
            // order.
            for (std::size_t i = 0; i < all.size(); ++i) all[i].number = i + 1;
        }
        // Forced on, whatever was chosen, as a reader of mixed entries could not otherwise tell
        // their source.
        options.show_service = true;
        job.mixed = true;
    }

    if (earlier && options.supplemental) {
        // Numbers go on from the highest one in the ledger: after 120, the supplement's message 1
        // becomes 121. This has to follow the renumbering above, which would undo it.
        for (auto& m : job.messages.edit()) m.number += ledger.highest_number();
    }
    if (earlier) {
        // Compared only now that the numbers are final, because number_now becomes the key under
        // which notes() looks up a change. A change with no number now gets no entry.
        job.comparison = compare::compare(*earlier, texts, job.messages);
        for (std::size_t i = 0; i < job.comparison->changed.size(); ++i)
            if (const auto n = job.comparison->changed[i].number_now) job.changed_at.emplace(*n, i);
    }

    // Keeps the snapshots that a remaining chat comes from. `sources` and `source_indexes` grow
    // together, so the same position in both means the same snapshot; copy_of() relies on that.
    std::unordered_set<std::uint64_t> source_indexes;
    for (const auto& c : chats) source_indexes.insert(c.source);
    for (std::size_t i = 0; i < snapshots.size(); ++i)
        if (source_indexes.contains(i)) {
            job.sources.push_back(std::move(snapshots[i]));
            job.source_indexes.push_back(i);
        }

    // Has to come before the next lines move `chats` and `options` away.
    job.named_chats = chats_to_name(chats, options);
    job.chats = std::move(chats);
    job.filter = std::move(filter);
    job.options = std::move(options);
    job.ledger = std::move(ledger);
    job.host = std::move(host);
    job.duplicates_dropped = combined;
    // Copies are summed over the exported messages only, whereas `combined` came with the whole
    // load.
    for (const auto& m : job.messages) job.further_copies += m.copies_dropped;
    job.generated = time::UtcTime::now();
    job.export_id = make_export_id(job.generated, job.messages.size());
    // Last: its keys view the messages as they now stand.
    job.number_by_guid.reserve(job.messages.size());
    for (const auto& m : job.messages) job.number_by_guid.insert_or_assign(m.guid, job.messages.number_of(m));
    return job;
}

// Hashes one line per message, in export order: number, UTC time, sender, text and attachment
// names, parted by tabs, the names by "|". Any change to this layout or to the order gives other
// hashes for the same messages, so they would no longer match those of earlier exports.
std::string ExportJob::content_hash() const {
    hashing::Sha256 sha;
    std::string line;
    for (const auto& m : messages) {
        line.clear();
        line += std::to_string(messages.number_of(m));
        line += '\t';
        line += utc_rfc3339(m.date);
        line += '\t';
        if (m.is_from_me) {
            // The user's own messages count as "me", whatever handle they carry; an unknown sender
            // leaves the field empty.
            line += "me";
        } else if (m.sender_handle) {
            line += *m.sender_handle;
        }
        line += '\t';
        line += m.text;
        line += '\t';
        for (std::size_t i = 0; i < m.attachments.size(); ++i) {
            if (i) line += '|';
            line += m.attachments[i].name;
        }
        line += '\n';
        sha.update(line);
    }
    return hashing::hex(sha.finish());
}

std::string ExportJob::conversation_label() const {
    if (chats.empty()) return "No conversation";
    if (chats.size() == 1) return chats.front().title;
    return fmt::format("{} conversations", chats.size());
}

std::string ExportJob::file_stem() const {
    // Cleaned first, then collapsed, then cut, so the 40 characters are not spent on runs of
    // spaces.
    const std::string label = first_chars(collapse_spaces(clean_label(conversation_label())), 40);
    std::vector<std::string> chat_apps;
    for (const auto& c : chats) chat_apps.emplace_back(model::app_of(c.service));
    chat_apps = ranked_apps(std::move(chat_apps));
    const std::string apps_text = chat_apps.empty() ? std::string("Messages") : join(chat_apps, " and ");
    const std::string date = zone.day(generated);
    // Avoids saying the app twice: a chat titled "WhatsApp family" gives "WhatsApp family - date".
    // Two chats from Messages and WhatsApp give "Messages and WhatsApp - 2 conversations - date".
    if (label.starts_with(apps_text)) return fmt::format("{} - {}", label, date);
    return fmt::format("{} - {} - {}", apps_text, label, date);
}

// Null means the entry needs no conversation name. Otherwise the pointer leads into `named_chats`
// and is good only as long as that map's entry.
const std::string* ExportJob::conversation_named(const model::Message& m) const {
    const auto it = named_chats.find(m.chat_id);
    return it == named_chats.end() ? nullptr : &it->second;
}

std::string ExportJob::copy_of(const model::ChatSummary& chat) const {
    // Finds the position of the chat's snapshot number: with source_indexes {0, 3}, a chat of
    // source 3 leads to sources[1]. A chat whose snapshot was not kept gives an empty string.
    const auto at = std::ranges::find(source_indexes, chat.source);
    if (at == source_indexes.end()) return {};
    const auto& s = sources[static_cast<std::size_t>(at - source_indexes.begin())];
    // When the time of the copy is not known, the time it was opened stands in for it.
    return fmt::format("{}, copy taken {}", s.device.label, zone.day(s.copy_time.known().value_or(s.opened_at)));
}

// Gives the sentence that tells the user why the export cannot go ahead, or nothing when it can.
// The supplement's reasons come first, as the general "Nothing matches" would hide where the
// messages already are.
std::optional<std::string> ExportJob::refusal() const {
    if (comparison && options.supplemental) {
        const auto& e = comparison->earlier;
        // Numbering on from nothing would give numbers an earlier run of the same export gave.
        if (ledger.highest_number() == 0) {
            return fmt::format("Export {} holds no numbered message, so a supplement cannot number on from it. "
                               "Compare with the export before it.",
                               e.export_id);
        }
        if (messages.empty() && (already_held.in_earlier || already_held.in_series))
            return nothing_new(e, already_held, !options.series.empty());
    }
    if (messages.empty()) return "Nothing matches these choices.";
    // The first page's stamp; the written page count is checked again after the PDF.
    return stamp_clash(1);
}

std::optional<std::string> ExportJob::stamp_clash(std::uint64_t pages) const {
    if (!stamps_pdf(options)) return std::nullopt;
    const std::uint64_t first = options.bates_start;
    // Both ends belong to the range: a start of 100 and 5 pages ask for 100 to 104. A page count
    // of 0 is taken as 1, which keeps the end from falling below the start.
    return ledger.stamp_clash(*options.bates_prefix, first, first + std::max<std::uint64_t>(pages, 1) - 1);
}

ledger::Facts ExportJob::facts(std::optional<std::uint64_t> pages) const {
    ledger::Facts f;
    f.export_id = export_id;
    for (const auto& m : messages) {
        const std::uint64_t n = messages.number_of(m);
        // Lowest and highest are sought rather than taken from the two ends, so the result does
        // not hang on the list's order. Without messages both stay unset.
        f.first_number = std::min(f.first_number.value_or(n), n);
        f.last_number = std::max(f.last_number.value_or(n), n);
    }
    // Stamps are recorded only once a page count is given: a start of 1 and 12 pages give 1 to 12.
    if (stamps_pdf(options) && pages && *pages > 0) {
        f.stamp_prefix = options.bates_prefix;
        f.first_stamp = options.bates_start;
        f.last_stamp = options.bates_start + *pages - 1;
    }
    return f;
}

std::vector<std::string> ExportJob::notes(const model::Message& m) const {
    std::vector<std::string> out;
    // A supplement holds only what the earlier export lacked, so it marks nothing.
    if (comparison && !options.supplemental) {
        const auto& c = *comparison;
        // A message is either new or changed, never both: only one the earlier export holds is
        // looked up among the changes, by its number in this export.
        if (!c.earlier.holds(m.guid)) {
            out.push_back(fmt::format("New since export {}", c.earlier.export_id));
        } else if (const auto at = changed_at.find(messages.number_of(m)); at != changed_at.end()) {
            const auto& changed = c.changed[at->second];
            // The number is the one the message had in that export, padded to five digits: 42
            // reads #00042.
            out.push_back(fmt::format("Text changed since export {} (#{:05} there), which held: {}",
                                      c.export_of(changed.export_id),
                                      changed.number, curly_quoted(changed.text)));
        }
    }
    // The message's own history follows the comparison's note and is added in every mode, with its
    // times written as the job writes them.
    auto history = history_lines(m, [this](const time::UtcTime& t) { return fmt_time(t); });
    out.insert(out.end(), std::make_move_iterator(history.begin()), std::make_move_iterator(history.end()));
    return out;
}

}  // namespace tk_core::exporting
