/*
 * Collects what earlier runs of a saved export already gave, namely message numbers, page stamps
 * and message guids, so that a new run can avoid giving them again. A Ledger is filled by gather,
 * which fails when a needed run can't be read, or by known_runs, which passes over such a run;
 * both take the compared export and its chain first, then the listed runs not yet known. After
 * that the queries only read: numbers and stamps come from entries_, guids from held_. A forgotten
 * run stays in entries_ but no longer holds its messages. Stamps are compared by their printed
 * text, because different prefixes can print the same stamp.
 */
#include "exporting/ledger.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/echo.hpp"
#include "common/fd.hpp"
#include "common/io_error.hpp"
#include "common/path_arg.hpp"
#include "common/text.hpp"
#include "exporting/compare.hpp"

namespace tk_core::exporting::ledger {

namespace {

namespace fs = std::filesystem;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts back from the end, so a string of digits alone gives its whole length and an empty one
// gives 0.
std::size_t trailing_digits(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[s.size() - 1 - n])) ++n;
    return n;
}

// Takes the text only when all of it is one number: "000042" gives 42, while "12a", an empty
// string and a value past 64 bits give none.
std::optional<std::uint64_t> read_decimal(std::string_view s) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// A stamp split before its last six digits, as every stamp is written.
std::optional<Stamps> split_six(std::string_view stamp) {
    if (trailing_digits(stamp) < 6) return std::nullopt;
    // Needs no check before the dereference: six characters just counted as digits always read and
    // always fit.
    auto n = read_decimal(stamp.substr(stamp.size() - 6));
    return Stamps{std::string(stamp.substr(0, stamp.size() - 6)), *n, *n};
}

// A stamp split at its trailing digits; a run too long for 64 bits gives its leading digits to the prefix.
std::optional<Stamps> split_run(std::string_view stamp) {
    // Nineteen digits are the most that always fit in 64 bits, so read_decimal can't overflow
    // here. Of 21 trailing digits the first two go to the prefix.
    std::size_t digits = std::min<std::size_t>(trailing_digits(stamp), 19);
    if (digits == 0) return std::nullopt;
    auto n = read_decimal(stamp.substr(stamp.size() - digits));
    if (!n) return std::nullopt;
    return Stamps{std::string(stamp.substr(0, stamp.size() - digits)), *n, *n};
}

// Prefixes that differ only in case or in the white space trimmed here count as one, in
// same_prefix as well as in the stamp checks.
std::string folded(std::string_view prefix) { return text::to_lower(text::trim_white_space(prefix)); }

// The stamps prefix+first .. prefix+last as they look on paper: the folded prefix without its
// trailing digits, and the digit strings that follow it (those digits, then the six-digit number).
struct OnPaper {
    std::string base;
    std::string first;
    std::string last;
};

// Prefix "A1" with 5 to 7 gives base "a" and the strings "1000005" to "1000007", just what prefix
// "A" gives for 1000005 to 1000007. Moving the prefix's own digits over to the number is what lets
// the two be found equal. The width of six is a minimum, so larger numbers simply print longer.
OnPaper on_paper(std::string_view prefix, std::uint64_t first, std::uint64_t last) {
    const std::string p = folded(prefix);
    const std::string_view view(p);
    const std::size_t keep = view.size() - trailing_digits(view);
    const std::string_view digits = view.substr(keep);
    return {std::string(view.substr(0, keep)), fmt::format("{}{:06}", digits, first), fmt::format("{}{:06}", digits, last)};
}

