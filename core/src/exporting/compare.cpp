/*
 * Reads earlier export folders back and tells how their messages differ from the present ones.
 * read_earlier loads one folder, checking its files against the manifest before it trusts the
 * records and rows; read_series adds the older exports that folder continues, looking for those
 * that have moved. compare takes the resulting Earlier with the present texts and finds the new,
 * gone and changed messages, which write_csv writes out. write_record stores the series in the
 * form read_links_record reads back. Manifest lines are passed around as views, so the manifest
 * text must outlive them.
 */
#include "exporting/compare.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "common/display.hpp"
#include "common/echo.hpp"
#include "common/fd.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/text.hpp"
#include "common/io_error.hpp"
#include "exporting/csv_records.hpp"

namespace tk_core::exporting::compare {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view manifest_name = "SHA256-MANIFEST.txt";
// pick_csv passes over files with this ending, so a comparison kept in the folder is not taken for
// the export itself.
constexpr std::string_view comparison_suffix = " - comparison.csv";

// The lines are views into the text. Both LF and CRLF end a line, blank lines are kept, and a
// final line break adds no extra line: "a\r\n\nb\n" gives "a", "" and "b".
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
    // std::from_chars accepts no "+", so one is taken off first; "++5" still fails.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The end check refuses trailing characters, as in "12a"; a number above 64 bits fails through
    // the error code.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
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
        // The shortest line that fits has 2 + 64 + 2 = 68 characters before the path. Lines of
        // this form above the heading are ignored, and the hash is not checked for being
        // hexadecimal here.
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
        // symlink_status does not follow links, so a link to a CSV is no candidate.
        if (!fs::is_regular_file(fs::symlink_status(e, ec))) continue;
        candidates.push_back(e);
    }
    if (candidates.empty()) {
        return std::unexpected(Error{"That folder has no CSV from an earlier export. Comparing needs the earlier "
                                     "export's CSV, so it must have been exported with CSV ticked."});
    }
    // A single candidate is returned without a look at the manifest; read_earlier then has
    // check_against_manifest confirm it.
    if (candidates.size() == 1) return candidates.front();
    for (const auto& [sha256, listed] : listed_files(manifest)) {
        // The bare file name is compared with the whole listed path, so an entry in a subfolder,
        // such as "old/a.csv", matches no candidate. With several matches the first in the
        // manifest's order wins.
        for (const auto& c : candidates)
            if (c.filename().string() == listed) return c;
    }
    (void)folder;
    return std::unexpected(Error{"That folder holds several CSV files and its manifest names none of them, so it is "
                                 "not clear which one is the earlier export's CSV."});
}

Error mismatch() {
    return Error{"The files in that folder do not match its manifest, so the export is unfinished or was "
                 "changed afterwards."};
}

// A folder counts as an earlier export only when its manifest lists the CSV with the hash it has
// now and every other file it lists is there: a run cut short, or a file changed since, is not
// read back as a whole export.
std::optional<Error> check_against_manifest(const fs::path& folder, const fs::path& csv_path,
                                            const std::vector<std::string_view>& manifest) {
    bool csv_listed = false;
    for (const auto& [sha256, name] : listed_files(manifest)) {
        const fs::path file = folder / fs::path(std::string(name));
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(file, ec))) return mismatch();
        // Files other than the CSV are checked only for being there, not by hash. The parent test
        // keeps a listed "old/a.csv" from standing in for the "a.csv" at the top of the folder.
        if (file.filename() != csv_path.filename() || fs::path(std::string(name)).has_parent_path()) continue;
        auto digest = hashing::sha256_path(csv_path);
        if (!digest || digest->sha256 != sha256) return mismatch();
        csv_listed = true;
    }
    // Also reached when the manifest lists no files at all.
    if (!csv_listed) return mismatch();
    return std::nullopt;
}

json::Result<Link> read_link(const json::Value& v) {
    Link l;
    const json::Field fields[] = {
        json::required_field("export_id", l.export_id, json::read_string),
        json::required_field("folder", l.folder, json::read_string),
    };
    if (auto r = json::read_record(v, "struct Link", fields, json::Forms::object); !r) return std::unexpected(r.error());
    return l;
}

