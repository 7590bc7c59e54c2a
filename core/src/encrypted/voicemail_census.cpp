/*
 * Summarises what an encrypted backup holds of voicemail, in two passes that share one list.
 * census_row takes the file-list rows one at a time, tallies the related ones under a key of
 * domain and path shape, and queues the home domain's databases and property lists.
 * probe_voicemail_db then decrypts the queued entries in order and adds a note for each: table
 * names with row counts and dates by year, or key names with the kinds of their values. A file
 * that decrypts but does not parse still gets a note; a decryption error ends the probe.
 */
#include "encrypted/voicemail_census.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "common/plist.hpp"
#include "common/private_files.hpp"
#include "common/sqlite.hpp"
#include "calls/voicemail.hpp"
#include "platform/platform.hpp"

namespace tk_core::voicemail_census {

namespace {

// Bytes outside A to Z, UTF-8 sequences included, pass through unchanged. census_row uses the
// result for matching and keeps the original spelling for its key.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The order of the tests matters: a stem of 30 digits becomes "<n>" because digits are tested
// before length. "voicemail" stays as it is, and "my file" becomes "<other>" because of the space.
std::string stem_shape(std::string_view stem) {
    if (stem.empty()) return "";
    if (std::ranges::all_of(stem, is_digit)) return "<n>";
    if (stem.size() >= 25) return "<other>";
    if (std::ranges::all_of(stem, [](char c) { return is_alnum(c) || c == '-' || c == '_'; })) return std::string(stem);
    return "<other>";
}

// "17.amr" gives "<n>.amr", and "a.b.c" gives "<other>.c" because the stem "a.b" holds a dot. A
// name with a leading dot, such as ".hidden", has an empty stem and keeps its form.
std::string component_shape(std::string_view component) {
    if (component.size() >= 2 && component.starts_with("A-")) return "A-*";
    auto dot = component.rfind('.');
    std::string_view stem = dot == std::string_view::npos ? component : component.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : component.substr(dot + 1);
    std::string shape = stem_shape(stem);
    // A trailing dot is dropped here: "name." and "name" have the same shape.
    if (ext.empty()) return shape;
    bool plain_ext = ext.size() < 13 && std::ranges::all_of(ext, is_alnum);
    return shape + "." + (plain_ext ? std::string(ext) : std::string("<ext>"));
}

// A text as a quoted literal with backslash escapes, as debugging output shows it.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // U+0080..U+009F, the second block of control characters.
        if (c == 0xc2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xe0) == 0x80) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Bytes from 0x80 up are copied as they are, which keeps multi-byte characters
                // whole.
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_quoted(items[i]);
    return out + "]";
}

// Converting a double outside the range of int64_t is undefined in C++, so such values are clamped
// first and NaN becomes 0.
std::int64_t whole_seconds(double v) {
    if (std::isnan(v)) return 0;
    // The literal is 2^63, one more than the largest int64_t, which a double cannot hold exactly;
    // hence ">=" and not ">".
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);  // toward zero
}

// -1 stands for a failure of any kind, so a table that can't be counted shows "rows -1" in the
// note and the rest of the description goes on.
std::int64_t count_rows(sqlite::Connection& db, const std::string& sql) {
    auto st = db.prepare(sql);
    if (!st || st->step() != sqlite::Step::row) return -1;
    return st->integer(0).value_or(-1);
}

// Table names come from the database itself and may hold spaces or quotes. Doubling an inner quote
// keeps the name one SQL identifier: a"b becomes "a""b".
std::string identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The voicemail dates by UTC year, the implausible ones, and the trashed rows.
std::expected<std::string, sqlite::Error> voicemail_dates(sqlite::Connection& db) {
    auto st = db.prepare("select coalesce(date, 0) from voicemail");
    if (!st) return std::unexpected(st.error());
    // The ordered map lists the years in ascending order, as in "2019: 3, 2020: 11".
    std::map<std::int32_t, std::uint64_t> years;
    std::int32_t implausible = 0;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        std::int64_t seconds = 0;
        // Dates may be stored as integers or reals; a value that reads as neither enters neither
        // tally.
        if (auto i = row.integer(0)) seconds = *i;
        else if (auto r = row.real(0)) seconds = whole_seconds(*r);
        else return;
        if (auto t = voicemail::unix_time(seconds)) ++years[static_cast<std::int32_t>(t->civil().year)];
        else ++implausible;
    });
    if (end == sqlite::Step::error) return std::unexpected(st->error());
    // A table without a trashed_date column makes this query fail, which shows as "trashed -1".
    std::int64_t trashed = count_rows(db, "select count(*) from voicemail where coalesce(trashed_date, 0) != 0");
    std::string table;
    for (const auto& [year, n] : years) table += fmt::format("{}{}: {}", table.empty() ? "" : ", ", year, n);
    return fmt::format("; voicemail years as Unix seconds {{{}}}, implausible {}, trashed {}", table, implausible,
                       trashed);
}

