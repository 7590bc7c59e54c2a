#pragma once
// One fuzz input against the command layer: the first byte picks a command, the rest is its
// argument text. The text goes through every record reader of the argument table; a reader that
// accepts it must write back what reads again the same. A command that only reads then runs on
// it over the demo workspace in a scratch folder (folders it is given taken below that one) and must
// answer once, with JSON or a sentence, never with a fault. Gives what went wrong, none when
// everything held.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../app/command_harness.hpp"
#include "backup/pull_info.hpp"
#include "devices/owners.hpp"
#include "exporting/options.hpp"
#include "foundation/source.hpp"
#include "people/merges.hpp"
#include "pulls/macpull_copy.hpp"
#include "queries/filter.hpp"
#include "queries/reading.hpp"
#include "queries/samples.hpp"
#include "storelock/saved_exports.hpp"

namespace fuzz {

namespace json = tk_core::json;

// Commands that change nothing outside the application's memory, with the arguments that name a
// folder to read (run only on folders below the scratch folder).
struct ReadOnly {
    std::string_view name;
    std::string_view folder_key;
};
inline constexpr ReadOnly read_only_commands[] = {
    {"activity_stats", ""},  {"app_info", ""},         {"backup_apps", "backupDir"},  {"backup_bytes", "dir"},
    {"backup_contents", "backupDir"}, {"change_log", ""}, {"data_stats", ""},          {"earlier_overlap", "folder"},
    {"list_pulls", ""},      {"lock_status", ""},      {"master_record", ""},         {"merges_load", ""},
    {"people", ""},          {"people_samples", ""},   {"people_search", ""},         {"person_messages", ""},
    {"preview", ""},         {"read_earlier", "folder"}, {"read_messages", ""},       {"saved_exports_load", ""},
};

// What a reader accepted, written and read again, must write the same.
template <class Read, class Write>
std::optional<std::string> round_trip(std::string_view name, const json::Value& v, Read read, Write write) {
    auto first = read(v);
    if (!first) return std::nullopt;
    const json::Value written = write(*first);
    auto again = read(written);
    if (!again) return std::string(name) + " refuses what it wrote: " + again.error().message();
    if (json::dump(write(*again)) != json::dump(written)) return std::string(name) + " reads back differently";
    return std::nullopt;
}

inline std::optional<std::string> check_readers(const json::Value& v) {
    using namespace tk_core;
    (void)json::read_string(v), (void)json::read_bool(v), (void)json::read_usize(v), (void)json::read_i64_list(v);
    (void)exporting::read_options(v), (void)backup::read_backup_mode(v), (void)backup::read_keep_types(v);
    (void)macpull::read_pull_choice(v), (void)api::read_ask(v), (void)api::read_sample_pick(v);
    if (auto e = round_trip("source", v, library::read_source, [](const library::Source& s) {
            return library::to_json(s).value_or(json::Value());
        }))
        return e;
    const auto plain = [](const auto& x) { return to_json(x); };
    if (auto e = round_trip("load options", v, library::read_load_options, plain)) return e;
    if (auto e = round_trip("filter", v, filter::read_filter, plain)) return e;
    if (auto e = round_trip("owner", v, devices::read_owner, plain)) return e;
    if (auto e = round_trip("merges", v, merges::read_merges, plain)) return e;
    if (auto e = round_trip("saved exports", v, saved_exports::read_saved_exports, plain)) return e;
    return std::nullopt;
}

// A folder argument taken below the scratch folder; none when it is absolute or climbs out.
inline std::optional<json::Value> inside_scratch(json::Value args, std::string_view key, const std::filesystem::path& scratch) {
    const std::string k(key);
    if (key.empty() || !args.is_object() || !args.contains(k) || !args[k].is_string()) return args;
    const std::filesystem::path p(args[k].get<std::string>());
    if (p.is_absolute()) return std::nullopt;
    for (const auto& part : p)
        if (part == "..") return std::nullopt;
    args[k] = (scratch / p).string();
    return args;
}

// The demo workspace, built once per process in its own scratch folder.
inline threadkeep::testing::Harness& demo_harness() {
    static std::unique_ptr<threadkeep::testing::Harness> h = [] {
        auto made = std::make_unique<threadkeep::testing::Harness>();
        // The demo's samples are written below the temporary folder: this harness's own.
        const char* was = std::getenv("TMPDIR");
        const std::string before = was ? was : "";
        ::setenv("TMPDIR", made->tmp.path().c_str(), 1);
        auto started = made->call("demo_start");
        if (was) ::setenv("TMPDIR", before.c_str(), 1);
        else ::unsetenv("TMPDIR");
        if (!started.is_object()) std::abort();
        return made;
    }();
    return *h;
}

inline std::optional<std::string> command_args(std::string_view input) {
    if (input.empty()) return std::nullopt;
    auto table = threadkeep::command_table();
    const auto& command = table[static_cast<unsigned char>(input[0]) % table.size()];
    auto args = threadkeep::parse_args(input.substr(1));
    if (!args) return std::nullopt;
    if (auto e = check_readers(*args)) return e;
    if (args->is_object())
        for (const auto& [key, member] : args->items())
            if (auto e = check_readers(member)) return *e + " (member " + key + ")";

    for (const auto& c : read_only_commands) {
        if (c.name != command.name) continue;
        auto& h = demo_harness();
        auto run_args = inside_scratch(*args, c.folder_key, h.tmp.path());
        if (!run_args) continue;
        threadkeep::testing::Answer answer;
        h.dispatcher.invoke(command.name, std::move(*run_args), answer.reply());
        const std::string reply = answer.get();
        if (answer.calls != 1) return std::string(command.name) + " answered " + std::to_string(answer.calls) + " times";
        // A fault of the program answers "task {n} panicked ..." or "task {n} was cancelled".
        if (reply.starts_with("error: task ") &&
            (reply.find(" panicked") != std::string::npos || reply.ends_with(" was cancelled")))
            return std::string(command.name) + ": " + reply;
        if (reply.starts_with("error: invalid args") &&
            reply.find(std::string("for command `") + std::string(command.name) + "`") == std::string::npos)
            return std::string(command.name) + " names another command: " + reply;
    }
    return std::nullopt;
}

}  // namespace fuzz