// Reads the form that write_record writes: an object whose "continues" is a list of objects with
// "export_id" and "folder".
json::Result<std::vector<Link>> read_links(const json::Value& v) {
    std::vector<Link> links;
    const json::Field fields[] = {
        json::required_field("continues", links, [](const json::Value& x) { return json::read_list(x, read_link); }),
    };
    if (auto r = json::read_record(v, "struct Record", fields, json::Forms::object); !r) return std::unexpected(r.error());
    return links;
}

// The text of a record the folder keeps beside its manifest; none when it has none. A record
// counts only as the manifest lists it, with the hash of the text read.
std::expected<std::optional<std::string>, Error> listed_record(const fs::path& folder, std::string_view name,
                                                               const std::vector<std::string_view>& manifest) {
    std::optional<std::string_view> listed;
    // If the name is listed more than once, the last hash counts.
    for (const auto& [sha256, file] : listed_files(manifest))
        if (file == name) listed = sha256;
    std::error_code ec;
    const auto status = fs::symlink_status(folder / name, ec);
    // Having no record is fine only when the manifest lists none either. A record that is listed
    // but gone, or there but unlisted, is a mismatch on the next line.
    if (status.type() == fs::file_type::not_found && !listed) return std::nullopt;
    if (!listed || !fs::is_regular_file(status)) return std::unexpected(mismatch());
    auto text = files::read_file(folder / name, files::small_file_cap);
    // The hash is taken of the text just read, not of the file a second time, so what is returned
    // is exactly what was checked.
    if (!text || hashing::hex(hashing::sha256(*text)) != *listed) return std::unexpected(mismatch());
    return std::move(*text);
}

// The exports the folder continues, from its record of earlier exports; none without one.
std::expected<std::vector<Link>, Error> read_links_record(const fs::path& folder,
                                                          const std::vector<std::string_view>& manifest) {
    auto text = listed_record(folder, record_name, manifest);
    if (!text) return std::unexpected(text.error());
    // The outer result holds an error; the inner optional is empty when the folder keeps no such
    // record, which means that it continues nothing.
    if (!*text) return std::vector<Link>{};
    auto links = json::read_text(**text, read_links);
    if (!links) {
        return std::unexpected(Error{fmt::format("The record of earlier exports in that folder does not read: {}",
                                                 links.error().message())});
    }
    return std::move(*links);
}

// The folder's own facts: its record when it has one (prefix and numbers kept apart), else its
// manifest's page-stamp line; the message numbers from its CSV.
std::expected<ledger::Facts, Error> own_facts(const fs::path& folder, const std::vector<std::string_view>& manifest,
                                              const Earlier& e) {
    ledger::Facts f;
    auto text = listed_record(folder, ledger::record_name, manifest);
    if (!text) return std::unexpected(text.error());
    if (*text) {
        auto read = ledger::read_record(**text);
        if (!read) return std::unexpected(Error{read.error().message()});
        f = std::move(*read);
    } else {
        for (const auto line : manifest) {
            if (!line.starts_with("Page stamps:")) continue;
            // 12 is the length of "Page stamps:".
            if (auto stamps = ledger::parse_stamps(text::trim_white_space(line.substr(12)))) {
                f.stamp_prefix = stamps->prefix;
                f.first_stamp = stamps->first;
                f.last_stamp = stamps->last;
            }
            // Only the first such line is looked at, whether or not its stamps parse.
            break;
        }
    }
    // The id and the message numbers come from the manifest and the CSV even when a record was
    // read, so the record's own values for them are replaced.
    f.export_id = e.export_id;
    f.first_number.reset();
    f.last_number.reset();
    for (const auto& [guid, row] : e.rows) {
        // 0 marks a number that could not be read and must not become the lowest. Rows numbered 5,
        // 0, 3 and 9 give first 3 and last 9; without any numbered row both stay empty.
        if (row.number == 0) continue;
        f.first_number = std::min(f.first_number.value_or(row.number), row.number);
        f.last_number = std::max(f.last_number.value_or(0), row.number);
    }
    return f;
}

// Works on the text of the path alone: "/a/b/../c" and "/a/c" become equal, but links are not
// resolved and the disk is not touched.
std::string same_folder(const std::string& folder) { return fs::path(folder).lexically_normal().string(); }

constexpr std::string_view stopped =
    "Without it what is new can't be told, so nothing is exported: put that folder back, then try again.";

