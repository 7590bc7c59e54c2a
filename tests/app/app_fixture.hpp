#pragma once
// What the application-layer tests share: a desktop with injected variables and recorded calls,
// an event sink that records, and a context wired to them.
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher.hpp"
#include "events.hpp"

namespace threadkeep::testing {

class FakeDesktop final : public Desktop {
public:
    std::filesystem::path root;
    std::map<std::string, std::string, std::less<>> vars;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> copied;
    bool reveal_result = true;
    std::optional<std::string> copy_error;
    int privacy_opened = 0;
    tk_core::platform::ImageTool* image = nullptr;  // none: the system's

    std::filesystem::path data_root() const override { return root; }
    std::optional<std::string> env(std::string_view name) const override {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    bool reveal(const std::filesystem::path& p) override {
        revealed.push_back(p);
        return reveal_result;
    }
    [[nodiscard]] std::expected<void, std::string> copy_text(std::string_view text) override {
        copied.emplace_back(text);
        if (copy_error) return std::unexpected(*copy_error);
        return {};
    }
    void open_privacy_settings() override { ++privacy_opened; }
    tk_core::platform::ImageTool& image_tool() const override { return image ? *image : Desktop::image_tool(); }
};

class RecordingEvents final : public EventSink {
public:
    // Called with every event before it is recorded, on the emitting thread.
    std::function<void(std::string_view, const json::Value&)> hook;

    void emit(std::string_view event, const json::Value& payload) override {
        if (hook) hook(event, payload);
        std::lock_guard lock(mutex);
        seen.emplace_back(std::string(event), json::dump(payload));
    }
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard lock(mutex);
        return seen;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
};

// A reply whose answer can be waited for; the answer as the page would see it: the JSON text,
// or the error sentence prefixed by "error: ".
struct Answer {
    std::promise<std::string> promise;
    std::future<std::string> future = promise.get_future();
    int calls = 0;

    Reply reply() {
        return Reply([this](Outcome o) {
            ++calls;
            promise.set_value(o ? json::dump(*o) : "error: " + o.error());
        });
    }
    std::string get() { return future.get(); }
};

}  // namespace threadkeep::testing
