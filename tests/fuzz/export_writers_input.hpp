#pragma once
// One fuzz input through the CSV and text writers: the input, split at 0xFF bytes, gives the
// fields of two messages (texts, names, handles, service, GUIDs, an attachment, a reaction, the
// conversation's title and the user's name). The CSV must parse back by RFC 4180 into 36 fields a
// record with each text and GUID as given, and the export's own reader must read the same records;
// the text file must hold what its renderer gives. Gives what went wrong, none when all held.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "exporting/csv.hpp"
#include "exporting/text.hpp"
#include "rfc4180.hpp"

namespace fuzz {

// The input cut at 0xFF bytes into `count` parts, the missing ones empty.
inline std::vector<std::string> split_fields(std::string_view input, std::size_t count) {
    std::vector<std::string> out;
    while (out.size() + 1 < count) {
        const auto at = input.find('\xFF');
        if (at == std::string_view::npos) break;
        out.emplace_back(input.substr(0, at));
        input.remove_prefix(at + 1);
    }
    out.emplace_back(input);
    out.resize(count);
    return out;
}

inline tk_core::exporting::ExportJob writers_job(std::string_view input) {
    using namespace tk_core;
    const auto f = split_fields(input, 14);
    exporting::ExportJob job;
    job.zone = platform::Zone::utc();
    job.options.time_mode = exporting::TimeMode::utc;
    job.options.my_name = f[0];
    job.options.labels = {{f[3], f[4]}};
    model::ChatSummary chat;
    chat.id = 1;
    chat.title = f[1];
    chat.service = f[5];
    job.chats = {chat};
    job.export_id = "AB12CD34";
    for (int k = 0; k < 2; ++k) {
        model::Message m;
        m.chat_id = 1;
        m.number = static_cast<std::uint64_t>(k + 1);
        m.date = *time::UtcTime::from_unix(1'700'000'000 + k * 86'400);
        m.guid = k == 0 ? f[6] : f[7];
        m.text = k == 0 ? f[2] : f[8];
        m.sender_label = f[4];
        m.sender_handle = f[3];
        m.service = f[5];
        m.is_from_me = k == 1;
        m.reply_to = f[6];
        model::Attachment a;
        a.name = f[9];
        a.mime_type = f[10];
        a.path = f[11];
        m.attachments = {a};
        model::Reaction r;
        r.kind = f[12];
        r.emoji = f[13];
        r.sender_label = f[3];
        m.reactions.edit() = {r};
        job.messages.edit().push_back(std::move(m));
    }
    for (const auto& m : job.messages) job.number_by_guid[m.guid] = m.number;
    job.stats.included = 2;
    return job;
}

inline std::optional<std::string> export_writers(std::string_view input, const std::filesystem::path& folder) {
    using namespace tk_core::exporting;
    const ExportJob job = writers_job(input);
    const auto csv_path = folder / "fuzz.csv";
    if (auto w = csv::write(job, csv_path, {}); !w) return "CSV not written: " + w.error().message();
    auto bytes = tk_core::files::read_file(csv_path);
    if (!bytes) return "CSV not read";
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (!bytes->starts_with(bom)) return "CSV without its byte order mark";
    auto records = rfc4180(std::string_view(*bytes).substr(bom.size()));
    if (!records) return "CSV breaks RFC 4180";
    if (records->size() != 3) return "CSV has " + std::to_string(records->size()) + " records, not 3";
    const auto& header = records->front();
    std::size_t text_col = 0, guid_col = 0;
    for (std::size_t c = 0; c < header.size(); ++c) {
        if (header[c] == "text") text_col = c;
        if (header[c] == "message_guid") guid_col = c;
    }
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& r = (*records)[k + 1];
        if (r.size() != 36) return "a record has " + std::to_string(r.size()) + " fields";
        if (r[text_col] != job.messages[k].text) return "a text reads back differently";
        if (r[guid_col] != job.messages[k].guid.str()) return "a GUID reads back differently";
    }
    std::vector<std::vector<std::string>> own;
    if (csv::read_file(csv_path, [&](std::vector<std::string>& fields) { own.push_back(fields); }) && own != *records)
        return "the export's reader reads other records";

    const auto text_path = folder / "fuzz.txt";
    if (auto w = text::write(job, text_path); !w) return "text file not written";
    if (tk_core::files::read_file(text_path) != text::render(job)) return "text file differs from its rendering";
    return std::nullopt;
}

}  // namespace fuzz
