#pragma once
// A prepared export: the chosen conversations, the final numbered messages, the sources they came
// from, the comparison with an earlier export, the exporting computer, an export id and the
// generation time, with the wording helpers every writer uses so that the PDF, the CSV, the text
// file and the manifest say the same things in the same words. Built once, read-only afterwards;
// writers borrow it.
//
//   auto job = exporting::ExportJob::make(workspace, std::move(filter), std::move(opts), exporting::HostInfo::detect());
//   if (!job) return job.error().message();   // store errors unchanged, or "This export mixes ..."
//   job->fmt_time(m.date);                    // "2024-03-01 09:05:07 +01:00"
//   job->content_hash();                      // 64 lower-case hex digits
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/time.hpp"
#include "exporting/compare.hpp"
#include "exporting/ledger.hpp"
#include "exporting/numbered_messages.hpp"
#include "exporting/options.hpp"
#include "exporting/wording.hpp"
#include "foundation/error.hpp"
#include "foundation/model.hpp"
#include "platform/zone.hpp"
#include "queries/filter.hpp"
#include "library/store.hpp"

namespace tk_core::exporting {

using Store = library::Store;
using SourceSnapshot = library::SourceSnapshot;

inline constexpr std::string_view product_name = "Threadkeep";
inline constexpr std::string_view product_version = "0.1.0";

// The exporting computer; each field absent when it cannot be found.
struct HostInfo {
    std::optional<std::string> model;
    std::optional<std::string> computer_name;
    std::optional<std::string> os;
    friend bool operator==(const HostInfo&, const HostInfo&) = default;

    // Through the platform layer. Never fails.
    static HostInfo detect();
};

// "Messages" 0, "WhatsApp" 1, "Voicemail" 3, any other app ("Calls") 2.
int app_rank(std::string_view app);

// For a supplement that holds nothing: of the messages these choices select, how many the export
// it continues holds itself and how many only another export holds (one that export continues, or
// another run of the saved export).
struct AlreadyHeld {
    std::uint64_t in_earlier = 0;
    std::uint64_t in_series = 0;
    friend bool operator==(const AlreadyHeld&, const AlreadyHeld&) = default;
};

struct ExportJob {
    // The chosen conversations that give the export a message, in the store's order (every chosen
    // one when it holds none): what its cover, title and folder name describe.
    std::vector<model::ChatSummary> chats;
    std::size_t selected = 0;               // the chosen conversations, held or not
    NumberedMessages messages;              // in export order; numbers through messages.number_of
    filter::Filter filter;
    ExportOptions options;                  // show_service forced on when the export mixes apps
    std::vector<SourceSnapshot> sources;    // sources of `chats`, store order
    std::vector<std::uint64_t> source_indexes;  // the store index of each of `sources`
    std::vector<std::string> apps;          // distinct apps of the messages, by app rank
    std::string export_id;                  // eight upper-case hex digits
    std::optional<compare::Comparison> comparison;  // present exactly when an earlier export was given
    // The saved export's runs as far as this export needs them (none needed: only those compared).
    ledger::Ledger ledger;
    HostInfo host;
    // Keys view the guids of `messages`: built last, after every change to them.
    std::unordered_map<std::string_view, std::uint64_t> number_by_guid;
    filter::FilterStats stats;
    std::uint64_t duplicates_dropped = 0;  // copies the store dropped as repeats
    std::uint64_t further_copies = 0;      // those of them of the exported messages, which the cover counts
    AlreadyHeld already_held;
    time::UtcTime generated;
    bool mixed = false;                    // the messages come from more than one app
    // Chat id -> title of the chosen conversations whose entries name their conversation.
    std::unordered_map<std::int64_t, std::string> named_chats;
    // Number in this export -> position in comparison->changed.
    std::unordered_map<std::uint64_t, std::size_t> changed_at;
    platform::Zone zone = platform::Zone::local();  // the local zone, taken when the job is built

