#include "exporting/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <future>
#include <iterator>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/display.hpp"
#include "common/echo.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "exporting/compare.hpp"
#include "exporting/csv.hpp"
#include "exporting/ledger.hpp"
#include "exporting/pdf/document.hpp"
#include "common/fd.hpp"
#include "exporting/text.hpp"
#include "foundation/error.hpp"
#include "foundation/snapshot_files.hpp"
#include "foundation/staging_places.hpp"
#include "platform/platform.hpp"
#include "platform/words.hpp"

namespace tk_core::exporting {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view manifest_name = "SHA256-MANIFEST.txt";

RunError io_error(const fs::path& path, int err) {
    return RunError{IoError{path, std::error_code(err, std::generic_category())}.message()};
}

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

// The export is written in a hidden folder that a failed run removes, so a failure never names
// it: it names the folder the user chose, and says so plainly when that disk is full.
RunError folder_error(const fs::path& destination, std::error_code code) {
    if (is_disk_full(code)) return RunError{library::Error::disk_full(echo::path(destination)).message()};
    return RunError{IoError{destination, code}.message()};
}

RunError file_error(const fs::path& file, const fs::path& destination, std::error_code code) {
    if (is_disk_full(code)) return folder_error(destination, code);
    return RunError{fmt::format("Could not write {} in {}: {}", echo::path(file.filename()),
                                echo::path(destination), code.message())};
}

// A writer's failure: the system's error of its file, else the writer's own sentence.
template <class E>
RunError writer_error(const E& e, const fs::path& file, const fs::path& destination) {
    if (e.code) return file_error(file, destination, e.code);
    return RunError{e.message()};
}

// The hidden folder an export is written in until its manifest is there is named
// ".tk-export-<pid>-<n>-<host>": the process id tells a dead writer from a live one, and the
// computer's name keeps a sweep from judging the id of a writer on another computer that shares
// the folder.
constexpr std::string_view staging_prefix = ".tk-export-";

std::string host_tag() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    std::string tag(name);
    for (char& c : tag)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    return tag;
}

// A staging folder's name of an export on this computer whose process has ended.
bool dead_writer(std::string_view name, std::string_view host) {
    if (!library::owner_gone(name, staging_prefix)) return false;
    std::string_view rest = name.substr(staging_prefix.size());
    rest.remove_prefix(rest.find('-') + 1);
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) return false;
    const std::string_view n = rest.substr(0, dash);
    return std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; }) && rest.substr(dash + 1) == host;
}

// A killed export leaves its staging folder in the user's folder; the next export there removes
// those of dead writers, never a live export's or anything not of that name.
void sweep_dead_staging(const fs::path& destination, std::string_view host) {
    auto entries = files::list_dir(destination);
    if (!entries) return;
    for (const auto& e : *entries) {
        std::error_code ec;
        if (dead_writer(e.filename().string(), host) && fs::symlink_status(e, ec).type() == fs::file_type::directory)
            fs::remove_all(e, ec);
    }
}

// Each candidate is recorded in `records` before it is made, so that start-up removes the folder
// of a run that was killed; the record of the folder made stays in `record`.
std::expected<fs::path, RunError> make_staging(const fs::path& destination, const fs::path& records,
                                               std::optional<staging::Record>& record) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(folder_error(destination, ec));
    const std::string host = host_tag();
    sweep_dead_staging(destination, host);
    for (int n = 0; n < 1000; ++n) {
        const fs::path candidate =
            destination / fmt::format("{}{}-{}-{}", staging_prefix, platform::current_pid(), n, host);
        auto recorded = staging::Record::make(records, candidate);
        if (!recorded) return std::unexpected(RunError{recorded.error().message()});
        record = std::move(*recorded);
        if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
        if (errno != EEXIST) return std::unexpected(folder_error(destination, errno_code(errno)));
    }
    return std::unexpected(io_error(destination, EEXIST));
}

