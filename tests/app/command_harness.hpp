#pragma once
// The whole application layer in a scratch application folder: the real command table, a
// dispatcher on its own pool, and calls answered as the page would see them.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_fixture.hpp"
#include "temp_dir.hpp"

namespace threadkeep::testing {

struct Harness {
    tk_test::TempDir tmp;
    FakeDesktop desktop;
    RecordingEvents events;
    AppState state;
    Context ctx{state, events, desktop};
    WorkerPool pool;
    Dispatcher dispatcher{command_table(), ctx, pool};

    Harness() { desktop.root = tmp.path() / "com.larkspire.threadkeep"; }

    // The reply as JSON, or the error sentence as the string "ERR {sentence}".
    json::Value call(std::string_view name, json::Value args = json::Value::object()) {
        Answer a;
        dispatcher.invoke(name, std::move(args), a.reply());
        auto text = a.get();
        if (text.starts_with("error: ")) return "ERR " + text.substr(7);
        return json::Value::parse(text);
    }

    json::Value open(std::string_view kind, const std::filesystem::path& dir, bool add) {
        return call("open_source", {{"source", {{"kind", kind}, {"backup_dir", dir.native()}}}, {"add", add}});
    }

    static std::vector<std::string> kinds(const json::Value& opened) {
        std::vector<std::string> out;
        for (const auto& s : opened["sources"]) out.push_back(s["kind"].get<std::string>());
        return out;
    }

    // Fills the message cache so that a test can see whether a command emptied it.
    void fill_cache() {
        state.message_cache.store({1}, std::make_shared<const std::vector<tk_core::model::Message>>(),
                                  state.message_cache.generation());
    }
};

}  // namespace threadkeep::testing