// An export of the series that must be read: gone, or not an export, is told with its folder.
std::expected<Earlier, Error> read_needed(const std::string& folder, const std::string& whose,
                                          std::string_view why) {
    std::error_code ec;
    // A missing folder is told apart before reading, because only that message carries the advice
    // in "why"; the other failures carry the reason read_earlier gives.
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found)
        return std::unexpected(Error{fmt::format("{} is not at {} any more. {}", whose, echo::path(folder), why)});
    auto read = read_earlier(folder);
    if (!read) {
        return std::unexpected(
            Error{fmt::format("{} can't be read as an export at {}: {}", whose, echo::path(folder), read.error().message())});
    }
    return read;
}

// Why a folder can't be listed, in words: most often it was moved or deleted since.
Error unlisted(const fs::path& folder, std::error_code code) {
    const std::string where = echo::path(folder);
    // Comparing with std::errc matches by condition, so the platform's own error codes are
    // recognised as well.
    if (code == std::errc::no_such_file_or_directory)
        return Error{fmt::format("There is no folder at {} any more: it was moved, renamed or deleted.", where)};
    if (code == std::errc::not_a_directory) return Error{fmt::format("{} is a file, not a folder.", where)};
    if (code == std::errc::permission_denied)
        return Error{fmt::format("This app is not allowed to open the folder {}.", where)};
    return Error{fmt::format("The folder {} can't be opened: {}.", where, code.message())};
}

// Word-by-word equality: runs of white space separate words and count for nothing else.
class Words {
public:
    explicit Words(std::string_view s) : s_(s) {}
    // The word is a view into the text given to the constructor. An empty text, or one of white
    // space alone, gives none at the first call.
    std::optional<std::string_view> next() {
        skip(true);
        if (i_ >= n()) return std::nullopt;
        const int32_t start = i_;
        skip(false);
        return s_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i_ - start));
    }

private:
    // ICU's U8_NEXT works with int32_t offsets, so the length is brought to the same type.
    int32_t n() const { return static_cast<int32_t>(s_.size()); }
    // Advances over white space (or over non-space when `space` is false).
    void skip(bool space) {
        while (i_ < n()) {
            // U8_NEXT moves its offset past the character it reads. It works on a copy so that the
            // character ending a run is left for the next call.
            int32_t j = i_;
            UChar32 c = 0;
            U8_NEXT(reinterpret_cast<const uint8_t*>(s_.data()), j, n(), c);
            // Ill-formed UTF-8 gives a negative value, which counts as part of a word and is so
            // compared byte for byte.
            const bool is_space = c >= 0 && text::is_white_space(static_cast<char32_t>(c));
            if (is_space != space) return;
            i_ = j;
        }
    }
    std::string_view s_;
    int32_t i_ = 0;
};

// "a  b" and "a b" followed by a line break are equal, while "ab" and "a b" are not.
bool same_words(std::string_view a, std::string_view b) {
    Words wa(a), wb(b);
    for (;;) {
        auto x = wa.next();
        auto y = wb.next();
        // The texts are equal only if both run out of words at the same step.
        if (!x || !y) return !x && !y;
        if (*x != *y) return false;
    }
}

// Exports of a series moved together keep their folders side by side: a recorded folder that is
// gone is looked for beside the export that recorded it, and taken only when it holds the
// recorded export.
std::string moved_with(const Link& link, const fs::path& beside) {
    std::error_code ec;
    // Only a folder known to be absent is looked for elsewhere; one that exists, or whose state
    // can't be told, keeps its recorded path.
    if (fs::symlink_status(link.folder, ec).type() != fs::file_type::not_found) return link.folder;
    const fs::path there = beside / fs::path(link.folder).filename();
    if (there == fs::path(link.folder)) return link.folder;
    // The folder found must pass all of read_earlier's checks and hold the same export id, because
    // a folder of the same name may belong to another export.
    auto found = read_earlier(there);
    return found && found->export_id == link.export_id ? found->folder : link.folder;
}

// Failing to look, for lack of permission for example, does not count as gone. Links are not
// followed, so a link whose target is missing still counts as there.
bool gone(const std::string& folder) {
    std::error_code ec;
    return fs::symlink_status(folder, ec).type() == fs::file_type::not_found;
}

