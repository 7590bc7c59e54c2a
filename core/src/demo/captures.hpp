#pragma once
// The table lists the demo databases are created from, kept as text inside the program.
#include <string_view>

namespace tk_core::demo {

// A JSON array of {"type", "name", "sql"}: the sqlite_master rows of an iPhone Messages database.
extern const std::string_view messages_capture;
// {"source", "dbs": {database: {table: [[column, type], ...]}}} of WhatsApp's databases.
extern const std::string_view whatsapp_capture;
// {"source", "tables": {table: [[column, type], ...]}} of the call history.
extern const std::string_view call_history_capture;

}  // namespace tk_core::demo
