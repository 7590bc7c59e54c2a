#pragma once
// Shared by the workspace tests: a test's own folders, iPhone backups of invented phones taken at
// chosen times (their Messages databases built by the fixture builder), and libraries opened on
// them.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/pull_info.hpp"
#include "foundation/backup_files.hpp"
#include "library/library.hpp"
#include "messages_db.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "workspace/workspace.hpp"

namespace tk_test {

// Apple time of 2023-03-08 20:26:40 UTC in seconds, and instants counted from it.
inline constexpr std::int64_t t0 = 700'000'000;
inline tk_core::time::UtcTime at(std::int64_t apple_seconds) {
    return tk_core::time::UtcTime::from_unix(apple_seconds + tk_core::time::apple_epoch_unix).value();
}

// One backup folder of a phone, with its Messages database.
struct Backup {
    std::filesystem::path dir;
    std::unique_ptr<MessagesDb> db;
    tk_core::library::IphoneBackup source() const { return {dir, std::nullopt}; }
};

struct WorkspaceEnv {
    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", made(dir / "tmp")};
    ScopedEnv home{"TK_TEST_HOME", made(dir / "home")};
    ScopedEnv data{"XDG_DATA_HOME", made(dir / "data")};

    static std::string made(const std::filesystem::path& p) {
        std::filesystem::create_directories(p);
        return p.string();
    }

    // Writes the pull record of a phone into a folder: the phone's UDID and name, finished at `taken`.
    static void pulled(const std::filesystem::path& folder, const std::string& udid, const std::string& name,
                       tk_core::time::UtcTime taken) {
        tk_core::backup::PullInfo info;
        info.started_at = taken;
        info.finished_at = taken;
        info.device = {"iPhone 15", "17.0", name, udid, std::nullopt};
        ASSERT_TRUE(tk_core::backup::write_pull_info(folder, info));
    }

    // A backup of the phone `udid` taken at `taken`, with an empty Messages database.
    Backup backup(const std::string& folder, const std::string& udid, tk_core::time::UtcTime taken,
                  const std::string& name = "Test Phone") {
        Backup b;
        b.dir = dir / folder;
        const auto db = tk_core::library::backup_file(b.dir, tk_core::library::backup_names::sms_db);
        std::filesystem::create_directories(db.parent_path());
        b.db = std::make_unique<MessagesDb>(db);
        pulled(b.dir, udid, name, taken);
        return b;
    }

    static tk_core::library::Library open(const tk_core::library::Source& source, bool attachments = true) {
        auto lib = tk_core::library::Library::open_with(source, {.attachments = attachments, .contacts = false});
        if (!lib) ADD_FAILURE() << lib.error().message();
        return std::move(lib).value();
    }
};

// Adds the library, failing the test on a refusal.
inline std::size_t add(tk_core::workspace::Workspace& ws, tk_core::library::Library lib) {
    auto index = ws.add(std::move(lib));
    if (!index) ADD_FAILURE() << index.error().message();
    return index.value_or(0);
}

// The workspace's chats, failing the test on an error.
inline std::vector<tk_core::model::ChatSummary> chats_of(const tk_core::workspace::Workspace& ws) {
    auto chats = ws.chats();
    if (!chats) ADD_FAILURE() << chats.error().message();
    return chats.value_or(std::vector<tk_core::model::ChatSummary>{});
}

inline std::vector<std::string> guids(const std::vector<tk_core::model::Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.guid);
    return out;
}

inline const tk_core::model::Message* find(const std::vector<tk_core::model::Message>& list, std::string_view guid) {
    for (const auto& m : list)
        if (m.guid == guid) return &m;
    return nullptr;
}

}  // namespace tk_test
