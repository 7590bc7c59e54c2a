#include "exporting/compare.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "common/display.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/text.hpp"
#include "exporting/csv_records.hpp"

namespace tk_core::exporting::compare {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view manifest_name = "SHA256-MANIFEST.txt";
constexpr std::string_view comparison_suffix = " - comparison.csv";

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

// An unsigned decimal with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The last stamp of "Page stamps: A to B": the number is the run of digits at its end (the
// prefix keeps any digits of its own before a non-digit); a run too long for 64 bits gives its
// leading digits to the prefix.
std::optional<std::pair<std::string, std::uint64_t>> read_stamps(std::string_view value) {
    if (const auto to = value.rfind(" to "); to != std::string_view::npos) value = value.substr(to + 4);
    std::size_t start = value.size();
    while (start > 0 && is_digit(value[start - 1])) --start;
    if (start == value.size()) return std::nullopt;
    while (value.size() - start > 19) ++start;
    auto n = read_unsigned(value.substr(start));
    if (!n) return std::nullopt;
    return std::pair{std::string(value.substr(0, start)), *n};
}

// The manifest's exported files: "  {64 hex}  {relative path}" lines after their heading.
std::vector<std::pair<std::string_view, std::string_view>> listed_files(const std::vector<std::string_view>& manifest) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    bool in_files = false;
    for (const auto line : manifest) {
        if (line.starts_with("Exported files")) {
            in_files = true;
            continue;
        }
        if (!in_files || line.size() < 2 + 64 + 2 || !line.starts_with("  ")) continue;
        out.emplace_back(line.substr(2, 64), line.substr(2 + 64 + 2));
    }
    return out;
}

// The export CSV to read: the only candidate, or the one the manifest lists among its exported files.
std::expected<fs::path, Error> pick_csv(const fs::path& folder, const std::vector<fs::path>& entries,
                                        const std::vector<std::string_view>& manifest) {
    std::vector<fs::path> candidates;
    for (const auto& e : entries) {
        const std::string name = e.filename().string();
        if (e.extension() != ".csv" || name.ends_with(comparison_suffix)) continue;
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(e, ec))) continue;
        candidates.push_back(e);
    }
    if (candidates.empty()) {
        return std::unexpected(Error{"That folder has no CSV from an earlier export. Comparing needs the earlier "
                                     "export's CSV, so it must have been exported with CSV ticked."});
    }
    if (candidates.size() == 1) return candidates.front();
    for (const auto& [sha256, listed] : listed_files(manifest)) {
        for (const auto& c : candidates)
            if (c.filename().string() == listed) return c;
    }
    (void)folder;
    return std::unexpected(Error{"That folder holds several CSV files and its manifest names none of them, so it is "
                                 "not clear which one is the earlier export's CSV."});
}

// A folder counts as an earlier export only when its manifest lists the CSV with the hash it has
// now and every other file it lists is there: a run cut short, or a file changed since, is not
// read back as a whole export.
std::optional<Error> check_against_manifest(const fs::path& folder, const fs::path& csv_path,
                                            const std::vector<std::string_view>& manifest) {
    const Error mismatch{"The files in that folder do not match its manifest, so the export is unfinished or was "
                         "changed afterwards."};
    bool csv_listed = false;
    for (const auto& [sha256, name] : listed_files(manifest)) {
        const fs::path file = folder / fs::path(std::string(name));
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(file, ec))) return mismatch;
        if (file.filename() != csv_path.filename() || fs::path(std::string(name)).has_parent_path()) continue;
        auto digest = hashing::sha256_path(csv_path);
        if (!digest || digest->sha256 != sha256) return mismatch;
        csv_listed = true;
    }
    if (!csv_listed) return mismatch;
    return std::nullopt;
}