// A recorded folder that is gone, and not beside the export that recorded it, may be where the
// saved export found that run again: its run with the same id names the folder.
std::string found_again(const Link& link, const fs::path& beside, std::span<const ledger::Run> runs) {
    const std::string folder = moved_with(link, beside);
    if (!gone(folder)) return folder;
    for (const auto& run : runs) {
        // Runs without an id, with another id or with a folder that is gone as well are passed
        // over before the costlier full read.
        if (!run.export_id || *run.export_id != link.export_id || gone(run.folder)) continue;
        auto found = read_earlier(run.folder);
        if (found && found->export_id == link.export_id) return found->folder;
    }
    // The missing path is returned so that read_series can name it in its message.
    return folder;
}

}  // namespace

std::expected<Earlier, Error> read_earlier(const std::filesystem::path& folder) {
    auto entries = files::list_dir(folder);
    if (!entries) return std::unexpected(unlisted(folder, entries.error().code));
    // A failed read is not reported yet: pick_csv goes first, so a folder without a CSV is told
    // about the CSV, and the missing manifest comes after that.
    auto manifest_read = files::read_file(folder / manifest_name, files::small_file_cap);
    const std::string manifest_text = manifest_read.value_or(std::string());
    const auto manifest = lines_of(manifest_text);

    auto csv_path = pick_csv(folder, *entries, manifest);
    if (!csv_path) return std::unexpected(csv_path.error());
    if (!manifest_read) {
        return std::unexpected(Error{fmt::format("That folder has no {}, so it is not a finished export from this app.",
                                                 manifest_name)});
    }
    // From here on the listed files are known to be there and the CSV to have its listed hash; the
    // records and rows are read only after that.
    if (auto mismatch = check_against_manifest(folder, *csv_path, manifest)) return std::unexpected(*mismatch);
    auto continues = read_links_record(folder, manifest);
    if (!continues) return std::unexpected(continues.error());

    Earlier e;
    e.folder = display::path(folder);
    e.continues = std::move(*continues);
    if (!manifest_text.empty()) {
        const std::string_view first = manifest.empty() ? std::string_view() : manifest.front();
        // The export id is the last word of the manifest's first line; a first line without a
        // space is taken whole. It must be set before the CSV is read, because each row stores it.
        const auto space = first.rfind(' ');
        const std::string_view id = space == std::string_view::npos ? first : first.substr(space + 1);
        if (!id.empty()) e.export_id = std::string(id);
    }
    for (const auto line : manifest) {
        if (line.starts_with("Generated:")) {
            // 10 is the length of "Generated:".
            e.generated = std::string(text::trim_white_space(line.substr(10)));
            break;
        }
    }

    // The position in this list is the index into "column" used below: 0 number, 1 timestamp, 2
    // text, 3 GUID.
    static constexpr std::string_view needed[] = {"number", "timestamp_utc", "text", "message_guid"};
    std::size_t column[4] = {};
    bool header = true;
    std::optional<Error> missing;
    auto read = csv::read_file(*csv_path, [&](std::vector<std::string>& fields) {
        // After a missing column the remaining records are passed over, since their fields can't
        // be placed.
        if (missing) return;
        if (header) {
            header = false;
            // Columns are found by name, so their order may differ and further columns do no harm.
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
        // An unreadable number becomes 0, which own_facts leaves out of the range. The row itself
        // is kept.
        const std::uint64_t number = read_unsigned(fields[column[0]]).value_or(0);
        e.last_number = std::max(e.last_number, number);
        // When a GUID comes up again, the later row replaces the earlier one.
        e.rows.insert_or_assign(std::move(fields[column[3]]),
                                Row{number, std::move(fields[column[1]]), std::move(fields[column[2]]), e.export_id});
    });
    if (missing) return std::unexpected(*missing);
    if (!read) return std::unexpected(Error{read.error().message()});
    // Still waiting for the header means that the CSV held no record at all.
    if (header) {
        return std::unexpected(Error{fmt::format(
            "The CSV in that folder has no \"{}\" column; it doesn't look like an export from this app.", needed[0])});
    }
    // The count is of different GUIDs, not of CSV records.
    e.count = e.rows.size();
    // own_facts takes the id and the message numbers from "e", so both the id and the rows must be
    // filled in by now.
    auto facts = own_facts(folder, manifest, e);
    if (!facts) return std::unexpected(facts.error());
    e.facts = std::move(*facts);
    if (e.facts.stamped()) e.stamps = std::pair{*e.facts.stamp_prefix, *e.facts.last_stamp};
    return e;
}

std::expected<Earlier, Error> read_series(const std::filesystem::path& folder, std::span<const ledger::Run> runs) {
    auto e = read_earlier(folder);
    if (!e) return e;
    // Starting with the export's own folder means that a link back to it is passed over.
    std::unordered_set<std::string> read{same_folder(e->folder)};
    const fs::path beside = fs::path(e->folder).parent_path();
    const auto forgotten = [&](const std::string& id) {
        return std::ranges::any_of(runs, [&](const ledger::Run& r) { return r.forgotten && r.export_id == id; });
    };
    // The link is changed in place, so series_of later hands on the folder where the export was
    // found and not the one recorded.
    for (auto& link : e->continues) {
        link.folder = found_again(link, beside, runs);
        // Two links that lead to one folder are read once.
        if (!read.insert(same_folder(link.folder)).second) continue;
        // A run marked as forgotten may be absent without stopping the series; if its folder is
        // still there, it is read like the others.
        if (gone(link.folder) && forgotten(link.export_id)) continue;
        const std::string whose = fmt::format("Export {} continues export {}, but it", e->export_id, link.export_id);
        auto more = read_needed(link.folder, whose, stopped);
        if (!more) return std::unexpected(more.error());
        // found_again returns a recorded folder that exists without looking inside, so a folder
        // reused for another export is caught here.
        if (more->export_id != link.export_id) {
            return std::unexpected(Error{fmt::format("{} was at {}, which now holds export {}. {}", whose,
                                                     echo::path(link.folder), more->export_id, stopped)});
        }
        // The export's own rows win over those of the exports it continues, and among these the
        // first in the list wins, since try_emplace keeps what is there. So "held" shares no GUID
        // with "rows".
        for (const auto& [guid, row] : more->rows)
            if (!e->rows.contains(guid)) e->held.try_emplace(guid, row);
        // Only the facts of the linked export are added, and its own links are not followed:
        // series_of gives every record the whole series.
        e->continued.push_back(std::move(more->facts));
    }
    return e;
}

// The export itself comes first, then those it continues: for C, which continues B and A, the list
// is C, B, A. Written by write_record, it gives the next export the full chain.
std::vector<Link> series_of(const Earlier& earlier) {
    std::vector<Link> out{{earlier.export_id, earlier.folder}};
    out.insert(out.end(), earlier.continues.begin(), earlier.continues.end());
    return out;
}

std::expected<void, Error> write_record(std::span<const Link> series, const std::filesystem::path& path) {
    json::Value links = json::Value::array();
    for (const auto& l : series) {
        json::Value v = json::Value::object();
        v["export_id"] = l.export_id;
        v["folder"] = l.folder;
        links.push_back(std::move(v));
    }
    json::Value record = json::Value::object();
    record["continues"] = std::move(links);
    // write_file returns an error code that tests false on success. The failure keeps both the
    // message with the path and the code.
    if (const auto error = fd::write_file(path, json::dump(record, 2) + "\n"))
        return std::unexpected(Error{IoError{path, error}.message(), error});
    return {};
}

Comparison compare(const Earlier& earlier, const std::unordered_map<std::string, std::string>& texts,
                   const NumberedMessages& messages) {
    Comparison c;
    std::unordered_map<std::string_view, std::uint64_t> number_now;
    // The keys are views into the messages' GUIDs, so the messages must outlive the map. A GUID
    // that occurs twice keeps its last number.
    for (const auto& m : messages) number_now.insert_or_assign(m.guid, messages.number_of(m));
    for (const auto& m : messages) c.in_both += earlier.holds(m.guid);
    // Each message is either in both or new, so the two counts add up to the number of messages.
    c.new_count = messages.size() - c.in_both;

    // (earlier number, GUID) orders ties the same way on every run.
    std::vector<std::pair<const std::string*, const Row*>> gone, changed;
    // read_series keeps the two maps apart by GUID, so no message is reported twice.
    for (const auto* rows : {&earlier.rows, &earlier.held}) {
        for (const auto& [guid, row] : *rows) {
            // Being gone is judged by "texts" and not by "messages": a GUID that has a text but is
            // not among the messages is not gone, and if its text changed it has no present
            // number.
            const auto now = texts.find(guid);
            if (now == texts.end()) {
                // The pointers lead into the maps of "earlier", which stay unchanged while the
                // lists are sorted and copied out.
                gone.emplace_back(&guid, &row);
            } else if (!same_words(row.text, now->second)) {
                changed.emplace_back(&guid, &row);
            }
        }
    }
    const auto by_number = [](const auto& a, const auto& b) {
        if (a.second->number != b.second->number) return a.second->number < b.second->number;
        return *a.first < *b.first;
    };
    std::sort(gone.begin(), gone.end(), by_number);
    std::sort(changed.begin(), changed.end(), by_number);
    for (const auto& [guid, row] : gone) c.gone.push_back({row->number, row->timestamp_utc, row->text, row->export_id});
    for (const auto& [guid, row] : changed) {
        std::optional<std::uint64_t> n;
        if (auto it = number_now.find(*guid); it != number_now.end()) n = it->second;
        // at() finds its entry, because only GUIDs found in "texts" reach this list.
        c.changed.push_back({row->number, n, row->timestamp_utc, row->text, texts.at(*guid), row->export_id});
    }
    c.earlier = earlier;
    return c;
}

// Uses the export's own rows, without those held from earlier exports. The set counts a GUID once
// however often it occurs, so "found" can't exceed the number of earlier rows.
Overlap overlap(const Earlier& earlier, std::span<const model::Message> messages) {
    std::unordered_set<std::string_view> found;
    for (const auto& m : messages)
        if (earlier.rows.contains(m.guid)) found.insert(m.guid);
    return Overlap{earlier.count, found.size()};
}

std::expected<void, Error> write_csv(const Comparison& c, const std::filesystem::path& path) {
    auto w = csv::RecordWriter::create(path);
    if (!w) return std::unexpected(Error{w.error().message(), w.error().code});
    // The rows of both loops must fill these seven columns in this order.
    static constexpr std::string_view header[] = {"status",        "earlier_export",         "earlier_number", "number_now",
                                                  "timestamp_utc", "text_in_earlier_export", "text_now"};
    w->record(header);
    for (const auto& g : c.gone) {
        // The number needs a named string: the fields are views, and a temporary would be gone
        // before the record is written.
        const std::string n = std::to_string(g.number);
        // A message that is gone has no present number or text, so those two columns stay empty.
        const std::string_view fields[] = {"not found now", c.export_of(g.export_id), n, "", g.timestamp_utc, g.text, ""};
        w->record(fields);
    }
    for (const auto& ch : c.changed) {
        const std::string n = std::to_string(ch.number);
        const std::string now = ch.number_now ? std::to_string(*ch.number_now) : std::string();
        const std::string_view fields[] = {"text changed", c.export_of(ch.export_id), n, now, ch.timestamp_utc, ch.text,
                                           ch.text_now};
        w->record(fields);
    }
    if (auto r = w->finish(); !r) return std::unexpected(Error{r.error().message(), r.error().code});
    return {};
}

json::Value summary_json(const Earlier& e, const ledger::Ledger& ledger, const std::optional<std::string>& prefix) {
    json::Value v = json::Value::object();
    v["folder"] = e.folder;
    v["export_id"] = e.export_id;
    v["generated"] = e.generated;
    v["count"] = e.count;
    v["last_number"] = e.last_number;
    if (e.stamps) {
        // The pair is the stamp prefix and the last stamp used with it; without stamps the key is
        // still there, as null.
        v["stamps"] = json::Value::array({e.stamps->first, e.stamps->second});
    } else {
        v["stamps"] = nullptr;
    }
    // The prefix asked about, else this export's, else that of the newest stamped export of its series.
    std::optional<std::string> of = prefix;
    if (!of && e.facts.stamped()) of = e.facts.stamp_prefix;
    for (const auto& f : e.continued)
        if (!of && f.stamped()) of = f.stamp_prefix;
    v["next_stamp"] = nullptr;
    // Stays null when neither the caller nor any export of the series gives a prefix.
    if (of) v["next_stamp"] = json::Value::array({*of, ledger.next_stamp(*of)});
    v["run"] = ledger::to_json(e.facts);
    return v;
}

// Builds the ledger from this export and an empty list of runs, and leaves the prefix to be found
// in the export or its series.
json::Value summary_json(const Earlier& e) { return summary_json(e, ledger::Ledger::known_runs(&e, {}), std::nullopt); }

json::Value to_json(const Overlap& o) {
    json::Value v = json::Value::object();
    v["earlier_count"] = o.earlier_count;
    v["found"] = o.found;
    return v;
}

}  // namespace tk_core::exporting::compare
