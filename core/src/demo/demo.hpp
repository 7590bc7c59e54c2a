#pragma once
// Demo mode's sample set: three invented iPhone backups in the layout of the application's own
// pulls (files under their hashed backup names, with "pull.json"), a note file, the samples
// offered to the front end and the owners of the two invented phones.
//
//   auto demo = demo::build(demo::default_root());   // removes and rewrites the folder
//   if (!demo) return demo.error().message();
//   for (const auto& s : demo->samples) ...           // "today", "march", "ruvik"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "demo/messages_db.hpp"
#include "devices/owners.hpp"
#include "foundation/error.hpp"
#include "foundation/source.hpp"

namespace tk_core::demo {

// One sample the user can open.
struct SampleSource {
    std::string key;
    std::string label;
    std::string description;
    std::vector<library::Source> sources;
    friend bool operator==(const SampleSource&, const SampleSource&) = default;
};

// {"key", "label", "description", "sources"}; fails only on a path that is not UTF-8.
[[nodiscard]] json::Result<json::Value> to_json(const SampleSource& sample);

struct Demo {
    std::filesystem::path root;
    std::vector<SampleSource> samples;               // "today", "march", "ruvik"
    std::map<std::string, devices::Owner> owners;    // by device key
};

// The system's temporary folder joined with "tk-demo-" and this process's id.
std::filesystem::path default_root();

// Removes the root with everything in it, creates it afresh for this user only (mode 0700, and
// refusing anything that appears there meanwhile) and writes the sample set into it.
[[nodiscard]] std::expected<Demo, library::Error> build(const std::filesystem::path& root);

// The today backup's WhatsApp database: one conversation with the main contact, six messages, a
// reaction and a quote.
[[nodiscard]] Status whatsapp_db(const std::filesystem::path& path);
// The today backup's call history: four calls with the main contact and the property office.
[[nodiscard]] Status call_history_db(const std::filesystem::path& path);

// Creates the tables of a column capture (see schema_tables), each `Z_PK` the integer primary key.
[[nodiscard]] std::expected<void, sqlite::Error> create_core_data(sqlite::Connection& db, std::span<const Table> tables);

// Writes the backup's "pull.json": a messages-only pull kept in the store, started and finished
// at `date`, of a phone with iOS "27.2" and no serial.
[[nodiscard]] Status pull(const std::filesystem::path& backup_dir, std::string_view udid, std::string_view model,
            std::string_view name, time::UtcTime date);

// The UTC time at that hour; the demo passes only real dates.
time::UtcTime at(int year, unsigned month, unsigned day, unsigned hour);

// Protocol-buffer field 4 as a varint.
std::string pb_int(std::uint64_t value);
// A length-delimited protocol-buffer field.
std::string pb_bytes(std::uint32_t field, std::string_view bytes);

}  // namespace tk_core::demo
