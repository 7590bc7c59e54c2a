/*
 * Turns an export job into one CSV: a byte order mark, the header record, then one record for each
 * message in the order the job holds them. The entry point opens the writer, indexes the job's
 * chats by id and hands both to a single builder, which formats message after message and pushes
 * the fields out one by one. Fields carry no column name, so their order alone ties them to the
 * header, and a value that does not apply is still written as an empty field. The builder reuses
 * one string and one digit buffer for the whole run, so each value has to be handed over before
 * the next is formed.
 */
#include "exporting/csv.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "exporting/time_texts.hpp"

namespace tk_core::exporting::csv {

namespace {

// The order here must match the order of the field calls in RecordBuilder::write. A column added,
// moved or removed in one place needs the same change in the other.
constexpr std::string_view header[] = {
    "number",         "conversation",      "timestamp",       "timestamp_utc",    "direction",
    "sender",         "sender_handle",     "service",         "text",             "edited_at",
    "unsent_at",      "reply_to_number",   "reactions",       "attachments",      "attachment_status",
    "attachment_files", "message_guid",    "call_type",       "call_direction",   "call_missed",
    "call_answered",  "call_duration_s",   "call_outcome_code_as_stored", "calls_recorded_together",
    "call_has_message_as_stored", "source_copy", "not_in_newer_copy", "other_copies_differ",
    "reply_to_message_guid", "in_recently_deleted", "deleted_at", "recovered_at",
    "unsent_time_is_last_change", "unsent_parts", "deleted_parts", "edit_history"};
// Checks the count only, not the order. It also catches a lost comma, which would join two
// neighbouring names into one and leave 35.
static_assert(std::size(header) == 36);

constexpr std::string_view bar = " | ";
constexpr std::string_view semi = "; ";

// Three states: an unset value gives an empty field, which keeps "not known" apart from "no".
std::string_view yes_no(const std::optional<bool>& b) {
    if (!b) return "";
    return *b ? "yes" : "no";
}

// Whole seconds, an exact half to the even neighbour.
std::string whole_seconds(double d) {
    // NaN and infinities become "0". Under the default rounding mode 2.5 gives "2" and 3.5 gives
    // "4"; -0.4 rounds to negative zero, which the comparison with 0 catches, so "-0" is not
    // written.
    if (!std::isfinite(d)) return "0";
    const double r = std::nearbyint(d);
    if (r == 0) return "0";
    return fmt::format("{:.0f}", r);
}

// Keeps references to the job, the attachment map and the chat index, so all three must outlive
// it.
class RecordBuilder {
public:
    RecordBuilder(const ExportJob& job, const AttachmentMap& files,
                  const std::unordered_map<std::int64_t, const model::ChatSummary*>& chats)
        : job_(job), files_(files), chats_(chats), times_(job) {}