// Gives the finished folder its name in one rename, never over anything: a name already taken
// moves on to " (2)", " (3)" ... A name claimed first, where the disk needs that, is recorded in
// `records` like the staging folder.
std::expected<fs::path, RunError> publish(const fs::path& staging, const fs::path& destination,
                                          const std::string& stem, const fs::path& records) {
    const fs::path base = destination / stem;
    for (std::uint64_t n = 1; n <= 100'000; ++n) {
        const fs::path candidate = n == 1 ? base : fs::path(fmt::format("{} ({})", base.string(), n));
        auto renamed = staging::rename_no_replace(staging, candidate, records);
        if (renamed) return candidate;
        if (renamed.error() != std::errc::file_exists)
            return std::unexpected(RunError{IoError{candidate, renamed.error()}.message()});
    }
    return std::unexpected(RunError{fmt::format("{}: too many exports of that name already", echo::path(base))});
}

// "/", ":" and control characters become "_".
std::string clean_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == ':' || c < 0x20 || c == 0x7F) {
            out.push_back('_');
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            out.push_back('_');  // U+0080..U+009F
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The folder a source's attachment files must lie in.
std::optional<fs::path> own_folder(const library::Source& source) {
    if (const auto* dir = library::backup_dir_of(source)) return *dir;
    if (const auto* mac = std::get_if<library::MacLibrary>(&source)) return mac->messages_dir;
    const fs::path* file = nullptr;
    std::visit(
        [&](const auto& s) {
            if constexpr (requires { s.path; }) file = &s.path;
        },
        source);
    if (file && file->has_parent_path()) return file->parent_path();
    return std::nullopt;
}

bool resolves_inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const auto inner = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const auto outer = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

struct NotCopied {
    std::string name;
    std::string reason;
};

struct Copies {
    std::vector<fs::path> files;
    csv::AttachmentMap map;
    std::vector<NotCopied> not_copied;
};

// Chat id -> the folder of its source, for the chosen conversations.
std::unordered_map<std::int64_t, std::optional<fs::path>> folders_by_chat(const ExportJob& job) {
    // job.sources holds the snapshots of the chosen source indexes, in index order.
    std::set<std::uint64_t> indexes;
    for (const auto& c : job.chats) indexes.insert(c.source);
    std::unordered_map<std::uint64_t, std::optional<fs::path>> by_index;
    std::size_t k = 0;
    for (const auto index : indexes) {
        if (k >= job.sources.size()) break;
        by_index[index] = own_folder(job.sources[k++].source);
    }
    std::unordered_map<std::int64_t, std::optional<fs::path>> out;
    for (const auto& c : job.chats) out[c.id] = by_index.contains(c.source) ? by_index[c.source] : std::nullopt;
    return out;
}

std::expected<Copies, RunError> copy_attachments(const ExportJob& job, const fs::path& folder,
                                                const fs::path& destination) {
    const fs::path dir = folder / "Attachments";
    if (::mkdir(dir.c_str(), 0777) != 0) return std::unexpected(file_error(dir, destination, errno_code(errno)));
    const auto folders = folders_by_chat(job);
    Copies out;
    for (const auto& m : job.messages) {
        for (std::size_t i = 0; i < m.attachments.size(); ++i) {
            const auto& a = m.attachments[i];
            if (!a.path || a.state != model::AttachmentState::present) continue;
            const std::string name = fmt::format("{:05}-{}-{}", job.messages.number_of(m), i + 1, clean_file_name(a.name));
            const auto it = folders.find(m.chat_id);
            const fs::path from = *a.path;
            if (it == folders.end() || !it->second || !resolves_inside(from, *it->second)) {
                out.not_copied.push_back({name, "the file lies outside its source's folder"});
                continue;
            }
            auto copied = library::copy_file(from, dir / name, files::Links::refuse);
            if (!copied) {
                std::error_code ec;
                fs::remove(dir / name, ec);
                out.not_copied.push_back({name, copied.error().code.message()});
                continue;
            }
            out.files.push_back(dir / name);
            out.map.insert_or_assign(*a.path, "Attachments/" + name);
        }
    }
    return out;
}

std::string relative_text(const fs::path& file, const fs::path& folder) {
    const auto rel = file.lexically_relative(folder);
    if (rel.empty() || *rel.begin() == "..") return display::path(file);
    return display::path(rel);
}

std::string manifest(const ExportJob& job, const std::vector<OutputFile>& outputs, const std::optional<std::uint64_t>& pages,
                     const std::string& content, const std::vector<NotCopied>& not_copied) {
    const auto& o = job.options;
    const auto& messages = job.messages;
    const std::uint64_t first = messages.empty() ? 0 : messages.number_of(messages.front());
    const std::uint64_t last = messages.empty() ? 0 : messages.number_of(messages.back());
    std::string out = fmt::format("{} {} export {}\nGenerated: {}\nMessages included: {}\nMessage numbers: #{:05} to #{:05}\n",
                                  product_name, product_version, job.export_id, job.fmt_time(job.generated),
                                  job.stats.included, first, last);
    if (o.stamps_pages() && pages && *pages > 0) {
        const std::uint64_t start = o.bates_start;
        out += fmt::format("Page stamps: {}{:06} to {}{:06}\n", *o.bates_prefix, start, *o.bates_prefix,
                           start + *pages - 1);
    }
    if (job.comparison) {
        const auto& c = *job.comparison;
        out += fmt::format("Compared with export {}: {} in both, {} new, {} not found now, {} changed\n",
                           c.earlier.export_id, c.in_both, c.new_count, c.gone.size(), c.changed.size());
    }
    out += fmt::format("Content SHA-256 (see integrity page): {}\n\nSource database files, hashed when the app opened "
                       "each copy:\n",
                       content);
    for (const auto& s : job.sources) {
        for (const auto& f : s.files)
            out += fmt::format("  {}  {}  ({} bytes, {}, {})\n", f.sha256, f.file, f.bytes, job.hashed_when(s), s.label);
    }
    out += fmt::format("\nExported files (verify with: {} <file>):\n", tk_core::platform::system_words().hash_tool);
    for (const auto& f : outputs) out += fmt::format("  {}  {}\n", f.sha256, f.path);
    for (const auto& n : not_copied) out += fmt::format("Attachment not copied: {} ({})\n", n.name, n.reason);
    for (const auto& row : job.source_description()) {
        if (tk_core::text::to_lower(row.label).ends_with("coverage")) out += fmt::format("Coverage: {}\n", row.value);
    }
    return out;
}

using HashedFiles = std::expected<std::vector<OutputFile>, RunError>;
using Hashed = std::future<HashedFiles>;

// Reads written files back and hashes them, in order, on a thread of its own, so that the export
// goes on writing meanwhile.
Hashed hash_later(std::vector<fs::path> paths, const fs::path& folder, const fs::path& destination) {
    return std::async(std::launch::async, [paths = std::move(paths), folder, destination]() -> HashedFiles {
        std::vector<OutputFile> out;
        out.reserve(paths.size());
        for (const auto& path : paths) {
            auto d = sha256_path(path);
            if (!d) return std::unexpected(file_error(path, destination, d.error().code));
            out.push_back({relative_text(path, folder), d->bytes, std::move(d->sha256)});
        }
        return out;
    });
}

std::expected<void, RunError> write_whole(const fs::path& path, std::string_view content, const fs::path& destination) {
    if (const auto error = tk_core::fd::write_file(path, content)) return std::unexpected(file_error(path, destination, error));
    return {};
}

// Writes the export into `folder`, the staging folder inside `destination`.
std::expected<ExportResult, RunError> run_in(const ExportJob& job, const fs::path& folder, const fs::path& destination,
                                             const Progress& report) {
    const std::string stem = job.file_stem();
    // Hashing runs beside the writing: the content as soon as the job is there, each file once it
    // is written.
    auto content = std::async(std::launch::async, [&job] { return job.content_hash(); });
    std::vector<Hashed> hashed;
    Copies copies;
    if (job.options.copy_attachments) {
        report("Copying attachments", 0.05f);
        auto c = copy_attachments(job, folder, destination);
        if (!c) return std::unexpected(c.error());
        copies = std::move(*c);
        hashed.push_back(hash_later(copies.files, folder, destination));
    }

    std::optional<std::uint64_t> pages;
    for (const auto& format : job.options.formats) {
        fs::path path;
        if (format == "pdf") {
            path = folder / (stem + ".pdf");
            auto written_pages = pdf::write(job, path, [&](std::string_view phase, float f) {
                report(phase, 0.35f + 0.6f * f);
            });
            if (!written_pages) return std::unexpected(writer_error(written_pages.error(), path, destination));
            pages = *written_pages;
            // The page count is known only now: a run that would repeat a stamp is not finished.
            if (auto clash = job.stamp_clash(*pages)) return std::unexpected(RunError{std::move(*clash)});
        } else if (format == "csv") {
            report("Writing CSV", 0.2f);
            path = folder / (stem + ".csv");
            if (auto r = csv::write(job, path, copies.map); !r) return std::unexpected(writer_error(r.error(), path, destination));
        } else if (format == "txt") {
            report("Writing text", 0.3f);
            path = folder / (stem + ".txt");
            if (auto r = text::write(job, path); !r) return std::unexpected(writer_error(r.error(), path, destination));
        } else {
            return std::unexpected(RunError{fmt::format("Unknown format {}", echo::value(format))});
        }
        hashed.push_back(hash_later({path}, folder, destination));
    }

    if (job.comparison && (!job.comparison->gone.empty() || !job.comparison->changed.empty())) {
        const fs::path path = folder / (stem + " - comparison.csv");
        if (auto r = compare::write_csv(*job.comparison, path); !r)
            return std::unexpected(writer_error(r.error(), path, destination));
        hashed.push_back(hash_later({path}, folder, destination));
    }

    // The series this export continues, so that a later export compared with it reads all of it.
    if (job.comparison) {
        const fs::path path = folder / compare::record_name;
        if (auto r = compare::write_record(compare::series_of(job.comparison->earlier), path); !r)
            return std::unexpected(writer_error(r.error(), path, destination));
        hashed.push_back(hash_later({path}, folder, destination));
    }

    // Its page stamps' prefix and numbers kept apart, so that they are never read back out of a
    // stamp's text.
    const ledger::Facts facts = job.facts(pages);
    if (facts.stamped()) {
        const fs::path path = folder / ledger::record_name;
        if (auto r = ledger::write_record(facts, path); !r) return std::unexpected(writer_error(r.error(), path, destination));
        hashed.push_back(hash_later({path}, folder, destination));
    }

    report("Hashing files", 0.97f);
    std::vector<OutputFile> outputs;
    for (auto& batch : hashed) {
        auto files = batch.get();
        if (!files) return std::unexpected(files.error());
        std::ranges::move(*files, std::back_inserter(outputs));
    }
    const std::string content_sha256 = content.get();
    const std::string text = manifest(job, outputs, pages, content_sha256, copies.not_copied);
    if (auto r = write_whole(folder / manifest_name, text, destination); !r) return std::unexpected(r.error());
    ExportResult result{std::move(outputs), {}, job.stats, content_sha256, pages, std::nullopt, facts};
    if (const auto& c = job.comparison)
        result.comparison = ComparisonFound{c->earlier.export_id, c->in_both, c->new_count, c->gone.size(), c->changed.size()};
    return result;
}

}  // namespace

std::expected<ExportResult, RunError> run(const ExportJob& job, const std::filesystem::path& destination,
                                          const Progress& progress, const std::filesystem::path& records) {
    const Progress report = progress ? progress : [](std::string_view, float) {};
    std::optional<staging::Record> record;
    auto staging = make_staging(destination, records, record);
    if (!staging) return std::unexpected(staging.error());
    auto result = run_in(job, *staging, destination, report);
    // The folder takes its name only with its manifest in it, so a run cut short anywhere never
    // reads back as an export.
    std::expected<fs::path, RunError> folder =
        result ? publish(*staging, destination, job.file_stem(), records) : std::unexpected(result.error());
    if (!folder) {
        std::error_code ec;
        fs::remove_all(*staging, ec);
        return std::unexpected(folder.error());
    }
    for (auto& f : result->files) f.path = display::path(*folder / f.path);
    result->folder = display::path(*folder);
    report("Done", 1.0f);
    return result;
}

}  // namespace tk_core::exporting
