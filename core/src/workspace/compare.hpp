#pragma once
// Comparing two copies of one device's data into a change log: the messages of the older copy
// that the newer lacks (kept whole, with their conversation's title, key and handles), the
// messages whose recorded facts differ (with the notes of workspace::differences) and the number
// of new messages. Calls, and messages whose ids are never matched across copies, take no part.
// The log records live with the change-log files; this is the part that needs open libraries.
//
//   auto log = changelog::compare(older, newer);   // nothing checks that they are one device
//   if (!log) return log.error().message();
//   changelog::save(folder, *log);
#include <expected>
#include <utility>
#include <vector>

#include "foundation/changelog.hpp"
#include "foundation/error.hpp"
#include "library/library.hpp"
#include "foundation/model.hpp"

namespace tk_core::changelog {

// What a comparison reads of one copy: the conversations stored in the copy and their stored
// messages (none restored from change logs), attachments left out when the copy was opened
// without them, calls and never-matched ids dropped. Fails with the library's error.
[[nodiscard]] std::expected<std::pair<std::vector<model::ChatSummary>, std::vector<model::Message>>, library::Error>
all_messages(const library::Library& lib);

// The log from the older copy to the newer; device, kind and id come from the newer copy.
// Fails with the first read error; nothing is written.
[[nodiscard]] std::expected<ChangeLog, library::Error> compare(const library::Library& older,
                                                               const library::Library& newer);

}  // namespace tk_core::changelog