// Digit strings ordered as numbers of any length are.
bool before(const std::string& a, const std::string& b) {
    // Length decides first, so "999999" comes before "1000000", which plain string order would
    // reverse. Nothing is converted to a number, so a prefix with many digits can't overflow.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Both ends belong to a range, so sharing a single stamp is enough: 000001 to 000010 meets 000010
// to 000012.
bool meets(const OnPaper& a, const OnPaper& b) {
    return a.base == b.base && !before(a.last, b.first) && !before(b.last, a.first);
}

// The number that `prefix` prints as the last stamp of `range`, when it prints it at all.
std::optional<std::uint64_t> number_under(std::string_view prefix, const OnPaper& range) {
    // Formatting the number 0 adds exactly six zeros, so cutting six characters off leaves the
    // digits that end the prefix itself.
    const OnPaper mine = on_paper(prefix, 0, 0);
    const std::string digits = mine.first.substr(0, mine.first.size() - 6);
    if (range.base != mine.base || !range.last.starts_with(digits)) return std::nullopt;
    const std::string rest = range.last.substr(digits.size());
    // What is left must look as a number is printed: at least six digits, and more than six only
    // without a leading zero. For a range ending in "1000007", prefix "A" gives 1000007 and prefix
    // "A1" gives 7.
    if (rest.size() < 6 || (rest.size() > 6 && rest.front() == '0')) return std::nullopt;
    return read_decimal(rest);
}

// Works on the text of the path alone, so it also serves folders that no longer exist: "/a/./b"
// and "/a/b" match. Links are not followed.
std::string same_folder(const std::string& folder) { return fs::path(folder).lexically_normal().string(); }

json::Value or_null(const std::optional<std::uint64_t>& n) { return n ? json::Value(*n) : json::Value(nullptr); }

json::Result<Run> read_run_object(const json::Value& v) {
    Run r;
    // Only the folder is required. A run without any other fact still reads, and recorded() tells
    // it apart later.
    const json::Field fields[] = {
        json::required_field("folder", r.folder, json::read_absolute_path),
        json::optional_field("export_id", r.export_id, json::read_string),
        json::optional_field("first_number", r.first_number, json::read_u64),
        json::optional_field("last_number", r.last_number, json::read_u64),
        json::optional_field("stamp_prefix", r.stamp_prefix, json::read_string),
        json::optional_field("first_stamp", r.first_stamp, json::read_u64),
        json::optional_field("last_stamp", r.last_stamp, json::read_u64),
        json::default_field("forgotten", r.forgotten, json::read_bool),
    };
    if (auto ok = json::read_record(v, "struct Run", fields, json::Forms::object); !ok) return std::unexpected(ok.error());
    return r;
}

json::Result<Facts> read_facts(const json::Value& v) {
    Facts f;
    const json::Field fields[] = {
        json::required_field("export_id", f.export_id, json::read_string),
        json::optional_field("first_number", f.first_number, json::read_u64),
        json::optional_field("last_number", f.last_number, json::read_u64),
        json::optional_field("stamp_prefix", f.stamp_prefix, json::read_string),
        json::optional_field("first_stamp", f.first_stamp, json::read_u64),
        json::optional_field("last_stamp", f.last_stamp, json::read_u64),
    };
    if (auto ok = json::read_record(v, "struct Facts", fields, json::Forms::object); !ok) return std::unexpected(ok.error());
    return f;
}

// Stands in for the facts of a folder that can't be read. A run recorded without an id appears as
// "unknown" in the sentence of stamp_clash.
Facts recorded_facts(const Run& r) {
    return Facts{r.export_id.value_or("unknown"), r.first_number, r.last_number, r.stamp_prefix, r.first_stamp,
                 r.last_stamp};
}

std::string run_name(const Run& r) {
    return r.export_id ? fmt::format("Run {} of this saved export", *r.export_id)
                       : std::string("A run of this saved export");
}

// Ends the errors about runs whose numbers and stamps can't be established. Forgetting the run is
// not offered, since its numbers would still be unknown.
constexpr std::string_view numbers_stop =
    "Without it the numbers and page stamps it gave can't be kept from being given again, so nothing is exported: "
    "put that folder back, then try again.";
constexpr std::string_view messages_stop =
    "A supplement leaves out every message the runs of this saved export hold, so without it nothing is exported: "
    "find its folder, or forget that run to let its messages be exported again under new numbers.";

// A run's folder read as an export: the export, or why it does not read (gone or not an export).
struct FolderRead {
    std::optional<compare::Earlier> earlier;
    std::string where;  // "is not at {folder} any more", "can't be read as an export at {folder}: ..."
};

// Gives either the export or the reason, never both. The status call takes an error code and so
// reports instead of throwing; a failure other than "not found" goes on to read_earlier, whose
// message then explains it.
FolderRead read_folder(const std::string& folder) {
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found)
        return {std::nullopt, fmt::format("is not at {} any more", echo::path(folder))};
    auto read = compare::read_earlier(folder);
    if (!read) return {std::nullopt, fmt::format("can't be read as an export at {}: {}", echo::path(folder), read.error().message())};
    return {std::move(*read), {}};
}

}  // namespace