    // Calls the store's chats, load and snapshots once each, in that order. Store errors come
    // back unchanged; reading the earlier export, a supplement without one, and a mixed export
    // without a chosen order fail with their sentences as free-text errors.
    [[nodiscard]] static std::expected<ExportJob, library::Error> make(const Store& store, filter::Filter filter,
                                                                       ExportOptions options, HostInfo host);
    // As make, over the store's chats and its load of filter.chat_ids made earlier (`combined`
    // copies merged away); the loaded messages are shared, never changed, so a caller may keep
    // them. An export in load order views them without a copy; one reordered copies what it keeps.
    [[nodiscard]] static std::expected<ExportJob, library::Error> make(
        const Store& store, const std::vector<model::ChatSummary>& all_chats,
        std::shared_ptr<const std::vector<model::Message>> loaded, std::uint64_t combined, filter::Filter filter,
        ExportOptions options, HostInfo host);
    // As the one above, with the sources' snapshots as the store gave them earlier.
    [[nodiscard]] static std::expected<ExportJob, library::Error> make(
        std::vector<SourceSnapshot> snapshots, const std::vector<model::ChatSummary>& all_chats,
        std::shared_ptr<const std::vector<model::Message>> loaded, std::uint64_t combined, filter::Filter filter,
        ExportOptions options, HostInfo host);

    // The sentence an export of this job is refused with, so that nothing empty is written as an
    // exhibit: a supplement of an export without numbered messages, a supplement with nothing new,
    // no message at all, or a first page stamp a run of the saved export gave. None when it holds
    // messages to export.
    std::optional<std::string> refusal() const;
    // The sentence naming a run of the saved export whose page stamps a PDF of `pages` pages would
    // repeat; none when it repeats none or stamps no page.
    std::optional<std::string> stamp_clash(std::uint64_t pages) const;
    // What an export of this job with a PDF of `pages` pages (none without one) gives.
    ledger::Facts facts(std::optional<std::uint64_t> pages) const;

    // SHA-256 over one line per message: number, UTC time, "me" or the handle, text, attachment
    // names, tab-separated; 64 lower-case hex digits.
    std::string content_hash() const;
    // The base name of the export folder and its files: "Messages - Anna Smith - 2024-03-01".
    std::string file_stem() const;
    // "No conversation", the only conversation's title, or "{n} conversations", of `chats`.
    std::string conversation_label() const;

    // ---- times (local zone with its offset at each instant, or UTC, as time_mode says) ----
    std::string fmt_time(const time::UtcTime& t) const;   // "2024-03-01 09:05:07 +01:00"
    std::string fmt_day(const time::UtcTime& t) const;    // "Friday, March 1, 2024"
    std::string fmt_clock(const time::UtcTime& t) const;  // "09:05:07"
    // Seconds east of UTC shown for the instant (0 in UTC mode).
    std::int32_t offset_at(const time::UtcTime& t) const;

    // ---- labels ----
    // my_name for the exporting person; a non-blank label of the handle; else the sender label.
    // Refers into the job or the message.
    const std::string& label_for(const model::Message& m) const;
    // "Me" gives my_name; a non-blank label of the name; else the name.
    std::string label_for_name(std::string_view name) const;
    // The title of the message's conversation when the entry must name it (an export of several
    // conversations, the entry not from the user's one-to-one chat with the picked person), else null.
    const std::string* conversation_named(const model::Message& m) const;
    // The copy a chat was read from: "{device}, copy taken {day}", or "" when its source is not known.
    std::string copy_of(const model::ChatSummary& chat) const;
    // The notes under a message: what the comparison with the earlier export found of it (new, or
    // its text changed), then its history lines (times as fmt_time).
    std::vector<std::string> notes(const model::Message& m) const;

    // ---- description rows and sentences ----
    std::string tz_description() const;
    // "5 conversations; this supplement holds messages of 1" when the export holds messages of
    // fewer conversations than were chosen.
    std::optional<std::string> selection_description() const;
    std::optional<std::string> order_description() const;  // only for an export mixing apps
    Rows comparison_lines() const;
    void describe_source(const SourceSnapshot& snapshot, Rows& rows) const;
    Rows source_description() const;  // every source (numbered when several), then the computer
    std::string source_summary() const;
    std::string hashed_when(const SourceSnapshot& snapshot) const;

private:
    static std::expected<ExportJob, library::Error> from_owned(std::vector<SourceSnapshot> snapshots,
                                                               const std::vector<model::ChatSummary>& all_chats,
                                                               library::LoadedHistory loaded, filter::Filter filter,
                                                               ExportOptions options, HostInfo host);
    static std::expected<ExportJob, library::Error> finish(std::vector<SourceSnapshot> snapshots,
                                                           const std::vector<model::ChatSummary>& all_chats,
                                                           NumberedMessages messages, filter::FilterStats stats,
                                                           std::uint64_t combined,
                                                           std::optional<compare::Earlier> earlier,
                                                           ledger::Ledger ledger,
                                                           std::unordered_map<std::string, std::string> texts,
                                                           filter::Filter filter, ExportOptions options, HostInfo host);
};

}  // namespace tk_core::exporting
