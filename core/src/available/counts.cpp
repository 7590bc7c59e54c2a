/*
 * Turns a list of messages into one row of figures, and carries figures to and from JSON. A row
 * starts bare, naming only its key; tally fills it in a single pass over the messages and to_json
 * writes it out. The figures of a copy make a round trip through one small file: save_counts
 * writes the object that to_json builds and load_counts gives the same file to read_pull_counts.
 * Those two functions therefore have to agree on the key names.
 */
#include "available/counts.hpp"

#include <algorithm>
#include <map>

#include "common/files.hpp"
#include "common/store_file.hpp"

namespace tk_core::available {

namespace fs = std::filesystem;

json::Value to_json(const TypeCount& row) {
    json::Value parts = json::Value::array();
    for (const auto& [service, count] : row.parts) parts.push_back(json::Value::array({service, count}));
    json::Value v = json::Value::object();
    v["key"] = row.key;
    v["count"] = row.count;
    v["parts"] = std::move(parts);
    v["first"] = json::time_or_null(row.first);
    v["last"] = json::time_or_null(row.last);
    v["reactions"] = row.reactions;
    v["attachments"] = row.attachments;
    v["attachments_missing"] = row.attachments_missing;
    v["attachment_bytes"] = row.attachment_bytes;
    // An unknown size is written as null, which keeps it apart from a known size of 0.
    v["bytes"] = row.bytes ? json::Value(*row.bytes) : json::Value(nullptr);
    v["partial"] = row.partial;
    v["error"] = json::or_null(row.error);
    return v;
}

json::Value to_json(std::span<const TypeCount> rows) {
    json::Value a = json::Value::array();
    for (const auto& r : rows) a.push_back(to_json(r));
    return a;
}

TypeCount row(std::string_view key) {
    TypeCount r;
    r.key = std::string(key);
    return r;
}

TypeCount tally(std::string_view key, std::span<const model::Message> messages) {
    TypeCount r = row(key);
    r.count = messages.size();
    std::map<std::string, std::uint64_t, std::less<>> services;
    // The epoch is 978307200 in Unix seconds. Whole seconds are compared, so a fraction of a
    // second after it still means no date.
    const std::int64_t missing_date = time::UtcTime::apple_epoch().unix_seconds();
    for (const model::Message& m : messages) {
        ++services[m.service];
        if (m.date.unix_seconds() != missing_date) {
            // The empty check lets the first dated message set both ends; when no message has a
            // date, both stay empty.
            if (!r.first || m.date < *r.first) r.first = m.date;
            if (!r.last || m.date > *r.last) r.last = m.date;
        }
        r.reactions += m.reactions->size();
        r.attachments += m.attachments.size();
        for (const model::Attachment& a : m.attachments) {
            // The total above takes in attachments of whatever state, while bytes are added for
            // present files alone.
            if (a.state == model::AttachmentState::missing) ++r.attachments_missing;
            if (a.state == model::AttachmentState::present) r.attachment_bytes += a.size;
        }
    }
    // With SMS 3, iMessage 9 and RCS 3, the map yields RCS, SMS, iMessage, and the sort below
    // makes that iMessage 9, RCS 3, SMS 3.
    r.parts.assign(services.begin(), services.end());
    // The map gives byte order; a stable sort keeps it among equal counts.
    std::stable_sort(r.parts.begin(), r.parts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return r;
}

namespace {
json::Value number_or_null(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(nullptr); }
}  // namespace

json::Value to_json(const PullCounts& c) {
    json::Value v = json::Value::object();
    v["messages"] = number_or_null(c.messages);
    v["attachments"] = number_or_null(c.attachments);
    v["calls"] = number_or_null(c.calls);
    v["contacts"] = number_or_null(c.contacts);
    v["whatsapp"] = number_or_null(c.whatsapp);
    return v;
}

json::Result<PullCounts> read_pull_counts(const json::Value& v) {
    PullCounts c;
    const json::Field fields[] = {
        json::optional_field("messages", c.messages, json::read_u64),
        json::optional_field("attachments", c.attachments, json::read_u64),
        json::optional_field("calls", c.calls, json::read_u64),
        json::optional_field("contacts", c.contacts, json::read_u64),
        json::optional_field("whatsapp", c.whatsapp, json::read_u64),
    };
    // The fields hold references into c, so reading the record fills it in place; on an error the
    // partly filled c is dropped.
    if (auto r = json::read_record(v, "struct PullCounts", fields, json::Forms::object); !r)
        return std::unexpected(r.error());
    return c;
}

std::optional<PullCounts> load_counts(const fs::path& pull_dir) {
    return json::read_file_opt(pull_dir / counts_file_name, read_pull_counts);
}

void save_counts(const fs::path& pull_dir, const PullCounts& counts) {
    // Through a temporary sibling, so that a count running beside this one never reads half a file.
    (void)store_file::write_replacing(pull_dir / counts_file_name, json::dump(to_json(counts)));
}

}  // namespace tk_core::available
