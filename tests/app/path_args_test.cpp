// Paths that the page sends: every command refuses one that is relative, holds a NUL or is not
// UTF-8 with its argument error, before it looks at the file system.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "command_harness.hpp"

namespace threadkeep {
namespace {

// Runs each command with each bad path and expects the same form of refusal. A command that takes
// a new path argument needs its own row here, since nothing collects the commands by itself.
TEST(PathArguments, OnlyAbsoluteNulFreeUtf8PathsAreRead) {
    testing::Harness h;
    struct Case {
        std::string_view command;
        std::string_view key;  // the argument the error names
        // Builds the whole argument object around the path, because commands nest it at different
        // depths. The lambdas capture nothing, so they convert to this plain function pointer.
        json::Value (*args)(const json::Value& path);
    };
    const Case cases[] = {
        {"backup_apps", "backupDir", [](const json::Value& p) { return json::Value{{"backupDir", p}}; }},
        {"backup_bytes", "dir", [](const json::Value& p) { return json::Value{{"dir", p}}; }},
        {"backup_contents", "backupDir", [](const json::Value& p) { return json::Value{{"backupDir", p}}; }},
        {"delete_backup", "path", [](const json::Value& p) { return json::Value{{"path", p}}; }},
        {"earlier_overlap", "folder", [](const json::Value& p) { return json::Value{{"folder", p}, {"chatIds", {1}}}; }},
        {"keep_backup", "backupDir", [](const json::Value& p) { return json::Value{{"backupDir", p}, {"password", "pw"}}; }},
        {"mac_delete", "dir", [](const json::Value& p) { return json::Value{{"dir", p}}; }},
        {"mac_open", "dir", [](const json::Value& p) { return json::Value{{"dir", p}}; }},
        {"mac_pull_counts", "dir", [](const json::Value& p) { return json::Value{{"dir", p}}; }},
        {"open_source", "source",
         [](const json::Value& p) { return json::Value{{"source", {{"kind", "chat_db_file"}, {"path", p}}}}; }},
        {"open_source", "source",
         [](const json::Value& p) { return json::Value{{"source", {{"kind", "iphone_backup"}, {"backup_dir", p}}}}; }},
        {"read_earlier", "folder", [](const json::Value& p) { return json::Value{{"folder", p}}; }},
        {"reveal", "path", [](const json::Value& p) { return json::Value{{"path", p}}; }},
        {"run_export", "outDir",
         [](const json::Value& p) {
             return json::Value{{"filter", {{"chat_ids", {1}}}}, {"opts", json::Value::object()}, {"outDir", p}};
         }},
        {"run_export", "opts",
         [](const json::Value& p) {
             // The output folder is absolute here, so the refusal must come from the path inside
             // the options. The error then names the outer argument `opts`, not the field within
             // it.
             return json::Value{{"filter", {{"chat_ids", {1}}}}, {"opts", {{"compare_with", p}}}, {"outDir", "/x"}};
         }},
        {"unlock_folder", "backupDir", [](const json::Value& p) { return json::Value{{"backupDir", p}, {"password", "pw"}}; }},
        {"unlock_pull", "backupDir", [](const json::Value& p) { return json::Value{{"backupDir", p}, {"password", "pw"}}; }},
    };
    // The explicit length 8 keeps the NUL and the "b" after it; built from the bare literal, the
    // string would end at "/tmp/a" and be a valid path. The last entry is absolute, but the bytes
    // 0xff and 0xfe never occur in UTF-8.
    const std::string bad[] = {"exports", "./x", "", std::string("/tmp/a\0b", 8), "/tmp/\xff\xfe"};
    for (const auto& c : cases) {
        for (const auto& path : bad) {
            SCOPED_TRACE(std::string(c.command) + " " + json::dump(json::Value(path)));
            const json::Value got = h.call(c.command, c.args(json::Value(path)));
            // The harness returns a refusal as a string, so an object or number here means that
            // the command accepted the path.
            ASSERT_TRUE(got.is_string()) << got;
            const std::string text = got.get<std::string>();
            // For `delete_backup` the text must start with "ERR invalid args `path` for command
            // `delete_backup`: ". Only the two ends are compared, so what stands between them may
            // vary.
            EXPECT_TRUE(text.starts_with(fmt::format("ERR invalid args `{}` for command `{}`: ", c.key, c.command)))
                << text;
            EXPECT_TRUE(text.ends_with("expected an absolute path")) << text;
        }
    }
    // The relative path "exports" would name a folder in the working directory, so its absence
    // shows that no command created it. The empty list shows that `reveal` passed nothing on to
    // the desktop.
    EXPECT_FALSE(std::filesystem::exists("exports"));
    EXPECT_TRUE(h.desktop.revealed.empty());
}

}  // namespace
}  // namespace threadkeep
