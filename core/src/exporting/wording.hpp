#pragma once
// The words every export file shares: description rows and a message's recorded history. The
// time, label and description helpers that read a whole job are members of `ExportJob`
// (exporting/job.hpp); this header holds what needs no job, so the export preview can use it too.
//
//   for (const auto& line : exporting::history_lines(message, [&](const time::UtcTime& t) { return job.fmt_time(t); }))
//       out += "    [" + line + "]\n";
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "foundation/model.hpp"

namespace tk_core::exporting {

// One description row: printed as two columns (PDF, text) or one line per row (manifest).
struct Row {
    std::string label;
    std::string value;
    friend bool operator==(const Row&, const Row&) = default;
};
using Rows = std::vector<Row>;

using TimeFormatter = std::function<std::string(const time::UtcTime&)>;

// What the app recorded about a message beyond its text, one line each, oldest facts of the
// copy first: not in a newer copy, copy notes, Recently Deleted, restored, unsent (whole and
// parts), deleted parts, then the version history (a header and indented versions). Every time
// goes through `fmt`. Never fails; a message without history gives no lines.
std::vector<std::string> history_lines(const model::Message& message, const TimeFormatter& fmt);

// The display name of an app in sections and order sentences: "Messages (iMessage and SMS)",
// "WhatsApp", "Voicemail", and "Phone and FaceTime calls" for any other app.
std::string_view app_display_name(std::string_view app);

// RFC 3339 in UTC ending "+00:00", with a fraction of 3, 6 or 9 digits only when there is one.
std::string utc_rfc3339(const time::UtcTime& t);

// "%Y-%m-%d %H:%M:%S" (or without seconds) at the offset, a space and the offset as "+hh:mm".
std::string time_with_offset(const time::UtcTime& t, std::int32_t offset, bool seconds);

// Quotes the way every export text quotes message content: “text”.
std::string curly_quoted(std::string_view text);

}  // namespace tk_core::exporting