// Word-by-word equality: runs of white space separate words and count for nothing else.
class Words {
public:
    explicit Words(std::string_view s) : s_(s) {}
    std::optional<std::string_view> next() {
        skip(true);
        if (i_ >= n()) return std::nullopt;
        const int32_t start = i_;
        skip(false);
        return s_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i_ - start));
    }

private:
    int32_t n() const { return static_cast<int32_t>(s_.size()); }
    // Advances over white space (or over non-space when `space` is false).
    void skip(bool space) {
        while (i_ < n()) {
            int32_t j = i_;
            UChar32 c = 0;
            U8_NEXT(reinterpret_cast<const uint8_t*>(s_.data()), j, n(), c);
            const bool is_space = c >= 0 && text::is_white_space(static_cast<char32_t>(c));
            if (is_space != space) return;
            i_ = j;
        }
    }
    std::string_view s_;
    int32_t i_ = 0;
};

bool same_words(std::string_view a, std::string_view b) {
    Words wa(a), wb(b);
    for (;;) {
        auto x = wa.next();
        auto y = wb.next();
        if (!x || !y) return !x && !y;
        if (*x != *y) return false;
    }
}

}  // namespace

std::expected<Earlier, Error> read_earlier(const std::filesystem::path& folder) {
    auto entries = files::list_dir(folder);
    if (!entries) {
        return std::unexpected(
            Error{fmt::format("Can't open {}: {}", display::path(folder), entries.error().code.message())});
    }
    auto manifest_read = files::read_file(folder / manifest_name, files::small_file_cap);
    const std::string manifest_text = manifest_read.value_or(std::string());
    const auto manifest = lines_of(manifest_text);

    auto csv_path = pick_csv(folder, *entries, manifest);
    if (!csv_path) return std::unexpected(csv_path.error());
    if (!manifest_read) {
        return std::unexpected(Error{fmt::format("That folder has no {}, so it is not a finished export from this app.",
                                                 manifest_name)});
    }
    if (auto mismatch = check_against_manifest(folder, *csv_path, manifest)) return std::unexpected(*mismatch);

    Earlier e;
    e.folder = display::path(folder);
    if (!manifest_text.empty()) {
        const std::string_view first = manifest.empty() ? std::string_view() : manifest.front();
        const auto space = first.rfind(' ');
        const std::string_view id = space == std::string_view::npos ? first : first.substr(space + 1);
        if (!id.empty()) e.export_id = std::string(id);
    }
    for (const auto line : manifest) {
        if (line.starts_with("Page stamps:")) {
            e.stamps = read_stamps(text::trim_white_space(line.substr(12)));
            break;
        }
    }
    for (const auto line : manifest) {
        if (line.starts_with("Generated:")) {
            e.generated = std::string(text::trim_white_space(line.substr(10)));
            break;
        }
    }

    static constexpr std::string_view needed[] = {"number", "timestamp_utc", "text", "message_guid"};
    std::size_t column[4] = {};
    bool header = true;
    std::optional<Error> missing;
    auto read = csv::read_file(*csv_path, [&](std::vector<std::string>& fields) {
        if (missing) return;
        if (header) {
            header = false;
            for (std::size_t k = 0; k < 4; ++k) {
                const auto it = std::find(fields.begin(), fields.end(), needed[k]);
                if (it == fields.end()) {
                    missing = Error{fmt::format("The CSV in that folder has no \"{}\" column; it doesn't look like "
                                                "an export from this app.",
                                                needed[k])};
                    return;
                }
                column[k] = static_cast<std::size_t>(it - fields.begin());
            }
            return;
        }
        const std::uint64_t number = read_unsigned(fields[column[0]]).value_or(0);
        e.last_number = std::max(e.last_number, number);
        e.rows.insert_or_assign(std::move(fields[column[3]]),
                                Row{number, std::move(fields[column[1]]), std::move(fields[column[2]])});
    });
    if (missing) return std::unexpected(*missing);
    if (!read) return std::unexpected(Error{read.error().message()});
    if (header) {
        return std::unexpected(Error{fmt::format(
            "The CSV in that folder has no \"{}\" column; it doesn't look like an export from this app.", needed[0])});
    }
    e.count = e.rows.size();
    return e;
}

