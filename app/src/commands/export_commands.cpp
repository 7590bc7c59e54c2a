#include "commands/export_commands.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

#include "cached_load.hpp"
#include "common/path_arg.hpp"
#include "events.hpp"
#include "folders.hpp"
#include "exporting/compare.hpp"
#include "exporting/job.hpp"
#include "exporting/ledger.hpp"
#include "exporting/options.hpp"
#include "exporting/preview.hpp"
#include "exporting/run.hpp"
#include "queries/filter.hpp"

namespace threadkeep::commands {

namespace exporting = tk_core::exporting;
namespace compare = tk_core::exporting::compare;
namespace ledger = tk_core::exporting::ledger;
namespace filter = tk_core::filter;

Outcome preview(Call& call) {
    auto f = call.arg("filter", filter::read_filter);
    if (!f) return std::unexpected(f.error());
    auto opts = call.arg("opts", exporting::read_options);
    if (!opts) return std::unexpected(opts.error());
    AppState& state = call.state();
    const auto compute = [&]() -> Outcome {
        MessageCache& cache = state.message_cache;
        auto key = MessageCache::key_of(f->chat_ids);
        // A hit needs no workspace: the entries belong to the current generation and nothing is stored.
        auto found = cache.find(key);
        MessageCache::Messages messages = found.messages;
        std::uint64_t combined = found.combined;
        MessageCache::Chats chats = cache.find_chats(found.generation);
        MessageCache::Snapshots snapshots = cache.find_snapshots(found.generation);
        if (!messages || !chats || !snapshots) {
            auto ws = state.workspace->read();
            auto read_chats = cached_chats(cache, *ws);
            if (!read_chats) return std::unexpected(read_chats.error());
            auto got = load_cached(cache, *ws, std::move(key));
            if (!got) return std::unexpected(got.error());
            snapshots = cached_snapshots(cache, *ws);
            ws.unlock();
            if (!got->hit) keep(cache, *got);
            chats = std::move(*read_chats);
            messages = std::move(got->messages);
            combined = got->combined;
        }
        // The sample keeps the loaded order until the user chooses one; the checks ask for it.
        if (!opts->order) opts->order = exporting::ExportOrder::timeline;
        // The export's own job, so that the preview counts, numbers and words what the export will.
        auto job = exporting::ExportJob::make(*snapshots, *chats, messages, combined, *f, *opts,
                                              exporting::HostInfo::detect());
        if (!job) return std::unexpected(job.error().message());
        return exporting::to_json(exporting::preview(*job, *messages));
    };
    // What run folders held holds only until one is moved, deleted or found again, none of which
    // the arguments show: such an answer is worked out each time, as the export itself will be.
    // Without a comparison the runs are read for their page stamps alone.
    const bool reads_runs = (opts->compare_with && !opts->compare_with->empty()) ||
                            (!opts->series.empty() && opts->stamps_pages());
    if (reads_runs) return compute();
    return remembered(state.message_cache, answer_key(call.name(), call.args()), compute);
}

Outcome run_export(Call& call) {
    auto f = call.arg("filter", filter::read_filter);
    if (!f) return std::unexpected(f.error());
    auto opts = call.arg("opts", exporting::read_options);
    if (!opts) return std::unexpected(opts.error());
    auto out_dir = call.arg("outDir", json::read_absolute_path);
    if (!out_dir) return std::unexpected(out_dir.error());
    if (auto refused = refuse_app_folder_target(call.ctx().desktop, *out_dir)) return std::unexpected(*refused);
    call.raise_busy();
    AppState& state = call.state();
    // The sources stay open until the files are written (attachments are copied from them), but
    // once the job is built other readers go on meanwhile.
    auto ws = state.workspace->read_long();
    if (ws->empty()) return std::unexpected(std::string("No source open"));
    auto progress = events::export_progress(call.events());
    progress("Reading messages", 0.01f);
    // The messages the reading commands loaded serve the export too, and it leaves them for them.
    auto chats = cached_chats(state.message_cache, *ws);
    if (!chats) return std::unexpected(chats.error());
    auto got = load_cached(state.message_cache, *ws, MessageCache::key_of(f->chat_ids));
    if (!got) return std::unexpected(got.error());
    auto job = exporting::ExportJob::make(*ws, **chats, got->messages, got->combined, std::move(*f),
                                          std::move(*opts), exporting::HostInfo::detect());
    ws.done();
    if (!got->hit) keep(state.message_cache, *got);
    if (!job) return std::unexpected(job.error().message());
    if (auto refused = job->refusal()) return std::unexpected(std::move(*refused));
    auto result = exporting::run(*job, std::filesystem::path(*out_dir), progress, staging_records(call.ctx().desktop));
    if (!result) return std::unexpected(result.error().message());
    return exporting::to_json(*result);
}

Outcome earlier_overlap(Call& call) {
    auto folder = call.arg("folder", json::read_absolute_path);
    if (!folder) return std::unexpected(folder.error());
    auto ids = call.arg("chatIds", json::read_i64_list);
    if (!ids) return std::unexpected(ids.error());
    auto earlier = compare::read_earlier(std::filesystem::path(*folder));
    if (!earlier) return std::unexpected(earlier.error().message());
    auto ws = call.state().workspace->read();
    auto history = ws->load(*ids);
    if (!history) return std::unexpected(history.error().message());
    ws.unlock();
    return compare::to_json(compare::overlap(*earlier, history->messages));
}

Outcome read_earlier(Call& call) {
    auto folder = call.arg("folder", json::read_absolute_path);
    if (!folder) return std::unexpected(folder.error());
    auto series = call.opt_arg("series", [](const json::Value& v) { return json::read_list(v, ledger::read_run); });
    if (!series) return std::unexpected(series.error());
    auto prefix = call.opt_arg("prefix", json::read_string);
    if (!prefix) return std::unexpected(prefix.error());
    const std::vector<ledger::Run> runs = series->value_or(std::vector<ledger::Run>{});
    // With the exports it continues, so that a gone one is told before an export is tried; one
    // moved on its own is where the page found that run again.
    auto earlier = compare::read_series(std::filesystem::path(*folder), runs);
    if (!earlier) return std::unexpected(earlier.error().message());
    // The first free stamp over every run the page knows of, not only this folder's series.
    return compare::summary_json(*earlier, ledger::Ledger::known_runs(&*earlier, runs), *prefix);
}

}  // namespace threadkeep::commands