    // The 36 fields of one message.
    void write(RecordWriter& w, const model::Message& m) {
        const auto& o = job_.options;
        // The history pointer is followed unchecked, so every message must have one.
        const auto& h = *m.history;
        w.field(num(job_.messages.number_of(m)));
        const auto chat = chats_.find(m.chat_id);
        w.field(chat == chats_.end() ? std::string_view() : std::string_view(chat->second->title));
        w.field(times_.time(m.date));
        w.field(times_.utc(m.date));
        w.field(direction(m, chat == chats_.end() ? nullptr : chat->second));
        w.field(job_.label_for(m));
        w.field(m.is_from_me || !m.sender_handle ? std::string_view() : std::string_view(*m.sender_handle));
        w.field(m.service);
        w.field(m.text);
        w.field(opt_time(m.history->edited_at));
        w.field(opt_time(m.history->unsent_at));
        // Stays empty when the message is no reply or its target has no number in this export; the
        // target's GUID is still written in its own column further on.
        std::string_view reply_number;
        if (m.reply_to)
            if (auto it = job_.number_by_guid.find(*m.reply_to); it != job_.number_by_guid.end())
                reply_number = num(it->second);
        w.field(reply_number);

        s_.clear();
        if (o.include_reactions) {
            for (std::size_t i = 0; i < m.reactions->size(); ++i) {
                const auto& r = (*m.reactions)[i];
                if (i) s_ += semi;
                // With an emoji the entry reads "Reacted", the emoji, "by" and the name; without
                // one the stored kind takes the place of the first two.
                if (r.emoji) {
                    s_ += "Reacted ";
                    s_ += *r.emoji;
                } else {
                    s_ += r.kind;
                }
                s_ += " by ";
                s_ += r.is_from_me ? o.my_name : job_.label_for_name(r.sender_label);
            }
        }
        w.field(s_);

        s_.clear();
        for (std::size_t i = 0; i < m.attachments.size(); ++i) {
            if (i) s_ += bar;
            s_ += m.attachments[i].name;
        }
        w.field(s_);
        s_.clear();
        for (std::size_t i = 0; i < m.attachments.size(); ++i) {
            if (i) s_ += bar;
            s_ += model::word(m.attachments[i].state);
        }
        w.field(s_);
        s_.clear();
        // A flag rather than an index, since attachments without a path or without an exported
        // file are skipped: if the first of two is skipped, an index test would begin the field
        // with a separator. For the same reason the entries here need not line up with the names
        // and states above.
        bool first = true;
        for (const auto& a : m.attachments) {
            if (!a.path) continue;
            const auto it = files_.find(*a.path);
            if (it == files_.end()) continue;
            if (!first) s_ += bar;
            first = false;
            s_ += it->second;
        }
        w.field(s_);
        w.field(m.guid);

        if (m.call) {
            const auto& c = *m.call;
            w.field(model::word(c.media));
            w.field(c.direction ? model::word(*c.direction) : std::string_view());
            w.field(yes_no(c.missed));
            w.field(yes_no(c.answered));
            w.field(whole_seconds(c.duration_s));
            w.field(c.outcome_code ? std::to_string(*c.outcome_code) : std::string());
            w.field(num(c.recorded_together));
            w.field(yes_no(c.has_message));
        } else {
            // One empty field for each of the eight written in the branch above; another count
            // would shift every later column.
            for (int i = 0; i < 8; ++i) w.field("");
        }

        w.field(m.source_copy ? fmt::format("{} taken {}", m.source_copy->label, job_.fmt_time(m.source_copy->taken_at))
                              : std::string());
        w.field(h.not_in_newer_copy ? fmt::format("{} taken {}", h.not_in_newer_copy->label,
                                                  job_.fmt_time(h.not_in_newer_copy->taken_at))
                                    : std::string());
        // Two levels of separators: copies are parted by the bar, the differences within one copy
        // by semicolons, as in "A taken T: x; y | B taken U: z".
        s_.clear();
        for (std::size_t i = 0; i < h.copy_notes.size(); ++i) {
            const auto& n = h.copy_notes[i];
            if (i) s_ += bar;
            s_ += fmt::format("{} taken {}: ", n.label, job_.fmt_time(n.taken_at));
            for (std::size_t k = 0; k < n.differences.size(); ++k) {
                if (k) s_ += semi;
                s_ += n.differences[k];
            }
        }
        w.field(s_);
        w.field(m.reply_to ? std::string_view(*m.reply_to) : std::string_view());
        // A deletion time alone is enough for "yes"; with only the flag set, the time field that
        // follows stays empty.
        w.field(h.deleted_at || h.in_recently_deleted ? "yes" : "");
        w.field(opt_time(h.deleted_at));
        w.field(opt_time(h.recovered_at));
        w.field(h.unsent_time_is_last_change ? "yes" : "");

        s_.clear();
        for (std::size_t i = 0; i < h.unsent_parts.size(); ++i) {
            if (i) s_ += bar;
            // Parts are stored from 0 and shown from 1, so parts 0 and 2 read "1 | 3".
            s_ += num(h.unsent_parts[i] + 1);
        }
        w.field(s_);
        s_.clear();
        for (std::size_t i = 0; i < h.deleted_parts.size(); ++i) {
            const auto& p = h.deleted_parts[i];
            if (i) s_ += bar;
            s_ += fmt::format("part {}{}: {}", p.part + 1,
                              p.deleted_at ? " deleted " + job_.fmt_time(*p.deleted_at) : std::string(),
                              p.text ? *p.text : std::string("(not decoded)"));
        }
        w.field(s_);
        s_.clear();
        for (std::size_t i = 0; i < h.versions.size(); ++i) {
            const auto& v = h.versions[i];
            if (i) s_ += bar;
            // The readable time comes first, then the raw stored value, then a fixed note, so a
            // version without a usable time is still listed.
            const std::string when = v.time             ? job_.fmt_time(*v.time)
                                     : v.time_as_stored ? fmt::format("(time as stored: {})", *v.time_as_stored)
                                                        : std::string("(no time)");
            s_ += fmt::format("part {} {}: {}", v.part + 1, when, v.text ? *v.text : std::string("(not decoded)"));
        }
        w.field(s_);
        w.end_record();
    }

private:
    // Decimal digits; the view holds until the next call.
    std::string_view num(std::uint64_t n) {
        // The largest 64-bit number has 20 digits, so 24 characters always suffice and the error
        // code needs no check. No terminator is written; the length comes from the end pointer.
        const auto end = std::to_chars(digits_, digits_ + sizeof digits_, n).ptr;
        return {digits_, static_cast<std::size_t>(end - digits_)};
    }
    std::string_view opt_time(const std::optional<time::UtcTime>& t) { return t ? times_.time(*t) : std::string_view(); }

    const ExportJob& job_;
    const AttachmentMap& files_;
    const std::unordered_map<std::int64_t, const model::ChatSummary*>& chats_;
    TimeTexts times_;
    std::string s_;
    char digits_[24] = {};
};

}  // namespace

std::string_view direction(const model::Message& m, const model::ChatSummary* chat) {
    // Tested before the sender flag, so such a chat gives an empty direction for all its messages.
    // A null chat falls through to sent or received.
    if (chat && chat->without_user) return "";
    return m.is_from_me ? "sent" : "received";
}

std::expected<void, Error> write(const ExportJob& job, const std::filesystem::path& path,
                                 const AttachmentMap& attachments) {
    auto w = RecordWriter::create(path);
    if (!w) return std::unexpected(w.error());
    // The UTF-8 byte order mark has to be the first bytes of the file; spreadsheet programs use it
    // to recognise the encoding.
    w->raw("\xEF\xBB\xBF");
    std::unordered_map<std::int64_t, const model::ChatSummary*> chats;
    // Stores pointers into the job's own chats, valid while the job is unchanged. If an id occurs
    // twice, the later chat wins.
    for (const auto& c : job.chats) chats.insert_or_assign(c.id, &c);
    w->record(header);
    RecordBuilder builder(job, attachments, chats);
    for (const auto& m : job.messages) builder.write(*w, m);
    return w->finish();
}

}  // namespace tk_core::exporting::csv
