/*
 * Produces the sentences and label-value rows that describe an export: times, sender labels,
 * message history, sources, order and comparison. The time functions at the top serve the job's
 * `fmt_` methods, which supply the dates in the rows. `source_description` collects the rows of
 * each snapshot from `describe_source`, which picks the wording by source type and hands iPhone
 * backups to `describe_backup`. Row labels are more than display text: `source_summary` finds its
 * values by the label "Source", and the plain-text header looks for labels ending in "coverage".
 * The job's methods here are const and build their results anew from its fields.
 */
#include "exporting/wording.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "common/display.hpp"
#include "common/text.hpp"
#include "exporting/job.hpp"
#include "macpull/record.hpp"
#include "platform/platform.hpp"
#include "platform/words.hpp"

namespace tk_core::exporting {

namespace {

const std::string open_quote = "\u201C";
const std::string close_quote = "\u201D";

std::string offset_text(std::int32_t offset) {
    const char sign = offset < 0 ? '-' : '+';
    // The sign is chosen apart from the digits, so the divisions work on a positive number: -16200
    // gives 4 and 30, "-04:30".
    const std::int64_t a = std::abs(static_cast<std::int64_t>(offset));
    return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

// Stored indexes start at 0 and printed ones at 1, so index 1 of 3 reads "Part 2 of 3". The total
// is left out when it is 0 or 1, which would say nothing useful.
std::string part_name(std::uint64_t index, std::uint64_t part_count) {
    if (part_count > 1) return fmt::format("Part {} of {}", index + 1, part_count);
    return fmt::format("Part {}", index + 1);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before each item but the first, so an empty list gives an empty
        // string and a single item stands alone.
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// The full path with include_device_ids, else the file name alone.
std::string file_text(const std::filesystem::path& path, bool full) {
    return display::path(full ? path : path.filename());
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    // The form with four iterators also compares lengths, so a path does not match a longer one
    // that starts with it. The comparison is of names only: doubled slashes do not matter, but
    // links and ".." are not resolved.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool is_own_call_history(const std::filesystem::path& file) {
    const auto own = platform::home_place(platform::places::call_history_file);
    // Without a known place for the call history no file counts as the computer's own.
    return own && same_components(file, *own);
}

bool in_mac_copy(const std::filesystem::path& file) {
    // The pull record in the file's own folder marks it as a copy made by this app. A bare file
    // name has no folder to look in and is never taken for one.
    return file.has_parent_path() && macpull::record_of(file.parent_path()).has_value();
}

// How many of the attachments this export lists from the copy the copy lacks. A pull of messages
// only stops once the messages are in, not before every file, so it may hold some photos or all of
// them; the cover says none were copied only where that is so. A copy that is not one of the
// job's, or whose attachments were left out when loading, cannot tell: it counts as lacking all.
enum class Lacking { none, some, all };

Lacking attachments_lacking(const ExportJob& job, const SourceSnapshot& s) {
    if (!s.load.attachments) return Lacking::all;
    // The snapshot is found by address, so `s` must be the element inside `job.sources`; an equal
    // copy is not found. Its position then selects the matching entry of `source_indexes`, which
    // runs parallel to the sources.
    std::size_t k = 0;
    while (k < job.sources.size() && &job.sources[k] != &s) ++k;
    if (k == job.sources.size() || k >= job.source_indexes.size()) return Lacking::all;
    // Messages are tied to a source through their chat, so the ids of this source's chats are
    // gathered first and messages of other chats are skipped.
    std::unordered_set<std::int64_t> chats;
    for (const auto& c : job.chats)
        if (c.source == job.source_indexes[k]) chats.insert(c.id);
    bool missing = false, present = false;
    for (const auto& m : job.messages) {
        if (!chats.contains(m.chat_id)) continue;
        for (const auto& a : m.attachments) {
            // Attachments that were left out when loading set neither flag.
            missing = missing || a.state == model::AttachmentState::missing;
            present = present || a.state == model::AttachmentState::present;
        }
    }
    // No missing attachment means nothing is lacking, which includes an export that lists no
    // attachments at all. With two attachments, one present and one missing, the answer is `some`;
    // with both missing it is `all`.
    if (!missing) return Lacking::none;
    return present ? Lacking::some : Lacking::all;
}

// Adds the rows for a source read from an iPhone backup folder. `calls` says whether the earliest
// call may be mentioned, and `device` is set for backups made by this app, which decides the
// wording of the source row and whether phone details follow.
void describe_backup(const ExportJob& job, const SourceSnapshot& s, const std::filesystem::path& backup_dir,
                                const std::optional<library::DeviceInfo>& device, bool calls, Rows& rows) {
    const bool ids = job.options.include_device_ids;
    const auto fmt_time = [&](const time::UtcTime& t) { return job.fmt_time(t); };
    const std::string_view kind = library::kind_tag(s.source);
    // The general wording stands for each kind not named below.
    std::string_view what = "Messages on an iPhone";
    if (kind == "whatsapp_backup") what = "WhatsApp on an iPhone";
    if (kind == "iphone_calls") what = "Phone and FaceTime calls on an iPhone";
    if (kind == "iphone_voicemail") what = "Voicemail on an iPhone (audio files and the iPhone's own transcripts)";
    // A known device is tested first, so an encrypted backup made by this app is still described
    // as the app's own; its encryption gets a separate row further down.
    std::string_view how = device       ? "read through a local USB backup made by this app"
                           : s.decrypted ? "read from an encrypted iPhone backup folder selected by the user"
                                         : "read from an unencrypted iPhone backup folder selected by the user";
    rows.push_back({"Source", fmt::format("{}, {}", what, how)});

    // The label depends on where the time came from: a file date is marked as such, because it
    // does not prove when the phone was copied. Any other origin adds no row.
    if (s.copy_time.origin == library::TakenAtOrigin::modified) {
        rows.push_back({"Backup files dated", fmt::format("{} (file date; this backup folder was not made by this app)",
                                                          fmt_time(s.copy_time.time))});
    } else if (s.copy_time.origin == library::TakenAtOrigin::pulled) {
        rows.push_back({"Copied from the iPhone", fmt_time(s.copy_time.time)});
    }
    if (s.pull) {
        // The sentence states both the store id and the time of the check, so it needs both
        // values.
        if (s.pull->saved_id && s.pull->verified_at) {
            rows.push_back({"Saved pull", fmt::format("{}, kept in this app's store since it was copied. Every file was "
                                                      "checked against the SHA-256 recorded when it was saved ({}).",
                                                      *s.pull->saved_id, fmt_time(*s.pull->verified_at))});
        }
        // Only unencrypted messages-only pulls of Messages or WhatsApp are examined. For the
        // others the walk through the messages is skipped and no coverage row is added here.
        const Lacking lacking = (kind == "iphone_backup" || kind == "whatsapp_backup") &&
                                        s.pull->mode == backup::BackupMode::messages_only && !s.pull->encrypted
                                    ? attachments_lacking(job, s)
                                    : Lacking::none;
        if (lacking != Lacking::none) {
            // With `some` the sentence begins "some photos and other attachments"; with `all` the
            // word falls away and it speaks of them as a whole.
            rows.push_back({"Coverage", fmt::format("Messages-only copy: {}photos and other attachments were not copied "
                                                    "from the iPhone. They are listed as not in this copy and may "
                                                    "still be on the phone.",
                                                    lacking == Lacking::some ? "some " : "")});
        }
    }
    if (s.decrypted) {
        rows.push_back({"Encryption",
                        fmt::format("The backup was encrypted. It was unlocked on {} with its backup password ({}), "
                                    "and only the message, contact, call, voicemail and attachment files ({} files) were "
                                    "decrypted.",
                                    platform::system_words().computer, fmt_time(s.decrypted->decrypted_at),
                                    s.decrypted->files)});
    }
    if (calls && s.first_call_at) rows.push_back({"Earliest call in the file", fmt_time(*s.first_call_at)});
    if (device) {
        // Model and iOS version do not identify one particular phone, so they appear without the
        // device id option. Name, serial number and UDID do, and need it.
        if (device->model) rows.push_back({"Phone model", *device->model});
        if (device->ios_version) rows.push_back({"iOS version", *device->ios_version});
        if (ids) {
            if (device->name) rows.push_back({"Phone name", *device->name});
            if (device->serial) rows.push_back({"Phone serial number", *device->serial});
            if (device->udid) rows.push_back({"Phone UDID", *device->udid});
        }
    }
    // A folder path can reveal user or device names, so it follows the same option.
    if (ids) rows.push_back({"Backup folder", display::path(backup_dir)});
}

// Writes the lowest `width` digits from right to left, with leading zeros and no terminator. The
// caller provides the room and a value that fits, since higher digits would be lost.
char* put_digits(char* p, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

// "YYYY-MM-DD?HH:MM[:SS]" into p; false for a year outside 0..9999.
bool put_civil(char*& p, const time::Civil& c, char between, bool seconds) {
    // The check comes before the first character is written, so on false `p` has not moved and the
    // caller can take another way.
    if (c.year < 0 || c.year > 9999) return false;
    p = put_digits(p, static_cast<std::uint64_t>(c.year), 4);
    *p++ = '-';
    p = put_digits(p, c.month, 2);
    *p++ = '-';
    p = put_digits(p, c.day, 2);
    *p++ = between;
    p = put_digits(p, c.hour, 2);
    *p++ = ':';
    p = put_digits(p, c.minute, 2);
    if (seconds) {
        *p++ = ':';
        p = put_digits(p, c.second, 2);
    }
    return true;
}

}  // namespace

std::string utc_rfc3339(const time::UtcTime& t) {
    const auto c = t.civil();
    char buf[48];
    char* p = buf;
    // A year that does not fit four digits goes to the general formatter, which replaces the whole
    // text, so nothing from the buffer is used.
    if (!put_civil(p, c, 'T', true)) return t.to_rfc3339(time::Suffix::plus_zero);
    if (c.nanos != 0) {
        *p++ = '.';
        // The fraction takes three, six or nine digits, whichever is the shortest that is exact:
        // 500000000 ns is ".500", 250000 ns is ".000250" and 1500 ns is ".000001500". A whole
        // second has no fraction.
        if (c.nanos % 1'000'000 == 0) {
            p = put_digits(p, c.nanos / 1'000'000, 3);
        } else if (c.nanos % 1'000 == 0) {
            p = put_digits(p, c.nanos / 1'000, 6);
        } else {
            p = put_digits(p, c.nanos, 9);
        }
    }
    for (const char ch : std::string_view("+00:00")) *p++ = ch;
    return std::string(buf, p);
}

std::string time_with_offset(const time::UtcTime& t, std::int32_t offset, bool seconds) {
    // The instant is moved by the offset and then read as if it were UTC, which gives the local
    // clock. 08:05:07 UTC with an offset of 3600 prints as "09:05:07 +01:00".
    const auto wall = t.plus(offset).value_or(t);
    char buf[48];
    char* p = buf;
    // Years outside four digits use the slower formatter with the same field order. It gets the
    // unshifted instant, because it is passed the offset as well.
    if (!put_civil(p, wall.civil(), ' ', seconds))
        return t.format(seconds ? "%Y-%m-%d %H:%M:%S " : "%Y-%m-%d %H:%M ", offset) + offset_text(offset);
    *p++ = ' ';
    *p++ = offset < 0 ? '-' : '+';
    const std::int64_t a = std::abs(static_cast<std::int64_t>(offset));
    p = put_digits(p, static_cast<std::uint64_t>(a / 3600), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<std::uint64_t>((a % 3600) / 60), 2);
    return std::string(buf, p);
}

std::string_view app_display_name(std::string_view app) {
    if (app == "Messages") return "Messages (iMessage and SMS)";
    if (app == "WhatsApp") return "WhatsApp";
    if (app == "Voicemail") return "Voicemail";
    // The remaining case takes whatever name is left, so a new app needs its own line above or it
    // is shown as calls.
    return "Phone and FaceTime calls";
}

std::string curly_quoted(std::string_view text) { return open_quote + std::string(text) + close_quote; }

// Turns a message's recorded history into lines in a fixed order: state of the stored text,
// differences between copies, deletion and recovery, unsent and deleted parts, then earlier
// versions. Times go through `fmt`, so the caller decides zone and form. A message with nothing
// recorded gives an empty list.
std::vector<std::string> history_lines(const model::Message& m, const TimeFormatter& fmt) {
    // The history pointer is followed without a test, so each message passed in must have one.
    const auto& h = *m.history;
    std::vector<std::string> lines;
    if (h.text_cut) lines.emplace_back("The stored text was cut short; only its readable start is shown");
    if (h.not_in_newer_copy) {
        // A start time in the change log means the message was kept from an earlier pull, and the
        // line names both pulls. Otherwise it names the newer copy by time and label.
        if (h.logged_from) {
            lines.push_back(fmt::format("No longer in the pull taken {}. Kept in the change log from the pull taken {}",
                                        fmt(h.not_in_newer_copy->taken_at), fmt(*h.logged_from)));
        } else {
            lines.push_back(fmt::format("Not in the newer copy taken {}: {}", fmt(h.not_in_newer_copy->taken_at),
                                        h.not_in_newer_copy->label));
        }
    }
    for (const auto& note : h.copy_notes)
        lines.push_back(fmt::format("The copy taken {} ({}) {}", fmt(note.taken_at), note.label,
                                    join(note.differences, "; ")));
    // A recorded time wins over the bare flag, so a message with both gets one line, not two.
    if (h.deleted_at) {
        lines.push_back(fmt::format("In Recently Deleted: deleted {}", fmt(*h.deleted_at)));
    } else if (h.in_recently_deleted) {
        lines.push_back("In Recently Deleted (no deletion time recorded)");
    }
    if (h.recovered_at) lines.push_back(fmt::format("Recorded as restored from Recently Deleted {}", fmt(*h.recovered_at)));
    // Shown only when neither text nor attachments are left, to explain an otherwise empty
    // message. If something is still stored, that content speaks for itself.
    if (m.history->unsent_at && m.text.empty() && m.attachments.empty())
        lines.push_back("Unsent: no content is stored for this message");
    if (h.unsent_time_is_last_change)
        lines.push_back("The unsend time is the message's last-change time; no separate unsend time was recorded");
    for (const auto index : h.unsent_parts) {
        // The last change is the nearest time on record for an unsent part, and the words say so
        // instead of calling it the time of unsending. Without it the sentence ends after "was
        // kept".
        const std::string when =
            h.last_change_at ? fmt::format(" (last change recorded {})", fmt(*h.last_change_at)) : std::string();
        lines.push_back(fmt::format("{} unsent; the rest of the message was kept{}", part_name(index, m.part_count), when));
    }
    for (const auto& part : h.deleted_parts) {
        const std::string name = part_name(part.part, m.part_count);
        const std::string when = part.deleted_at ? fmt::format(" {}", fmt(*part.deleted_at)) : std::string();
        // Missing and empty text are treated alike; quoting an empty string would look as if the
        // part had held nothing.
        if (part.text && !part.text->empty()) {
            lines.push_back(fmt::format("{} deleted{}: {}", name, when, curly_quoted(*part.text)));
        } else {
            lines.push_back(fmt::format("{} deleted{} (content stored but not decoded)", name, when));
        }
    }
    if (!h.versions.empty()) {
        const auto count = h.versions.size();
        lines.push_back(fmt::format("Version history recorded by the app ({} version{}, oldest first):", count,
                                    count == 1 ? "" : "s"));
        // Part names are added only if some version belongs to another part than the first one
        // does. For a message edited in a single part they would repeat the same words on each
        // line.
        const bool several_parts = std::any_of(h.versions.begin(), h.versions.end(),
                                               [&](const model::EditVersion& v) { return v.part != h.versions[0].part; });
        for (std::size_t k = 0; k < count; ++k) {
            const auto& v = h.versions[k];
            // The part name follows the list number, hence the lower case. The second version, of
            // part 0 in a message of two parts, starts "  2. part 1 of 2, ".
            std::string prefix = several_parts ? text::to_lower(part_name(v.part, m.part_count)) + ", " : std::string();
            // A decoded time is preferred, then the raw stored value marked as such, so that a
            // value that could not be read as a time is still reported.
            std::string when = v.time               ? fmt(*v.time)
                               : v.time_as_stored ? fmt::format("time as stored: {}", *v.time_as_stored)
                                                  : std::string("no time recorded");
            std::string what = v.text ? curly_quoted(*v.text) : std::string("(text stored but not decoded)");
            lines.push_back(fmt::format("  {}. {}{}: {}", k + 1, prefix, when, what));
        }
    }
    return lines;
}

// ---- times ----

std::int32_t ExportJob::offset_at(const time::UtcTime& t) const {
    // In UTC mode the zone is not consulted at all.
    return options.time_mode == TimeMode::utc ? 0 : zone.offset_at(t);
}

std::string ExportJob::fmt_time(const time::UtcTime& t) const {
    return time_with_offset(t, offset_at(t), options.show_seconds);
}

// The day is that of the shown zone, so a message just after midnight local time can stand under
// another date than in UTC. The dash in the format drops the leading zero: "Friday, March 1,
// 2024".
std::string ExportJob::fmt_day(const time::UtcTime& t) const { return t.format("%A, %B %-d, %Y", offset_at(t)); }

std::string ExportJob::fmt_clock(const time::UtcTime& t) const {
    // Leaves out date and offset, so the text is clear only next to a day heading or a full
    // timestamp.
    return t.format(options.show_seconds ? "%H:%M:%S" : "%H:%M", offset_at(t));
}

// ---- labels ----

const std::string& ExportJob::label_for(const model::Message& m) const {
    // Own messages take the chosen name before any lookup. For others a label set for the handle
    // wins unless it is blank, so clearing a label brings back the sender's own. The reference
    // points into the job's options or the message and lasts no longer than they do.
    if (m.is_from_me) return options.my_name;
    if (m.sender_handle) {
        if (auto it = options.labels.find(*m.sender_handle); it != options.labels.end() && !text::is_blank(it->second))
            return it->second;
    }
    return m.sender_label;
}

std::string ExportJob::label_for_name(std::string_view name) const {
    // Works from a name alone, where no handle is at hand: "Me" stands for the exporter, and the
    // label map is searched with the name itself as key. Without a label that is not blank the
    // name comes back unchanged.
    if (name == "Me") return options.my_name;
    if (auto it = options.labels.find(std::string(name)); it != options.labels.end() && !text::is_blank(it->second))
        return it->second;
    return std::string(name);
}

// ---- sentences and rows ----

std::optional<std::string> ExportJob::selection_description() const {
    // Says something only when some chosen conversations contributed no messages. With 5 selected
    // and 3 present it reads "5 conversations; this export holds messages of 3"; with no messages
    // at all it stays silent.
    if (messages.empty() || chats.size() >= selected) return std::nullopt;
    return fmt::format("{}; this {} holds messages of {}",
                       tk_core::text::counted(selected, "conversation", "conversations"),
                       comparison && options.supplemental ? "supplement" : "export", chats.size());
}

std::string ExportJob::tz_description() const {
    if (options.time_mode == TimeMode::utc) return "UTC (offset +00:00)";
    // Without a configured zone name the offset in force now stands in for it. Messages from
    // another season may carry a different one, which is why the sentence points to the offset on
    // every timestamp.
    std::string name = platform::configured_zone_name().value_or(offset_text(zone.offset_at(time::UtcTime::now())));
    return fmt::format("This computer's time zone ({}), offset shown on every timestamp", name);
}

std::optional<std::string> ExportJob::order_description() const {
    // With a single app there is nothing to interleave or to put in sequence.
    if (!mixed) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& app : apps) names.emplace_back(app_display_name(app));
    if (options.order == ExportOrder::by_source) {
        // The joining words carry the order of the sections: two apps read "Messages (iMessage and
        // SMS), then WhatsApp". In a single timeline a plain comma lists them without implying a
        // sequence.
        return fmt::format("By source: {}, each part in time order. Numbering runs through the whole document.",
                           join(names, ", then "));
    }
    return fmt::format(
        "One timeline: {} interleaved by each entry's recorded timestamp. Each entry is labelled with the app it came "
        "from.",
        join(names, ", "));
}

Rows ExportJob::comparison_lines() const {
    Rows rows;
    // An export that was not compared with an earlier one has no such rows.
    if (!comparison) return rows;
    const auto& c = *comparison;
    if (c.earlier.continues.empty()) {
        // One value holds four lines, parted by newlines; a writer that needs a single line has to
        // replace them, as the plain-text header does.
        rows.push_back({"Compared with",
                        fmt::format("Export {} (generated {}), {}\n{} also in this export, {} not in it\n{} from "
                                    "that export not found now\n{} with different text now",
                                    c.earlier.export_id, c.earlier.generated,
                                    tk_core::text::counted(c.earlier.count, "message", "messages"), c.in_both, c.new_count,
                                    c.gone.size(), c.changed.size())});
    } else {
        // A series: what any export of it holds is not new, and what any of them held is looked for.
        std::vector<std::string> ids;
        for (const auto& l : c.earlier.continues) ids.push_back(l.export_id);
        // The counts refer to the whole series here, so the words change from "in this export" to
        // "in one of them" and "in none".
        rows.push_back({"Compared with",
                        fmt::format("Export {} (generated {}), {}, and the exports it continues: {}\n{} also "
                                    "in one of them, {} in none\n{} from them not found now\n{} with different text now",
                                    c.earlier.export_id, c.earlier.generated,
                                    tk_core::text::counted(c.earlier.count, "message", "messages"), join(ids, ", "),
                                    c.in_both, c.new_count, c.gone.size(), c.changed.size())});
    }
    // The saved export has runs besides the one compared.
    const bool other_runs = !options.series.empty();
    // The wording of a supplement depends on whether the saved export has other runs, because
    // messages from those are left out too and the numbering passes them as well.
    if (options.supplemental && other_runs) {
        rows.push_back({"Supplement", fmt::format("Only messages that were not in export {} or any other run of this "
                                                  "saved export. Numbering continues past all of them at #{:05}.",
                                                  c.earlier.export_id, ledger.highest_number() + 1)});
    } else if (options.supplemental) {
        rows.push_back({"Supplement", fmt::format("Only messages that were not in export {}{}. Numbering continues from it "
                                                  "at #{:05}.",
                                                  c.earlier.export_id,
                                                  c.earlier.continues.empty() ? "" : " or an export it continues",
                                                  ledger.highest_number() + 1)});
    } else {
        // A full export numbers its messages afresh, so the row warns that the same number can
        // mean another message in the earlier export.
        rows.push_back({"Numbering", fmt::format("The numbers in this export are its own, from #00001; they are not the "
                                                 "numbers that export {} {}gave its messages.",
                                                 c.earlier.export_id,
                                                 other_runs || !c.earlier.continues.empty() ? "or the other runs " : "")});
    }
    return rows;
}

// Adds the rows of one source: whose device it is, then where the data came from, then what was
// left out when loading. Device ids and full paths appear only if the option allows them.
void ExportJob::describe_source(const SourceSnapshot& s, Rows& rows) const {
    const bool ids = options.include_device_ids;
    if (s.owner) {
        rows.push_back({"Device", s.device.label});
        if (s.owner->mine) {
            // A missing name or plain "Me" would add nothing to "The person exporting", so the
            // brackets are dropped.
            const std::string who =
                s.owner->name.empty() || s.owner->name == "Me" ? std::string() : fmt::format(" ({})", s.owner->name);
            rows.push_back({"Whose device", fmt::format("The person exporting{}; their messages read {}", who,
                                                        curly_quoted(options.my_name))});
        } else {
            const std::string handles =
                s.owner->handles.empty() ? std::string() : fmt::format(" ({})", join(s.owner->handles, ", "));
            rows.push_back(
                {"Whose device", fmt::format("{}, as stated by the person exporting{}", s.owner->name, handles)});
        }
    }
    // Empty when the time of the copy is not known; the rows that would show it are then left out
    // instead of giving a guess.
    const auto copy_time = s.copy_time.known();
    const auto earliest_call_row = [&](bool mac_note) {
        if (!s.first_call_at) return;
        rows.push_back({"Earliest call in the file",
                        mac_note ? fmt::format("{}. A Mac keeps recent calls only, so earlier calls may not appear here.",
                                               fmt_time(*s.first_call_at))
                                 : fmt_time(*s.first_call_at)});
    };
    // Shared by the Messages and call history copies. Both are described as copied by this app,
    // not as files the user picked, so no file row is added.
    const auto copy_form = [&](std::string_view app_words, bool calls) {
        rows.push_back({"Source", fmt::format("{} on {}, copied by this app", app_words, platform::system_words().computer)});
        if (copy_time) rows.push_back({"Copied from " + platform::system_words().computer, fmt_time(*copy_time)});
        if (calls) earliest_call_row(true);
    };

    // The lambda is compiled once for each source type, and each `if constexpr` branch may use the
    // members of its own type only.
    std::visit(
        [&](const auto& src) {
            using T = std::decay_t<decltype(src)>;
            if constexpr (std::is_same_v<T, library::MacLibrary>) {
                rows.push_back({"Source", "Messages library on " + platform::system_words().computer});
                if (ids) rows.push_back({"Location", display::path(src.messages_dir)});
            } else if constexpr (std::is_same_v<T, library::ChatDbFile>) {
                // The test for a copy comes first, since such a file would otherwise be described
                // as selected by the user. The return leaves just the lambda, so the rows added
                // after the visit still follow.
                if (in_mac_copy(src.path)) return copy_form("Messages", false);
                rows.push_back({"Source", "Messages database file selected by the user"});
                rows.push_back({"File", file_text(src.path, ids)});
                if (copy_time) rows.push_back({"File last changed", fmt_time(*copy_time)});
            } else if constexpr (std::is_same_v<T, library::CallHistory>) {
                if (in_mac_copy(src.path)) return copy_form("Phone and FaceTime call history", true);
                // The computer's own call history is read in place, and its usual location is no
                // news to the reader.
                const bool own = is_own_call_history(src.path);
                rows.push_back({"Source", own ? "Phone and FaceTime call history on " + platform::system_words().computer
                                              : std::string("Call history file selected by the user")});
                // The row is left out only for the own file without device ids. A selected file is
                // always named, by its full path or just its file name.
                if (!(own && !ids)) rows.push_back({"File", file_text(src.path, ids)});
                earliest_call_row(true);
            } else if constexpr (std::is_same_v<T, library::WhatsappFile>) {
                if (in_mac_copy(src.path)) {
                    // A copy of WhatsApp from the Mac gets its own coverage text, because here the
                    // origin is known; for a selected file the text further down has to say that
                    // it is not.
                    rows.push_back({"Source", "WhatsApp on " + platform::system_words().computer + ", copied by this app"});
                    if (copy_time) rows.push_back({"Copied from " + platform::system_words().computer, fmt_time(*copy_time)});
                    rows.push_back({"Coverage",
                                    "This copy of WhatsApp on a Mac may hold only part of the WhatsApp history, and no "
                                    "photos or videos: a Mac usually holds less than the phone. Messages not shown here "
                                    "may exist on the phone."});
                    return;
                }
                rows.push_back({"Source", "WhatsApp database file selected by the user"});
                rows.push_back({"File", file_text(src.path, ids)});
                if (copy_time) rows.push_back({"File last changed", fmt_time(*copy_time)});
                rows.push_back({"Coverage",
                                "This file may hold only part of the WhatsApp history, and no photos or videos: a "
                                "database from a Mac or another linked device usually holds less than the phone. "
                                "Messages not shown here may exist on the phone. This app cannot say where the file "
                                "came from."});
            } else {
                // The remaining types are iPhone backups and must each have `backup_dir` and
                // `device`. Only the call type asks for the earliest call.
                describe_backup(*this, s, src.backup_dir, src.device, std::is_same_v<T, library::IphoneCalls>, rows);
            }
        },
        s.source);

    // Applies to each source type, so a backup can end up with two coverage rows: this one and the
    // one about its pull.
    if (!s.load.attachments)
        rows.push_back({"Coverage",
                        "Attachments were left out when this copy was loaded. They are listed, but this export does not "
                        "contain or show the files."});
    if (!s.load.contacts)
        rows.push_back({"Coverage",
                        "The phone's contact names were left out when this copy was loaded, so people it would have "
                        "named appear by number or address."});
}

Rows ExportJob::source_description() const {
    Rows rows;
    // A single source keeps its plain labels, while several get numbers to tell their rows apart.
    // With no sources the loop adds nothing and only the computer's rows remain.
    if (sources.size() == 1) {
        describe_source(sources.front(), rows);
    } else {
        for (std::size_t n = 0; n < sources.size(); ++n) {
            // The rows are built in a list of their own first, so the renaming touches this
            // source's rows and not those already collected.
            Rows own;
            describe_source(sources[n], own);
            for (auto& r : own) {
                // For the second source "Source" becomes "Source 2" and "Coverage" becomes "Source
                // 2 coverage". Both forms are relied on elsewhere: by `source_summary` and by the
                // plain-text header.
                r.label = r.label == "Source" ? fmt::format("Source {}", n + 1)
                                              : fmt::format("Source {} {}", n + 1, text::lower_first_word(r.label));
                rows.push_back(std::move(r));
            }
        }
    }
    if (options.include_device_ids) {
        // Model and name of the computer need the device id option; its system version below does
        // not.
        if (host.model) rows.push_back({"Computer model", *host.model});
        if (host.computer_name) rows.push_back({"Computer name", *host.computer_name});
    }
    if (host.os) rows.push_back({"Computer OS", *host.os});
    return rows;
}

std::string ExportJob::source_summary() const {
    std::vector<std::string> values;
    // Takes the values back out of the finished rows, so the summary cannot differ from the full
    // description.
    for (const auto& r : source_description()) {
        std::string_view l = r.label;
        bool is_source = l == "Source";
        // Accepts "Source" followed by digits only: "Source 12" counts, "Source 2 coverage" does
        // not. The length test is needed because `all_of` is true for an empty rest, which would
        // let a bare "Source " through.
        if (!is_source && l.starts_with("Source ") && l.size() > 7) {
            const auto rest = l.substr(7);
            is_source = std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
        }
        if (is_source) values.push_back(r.value);
    }
    return join(values, "; ");
}

std::string ExportJob::hashed_when(const SourceSnapshot& s) const {
    // The time is that of opening the copy, not of the export, so it tells the reader which moment
    // the source hashes stand for.
    return fmt::format("hashed when the app opened this copy, {}", fmt_time(s.opened_at));
}

}  // namespace tk_core::exporting