// True when anything besides the folder and the forgotten mark is known; gather and known_runs
// fall back on these facts only then.
bool Run::recorded() const {
    return export_id || first_number || last_number || stamp_prefix || first_stamp || last_stamp;
}

// Accepts a bare string as the folder alone, which leaves recorded() false, and otherwise an
// object with the run's facts.
json::Result<Run> read_run(const json::Value& v) {
    if (v.is_string()) {
        auto folder = json::read_absolute_path(v);
        if (!folder) return std::unexpected(folder.error());
        Run r;
        r.folder = std::move(*folder);
        return r;
    }
    return read_run_object(v);
}

// Writes every key, with null for a value that is absent.
json::Value to_json(const Facts& f) {
    json::Value v = json::Value::object();
    v["export_id"] = f.export_id;
    v["first_number"] = or_null(f.first_number);
    v["last_number"] = or_null(f.last_number);
    v["stamp_prefix"] = json::or_null(f.stamp_prefix);
    v["first_stamp"] = or_null(f.first_stamp);
    v["last_stamp"] = or_null(f.last_stamp);
    return v;
}

std::expected<void, Error> write_record(const Facts& facts, const std::filesystem::path& path) {
    if (const auto error = fd::write_file(path, json::dump(to_json(facts), 2) + "\n"))
        return std::unexpected(Error{IoError{path, error}.message(), error});
    return {};
}

std::expected<Facts, Error> read_record(std::string_view text) {
    auto facts = json::read_text(text, read_facts);
    if (!facts) {
        return std::unexpected(
            Error{fmt::format("The record of this export in that folder does not read: {}", facts.error().message())});
    }
    return std::move(*facts);
}

// Reads "AB000001 to AB000012" as prefix "AB" with 1 to 12. Without " to " both ends are the same
// text, so a single stamp becomes a range of one. None when the last stamp ends in no digit.
std::optional<Stamps> parse_stamps(std::string_view value) {
    std::string_view from = value;
    if (const auto to = value.rfind(" to "); to != std::string_view::npos) {
        from = value.substr(0, to);
        value = value.substr(to + 4);
    }
    const auto first = split_six(from);
    const auto last = split_six(value);
    if (first && last && first->prefix == last->prefix && first->first <= last->first)
        return Stamps{last->prefix, first->first, last->first};
    // Not as this app writes them: a first stamp that does not read, or of another prefix, counts
    // the run from 1, so that a check for repeated stamps never passes over it.
    const auto run_last = split_run(value);
    if (!run_last) return std::nullopt;
    const auto run_first = split_run(from);
    // Also catches a run that grows past six digits: "A999999 to A1000005" splits at six into the
    // prefixes "A" and "A1", which differ, but at all trailing digits into "A" with 999999 to
    // 1000005. "X000003 to Y000009" has two prefixes either way and becomes "Y" with 1 to 9.
    const bool same = run_first && run_first->prefix == run_last->prefix && run_first->first <= run_last->first;
    return Stamps{run_last->prefix, same ? run_first->first : 1, run_last->first};
}