// Errors in listing the tables or reading the voicemail dates are returned; a failed row count
// only shows as -1.
std::expected<std::string, sqlite::Error> describe_database(const std::filesystem::path& file) {
    auto db = sqlite::Connection::open(file, {.mode = sqlite::Mode::read_only, .no_mutex = true});
    if (!db) return std::unexpected(db.error());
    auto st = db->prepare("select name from sqlite_master where type = 'table' order by name");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> names;
    const auto end = st->for_each([&](const sqlite::Statement& row) {
        if (auto name = row.text(0)) names.push_back(std::move(*name));
    });
    if (end == sqlite::Step::error) return std::unexpected(st->error());
    std::string text = "tables " + quoted_list(names);
    bool has_voicemail = false;
    for (const auto& name : names) {
        text += fmt::format("; {} rows {}", name, count_rows(*db, "select count(*) from " + identifier(name)));
        has_voicemail = has_voicemail || name == "voicemail";
    }
    if (has_voicemail) {
        auto dates = voicemail_dates(*db);
        if (!dates) return std::unexpected(dates.error());
        text += *dates;
    }
    return text;
}

// SQLite opens a database by path, so the decrypted bytes go to a file in the destination for the
// length of the probe. The process id in its name keeps two running processes from using the same
// file.
std::string database_probe(const std::string& bytes, const std::filesystem::path& destination) {
    const auto file = destination / fmt::format(".vm-probe-{}.db", platform::current_pid());
    if (!private_files::write_file(file, bytes)) {
        // A failed write may have left part of the file behind.
        encrypted::remove_database_copy(file);
        return "could not be written for the probe";
    }
    auto text = describe_database(file);
    // The connection belongs to describe_database and is closed by now, so the file and its side
    // files can go whether or not it could be read.
    encrypted::remove_database_copy(file);
    return text ? *text : fmt::format("not readable as SQLite ({})", text.error().message());
}

std::string_view kind_word(const plist::Value& v) {
    switch (v.kind()) {
        case plist::Kind::array: return "array";
        case plist::Kind::dict: return "dict";
        case plist::Kind::boolean: return "bool";
        case plist::Kind::data: return "data";
        case plist::Kind::date: return "date";
        case plist::Kind::real: return "real";
        case plist::Kind::integer: return "integer";
        case plist::Kind::string: return "string";
        case plist::Kind::uid: break;
    }
    return "other";
}

// Keys go through path_shape too, so a key of digits reads "<n>=string". Values appear by kind
// only.
std::string plist_probe(const std::string& bytes) {
    auto value = plist::read(bytes);
    const plist::Dict* dict = value ? value->as_dict() : nullptr;
    if (dict == nullptr) return "not a dictionary plist";
    std::vector<std::string> keys;
    for (const auto& [key, v] : *dict) keys.push_back(fmt::format("{}={}", path_shape(key), kind_word(v)));
    return "plist keys " + quoted_list(keys);
}

}  // namespace

void census_row(std::string_view file_id, std::string_view domain, std::string_view relative_path,
                std::string_view blob, Census& census, std::vector<ProbeEntry>& probe_list) {
    const std::string lower_domain = ascii_lower(domain), lower_path = ascii_lower(relative_path);
    const bool related = lower_domain.find("voicemail") != std::string::npos ||
                         lower_path.find("voicemail") != std::string::npos || lower_path.ends_with(".amr") ||
                         lower_path.ends_with(".transcript");
    if (!related) return;
    // A hyphenated domain without "com.apple", such as "AppDomain-org.example.app", counts as
    // third-party. All of these share one label, so the app's identifier stays out of the key.
    const bool third_party = domain.find('-') != std::string_view::npos && domain.find("com.apple") == std::string_view::npos;
    const std::string key =
        fmt::format("{}: {}", third_party ? std::string_view("a third-party app domain") : domain, path_shape(relative_path));
    auto& [count, bytes] = census[key];
    count += 1;
    // A row whose record can't be read is still counted but adds no bytes.
    if (auto record = encrypted::file_record(blob)) bytes += record->size;
    // Unlike the match above, these tests are case-sensitive. The entry holds copies, because the
    // row's own strings do not outlive the caller's handling of that row.
    if (domain == "HomeDomain" && relative_path.starts_with("Library/Voicemail/") &&
        (relative_path.ends_with(".db") || relative_path.ends_with(".plist")))
        probe_list.push_back({std::string(file_id), std::string(relative_path), std::string(blob)});
}

// Slashes are kept, a trailing one included: "Library/Voicemail/1234.amr" becomes
// "Library/Voicemail/<n>.amr".
std::string path_shape(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        out += component_shape(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

std::expected<void, CryptoError> probe_voicemail_db(const std::vector<ProbeEntry>& probe_list,
                                                    const std::filesystem::path& destination,
                                                    const DecryptFile& decrypt, std::vector<std::string>& notes) {
    for (const auto& entry : probe_list) {
        const std::string shape = path_shape(entry.relative_path);
        // Two levels of result: an error ends the probe, while an empty optional means the file is
        // not in the backup folder and only earns a note.
        auto bytes = decrypt(entry.file_id, entry.blob);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) {
            notes.push_back(fmt::format("{}: listed but not in the folder", shape));
            continue;
        }
        // census_row queues only ".db" and ".plist" paths, so whatever is not a database here is a
        // property list.
        const std::string text = entry.relative_path.ends_with(".db") ? database_probe(**bytes, destination)
                                                                      : plist_probe(**bytes);
        notes.push_back(fmt::format("{}: {}", shape, text));
    }
    return {};
}

}  // namespace tk_core::voicemail_census
