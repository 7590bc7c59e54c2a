#pragma once
// The export flow: what an export of a selection would hold, writing it, and reading back an
// earlier export to compare with.
#include "dispatcher.hpp"

namespace threadkeep::commands {

// {filter, opts}: the export `Preview` of the filter's chats; the messages come through the
// message cache, and a hit does not touch the workspace.
[[nodiscard]] Outcome preview(Call& call);
// {filter, opts, outDir}: writes a new export folder under outDir and answers its `ExportResult`.
// Busy for the whole run; holds the workspace for the whole export, so every other command that
// needs it waits. "No source open" with nothing open. Sends "export-progress" events.
[[nodiscard]] Outcome run_export(Call& call);
// {folder, chatIds}: {earlier_count, found}: how many messages of the earlier export in the
// folder are among those chats now. The earlier export is read before the workspace is touched.
[[nodiscard]] Outcome earlier_overlap(Call& call);
// {folder}: the earlier export in the folder: {folder, export_id, generated, count, last_number,
// stamps}. Runs on the pool: a large export's CSV takes a second or more to read.
[[nodiscard]] Outcome read_earlier(Call& call);

}  // namespace threadkeep::commands
