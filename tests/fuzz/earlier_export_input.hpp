#pragma once
// One fuzz input as an earlier export's folder: the input, cut at 0xFF bytes, gives the manifest,
// two CSV files (the second only when not empty), a comparison CSV and a text file. The folder is
// read back as the export screen reads it, then measured and compared against messages carrying
// the GUIDs it held, and the comparison file written; that file must be RFC 4180. Gives what went
// wrong, none when everything held.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "exporting/compare.hpp"
#include "export_writers_input.hpp"
#include "rfc4180.hpp"

namespace fuzz {

inline std::optional<std::string> earlier_export(std::string_view input, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    namespace compare = tk_core::exporting::compare;
    const auto parts = split_fields(input, 5);
    fs::remove_all(folder);
    fs::create_directories(folder / "export");
    const fs::path dir = folder / "export";
    const auto put = [&](std::string_view name, const std::string& bytes) {
        std::ofstream out(dir / name, std::ios::binary);
        out << bytes;
        if (!out.flush()) std::abort();
    };
    put("SHA256-MANIFEST.txt", parts[0]);
    put("Messages - Anna - 2024-03-01.csv", parts[1]);
    if (!parts[2].empty()) put("Messages - Anna - 2024-03-01 (2).csv", parts[2]);
    put("Messages - Anna - 2024-03-01 - comparison.csv", parts[3]);
    put("Messages - Anna - 2024-03-01.txt", parts[4]);

    auto earlier = compare::read_earlier(dir);
    if (!earlier) {
        if (earlier.error().text.empty()) return "a refusal without a sentence";
        return std::nullopt;
    }
    if (earlier->count != earlier->rows.size()) return "the count is not the number of rows";
    std::vector<tk_core::model::Message> messages;
    std::unordered_map<std::string, std::string> texts;
    std::uint64_t n = 0;
    for (const auto& [guid, row] : earlier->rows) {
        if (row.number > earlier->last_number) return "a number above the last number";
        // Every other message is kept, with its text changed every third time.
        if (n++ % 2) continue;
        tk_core::model::Message m;
        m.guid = guid;
        m.number = n;
        m.text = n % 3 ? row.text : row.text + " changed";
        texts[guid] = m.text;
        messages.push_back(std::move(m));
    }
    const auto o = compare::overlap(*earlier, messages);
    if (o.earlier_count != earlier->count || o.found != messages.size()) return "the overlap miscounts";
    const auto c = compare::compare(*earlier, texts, messages);
    if (c.in_both != messages.size() || c.gone.size() + messages.size() != earlier->rows.size())
        return "the comparison miscounts";
    (void)compare::summary_json(*earlier);
    const fs::path out = folder / "comparison.csv";
    if (auto w = compare::write_csv(c, out); !w) return "comparison not written: " + w.error().message();
    auto written = tk_core::files::read_file(out);
    if (!written) return "comparison not read";
    auto records = rfc4180(*written);
    if (!records) return "the comparison CSV breaks RFC 4180";
    if (records->size() != 1 + c.gone.size() + c.changed.size()) return "the comparison CSV has other records";
    for (const auto& r : *records)
        if (r.size() != 7) return "a comparison record without its 7 fields";
    return std::nullopt;
}

}  // namespace fuzz
