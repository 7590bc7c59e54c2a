#pragma once
// Call-log fixtures: WhatsApp's CallHistory.sqlite, the system's CallHistory.storedata and
// voicemail.db, with the tables and columns their readers use. Columns are declared without types
// so that tests can store values of any type. The generators fill a database with many plausible
// calls for benchmarks.
#include <filesystem>
#include <string_view>

namespace tk_test {

// Tables ZWACDCALLEVENT, ZWAAGGREGATECALLEVENT, ZWACDCALLEVENTPARTICIPANT.
extern const std::string_view whatsapp_calls_schema;
// Tables ZCALLRECORD (with ZHASMESSAGE), ZHANDLE, Z_2REMOTEPARTICIPANTHANDLES.
extern const std::string_view call_history_schema;
// Table voicemail with every column the reader may use.
extern const std::string_view voicemail_schema;

// `calls` call events over about calls/3 aggregates (some shared by several events), one or two
// participants each, drawn from `people` numbers.
void generate_whatsapp_calls(const std::filesystem::path& file, int calls, int people);
// `calls` call records with one participant each (one in ten has two), drawn from `people` numbers
// written in two ways, with a mix of providers, types, directions and durations.
void generate_call_history(const std::filesystem::path& file, int calls, int people);

}  // namespace tk_test