bool same_prefix(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

void Ledger::add(Entry entry) {
    // Must come before the move below, which takes the folder out of entry. Both containers change
    // only together, as known() relies on folders_ covering each entry.
    folders_.insert(same_folder(entry.folder));
    entries_.push_back(std::move(entry));
}

// Either match is enough: the id finds a run whose folder has moved, the folder one whose id was
// never recorded.
bool Ledger::known(const Run& run) const {
    if (folders_.contains(same_folder(run.folder))) return true;
    return run.export_id && std::ranges::any_of(entries_, [&](const Entry& e) { return e.facts.export_id == *run.export_id; });
}

// Adds the compared export, then the exports it continues. The ids of forgotten ones are collected
// on the way, so the loop over the messages has to come last.
void Ledger::add_chain(const compare::Earlier& earlier, std::span<const Run> runs) {
    const auto forgotten = [&](const std::string& id, const std::string& folder) {
        return std::ranges::any_of(runs, [&](const Run& r) {
            return r.forgotten && ((r.export_id && *r.export_id == id) || same_folder(r.folder) == same_folder(folder));
        });
    };
    std::unordered_set<std::string> unguarded;
    add({earlier.facts, earlier.folder, forgotten(earlier.export_id, earlier.folder)});
    if (entries_.back().forgotten) unguarded.insert(earlier.export_id);
    for (const auto& facts : earlier.continued) {
        const auto link = std::ranges::find(earlier.continues, facts.export_id, &compare::Link::export_id);
        // A continued export without a matching link gets an empty folder and can then be
        // recognised by its id only.
        const std::string folder = link == earlier.continues.end() ? std::string() : link->folder;
        add({facts, folder, forgotten(facts.export_id, folder)});
        if (entries_.back().forgotten) unguarded.insert(facts.export_id);
    }
    // Each row names the export that gave the message. The "or" keeps a guid held once any run not
    // forgotten holds it, whatever order the rows come in.
    for (const auto* rows : {&earlier.rows, &earlier.held})
        for (const auto& [guid, row] : *rows) held_[guid] = held_[guid] || !unguarded.contains(row.export_id);
}

// Adds the chain first, so that a run already in it is not read again. With no needs the chain is
// all there is. An unreadable run passes on its recorded facts if it has any, unless its messages
// are needed and it isn't forgotten; otherwise the whole gathering fails.
std::expected<Ledger, Error> Ledger::gather(const compare::Earlier* earlier, std::span<const Run> runs, Needs needs) {
    Ledger l;
    if (earlier) l.add_chain(*earlier, runs);
    if (!needs.any()) return l;
    for (const auto& run : runs) {
        if (l.known(run)) continue;
        auto read = read_folder(run.folder);
        if (read.earlier) {
            // Another export now at the recorded place says nothing about this run's numbers, so
            // it stops the export even when the run is forgotten.
            if (run.export_id && *run.export_id != read.earlier->export_id) {
                return std::unexpected(Error{fmt::format("{} was at {}, which now holds export {}. {}", run_name(run),
                                                         echo::path(run.folder), read.earlier->export_id, numbers_stop)});
            }
            for (const auto& [guid, row] : read.earlier->rows) l.held_[guid] = l.held_[guid] || !run.forgotten;
            // A forgotten run is added too: its messages may be exported again, but its numbers
            // and stamps stay taken.
            l.add({std::move(read.earlier->facts), run.folder, run.forgotten});
            continue;
        }
        // Without a record even forgetting it keeps nothing safe: its numbers and stamps are unknown.
        if (!run.recorded())
            return std::unexpected(Error{fmt::format("{} {}. {}", run_name(run), read.where, numbers_stop)});
        if (needs.messages && !run.forgotten)
            return std::unexpected(Error{fmt::format("{} {}. {}", run_name(run), read.where, messages_stop)});
        l.add({recorded_facts(run), run.folder, run.forgotten});
    }
    return l;
}

// Never fails: a run that neither reads nor has recorded facts is left out. A folder now holding
// another export counts as unread, so the recorded facts are used. Messages are taken from the
// chain only, so holds() doesn't answer for the other runs.
Ledger Ledger::known_runs(const compare::Earlier* earlier, std::span<const Run> runs) {
    Ledger l;
    if (earlier) l.add_chain(*earlier, runs);
    for (const auto& run : runs) {
        if (l.known(run)) continue;
        auto read = read_folder(run.folder);
        if (read.earlier && (!run.export_id || *run.export_id == read.earlier->export_id)) {
            l.add({std::move(read.earlier->facts), run.folder, run.forgotten});
        } else if (run.recorded()) {
            l.add({recorded_facts(run), run.folder, run.forgotten});
        }
    }
    return l;
}

// Gives 0 when no run gave a number. Forgotten runs count as well.
std::uint64_t Ledger::highest_number() const {
    std::uint64_t n = 0;
    for (const auto& e : entries_) n = std::max(n, e.facts.last_number.value_or(0));
    return n;
}

// Being in the map is not enough: a guid that only forgotten runs gave is stored as false.
bool Ledger::holds(std::string_view guid) const {
    const auto it = held_.find(std::string(guid));
    return it != held_.end() && it->second;
}

std::uint64_t Ledger::next_stamp(std::string_view prefix) const {
    // Each run's last stamp as this prefix numbers it: its own prefix's runs, and any other's whose
    // stamps this one prints as the same text, so that no later start repeats them either.
    std::uint64_t last = 0;
    for (const auto& e : entries_) {
        if (!e.facts.stamped()) continue;
        const auto& f = e.facts;
        if (const auto under = number_under(prefix, on_paper(*f.stamp_prefix, *f.first_stamp, *f.last_stamp)))
            last = std::max(last, *under);
    }
    // Gives 1 when no run's stamps can be printed under this prefix. After a run of "A" ending at
    // 1000007, prefix "A1" goes on at 8.
    return last + 1;
}

// Expects first not to be greater than last, both included. With a run of A000001 to A000006,
// asking for prefix "A" from 5 to 7 names that run and advises starting at 7. When several runs
// clash, the one added earliest is named.
std::optional<std::string> Ledger::stamp_clash(std::string_view prefix, std::uint64_t first, std::uint64_t last) const {
    const auto clashing = [&](std::uint64_t from, std::uint64_t to) -> const Entry* {
        const OnPaper mine = on_paper(prefix, from, to);
        for (const auto& e : entries_)
            if (e.facts.stamped() && meets(mine, on_paper(*e.facts.stamp_prefix, *e.facts.first_stamp, *e.facts.last_stamp)))
                return &e;
        return nullptr;
    };
    const Entry* clash = clashing(first, last);
    if (!clash) return std::nullopt;
    // The advice is a start free of every run: past the prefix's own runs, and past any run whose
    // stamps another prefix printed as the same text.
    std::uint64_t start = next_stamp(prefix);
    for (std::size_t tries = 0; tries <= entries_.size(); ++tries) {
        // Tries the same number of pages from the new start, since a free first stamp alone
        // wouldn't show that the rest are free.
        const Entry* in_way = clashing(start, start + (last - first));
        if (!in_way) break;
        const auto& f = in_way->facts;
        const auto under = number_under(prefix, on_paper(*f.stamp_prefix, *f.first_stamp, *f.last_stamp));
        if (!under || *under < start) break;
        start = *under + 1;
    }
    const auto& f = clash->facts;
    return fmt::format("Page stamps from {}{:06} would repeat those of export {} ({}{:06} to {}{:06}). Start at {} or "
                       "later, or use another prefix.",
                       prefix, first, f.export_id, *f.stamp_prefix, *f.first_stamp, *f.stamp_prefix, *f.last_stamp,
                       start);
}

}  // namespace tk_core::exporting::ledger
