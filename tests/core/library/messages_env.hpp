#pragma once
// Shared by the Messages reader tests: a test's own temporary and home folders, a chat.db built
// by the fixture builder, and the library opened on it.
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "library/library.hpp"
#include "messages_db.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace tk_test {

// Apple time of 2023-03-08 20:26:40 UTC in seconds, and the same instant in the model.
inline constexpr std::int64_t t0 = 700'000'000;
inline tk_core::time::UtcTime at(std::int64_t apple_seconds, std::uint32_t nanos = 0) {
    return tk_core::time::UtcTime::from_unix(apple_seconds + tk_core::time::apple_epoch_unix, nanos).value();
}

struct MessagesEnv {
    TempDir dir;
    ScopedEnv tmpdir{"TMPDIR", make(dir / "tmp")};
    ScopedEnv home{"TK_TEST_HOME", make(dir / "home")};
    MessagesDb db;

    explicit MessagesEnv(std::string_view schema = messages_schema) : db(parent_made(dir / "lib" / "chat.db"), schema) {}

    tk_core::library::Library open(bool attachments = true, bool contacts = false) {
        auto lib = tk_core::library::Library::open_with(tk_core::library::ChatDbFile{db.file()},
                                                        {.attachments = attachments, .contacts = contacts});
        if (!lib) ADD_FAILURE() << lib.error().message();
        return std::move(lib).value();
    }

    static std::string make(const std::filesystem::path& p) {
        std::filesystem::create_directories(p);
        return p.string();
    }
    static std::filesystem::path parent_made(const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        return p;
    }
};

// The messages of the chats, failing the test on an error.
inline std::vector<tk_core::model::Message> read(const tk_core::library::Library& lib, std::vector<std::int64_t> chats) {
    auto messages = lib.read_messages(chats);
    if (!messages) {
        ADD_FAILURE() << messages.error().message();
        return {};
    }
    return std::move(*messages);
}

inline const tk_core::model::Message* find(const std::vector<tk_core::model::Message>& list, std::string_view guid) {
    for (const auto& m : list)
        if (m.guid == guid) return &m;
    return nullptr;
}

}  // namespace tk_test