Comparison compare(const Earlier& earlier, const std::unordered_map<std::string, std::string>& texts,
                   const NumberedMessages& messages) {
    Comparison c;
    std::unordered_map<std::string_view, std::uint64_t> number_now;
    for (const auto& m : messages) number_now.insert_or_assign(m.guid, messages.number_of(m));
    for (const auto& m : messages) c.in_both += earlier.rows.contains(m.guid);
    c.new_count = messages.size() - c.in_both;

    // (earlier number, GUID) orders ties the same way on every run.
    std::vector<std::pair<const std::string*, const Row*>> gone, changed;
    for (const auto& [guid, row] : earlier.rows) {
        const auto now = texts.find(guid);
        if (now == texts.end()) {
            gone.emplace_back(&guid, &row);
        } else if (!same_words(row.text, now->second)) {
            changed.emplace_back(&guid, &row);
        }
    }
    const auto by_number = [](const auto& a, const auto& b) {
        if (a.second->number != b.second->number) return a.second->number < b.second->number;
        return *a.first < *b.first;
    };
    std::sort(gone.begin(), gone.end(), by_number);
    std::sort(changed.begin(), changed.end(), by_number);
    for (const auto& [guid, row] : gone) c.gone.push_back({row->number, row->timestamp_utc, row->text});
    for (const auto& [guid, row] : changed) {
        std::optional<std::uint64_t> n;
        if (auto it = number_now.find(*guid); it != number_now.end()) n = it->second;
        c.changed.push_back({row->number, n, row->timestamp_utc, row->text, texts.at(*guid)});
    }
    c.earlier = earlier;
    return c;
}

Overlap overlap(const Earlier& earlier, std::span<const model::Message> messages) {
    std::unordered_set<std::string_view> found;
    for (const auto& m : messages)
        if (earlier.rows.contains(m.guid)) found.insert(m.guid);
    return Overlap{earlier.count, found.size()};
}

std::expected<void, Error> write_csv(const Comparison& c, const std::filesystem::path& path) {
    auto w = csv::RecordWriter::create(path);
    if (!w) return std::unexpected(Error{w.error().message(), w.error().code});
    static constexpr std::string_view header[] = {"status",        "earlier_export",         "earlier_number", "number_now",
                                                  "timestamp_utc", "text_in_earlier_export", "text_now"};
    w->record(header);
    const std::string& id = c.earlier.export_id;
    for (const auto& g : c.gone) {
        const std::string n = std::to_string(g.number);
        const std::string_view fields[] = {"not found now", id, n, "", g.timestamp_utc, g.text, ""};
        w->record(fields);
    }
    for (const auto& ch : c.changed) {
        const std::string n = std::to_string(ch.number);
        const std::string now = ch.number_now ? std::to_string(*ch.number_now) : std::string();
        const std::string_view fields[] = {"text changed", id, n, now, ch.timestamp_utc, ch.text, ch.text_now};
        w->record(fields);
    }
    if (auto r = w->finish(); !r) return std::unexpected(Error{r.error().message(), r.error().code});
    return {};
}

json::Value summary_json(const Earlier& e) {
    json::Value v = json::Value::object();
    v["folder"] = e.folder;
    v["export_id"] = e.export_id;
    v["generated"] = e.generated;
    v["count"] = e.count;
    v["last_number"] = e.last_number;
    if (e.stamps) {
        v["stamps"] = json::Value::array({e.stamps->first, e.stamps->second});
    } else {
        v["stamps"] = nullptr;
    }
    return v;
}

json::Value to_json(const Overlap& o) {
    json::Value v = json::Value::object();
    v["earlier_count"] = o.earlier_count;
    v["found"] = o.found;
    return v;
}

}  // namespace tk_core::exporting::compare
