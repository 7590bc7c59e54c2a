#pragma once
// The development bridge: the native side of the page's "dev" mode, for a browser and for the
// browser tests. It serves the page's files and answers POST /invoke/<command> and
// GET /events?since=<id> over HTTP on 127.0.0.1, wrapping the same dispatcher as the window.
// It is a development and test tool, never part of the window program.
//
// Access: the address it prints carries a random token; loading it sets an HttpOnly,
// SameSite=Strict cookie and every other request needs that cookie (403 without). The Host and
// Origin headers must name this server, /invoke needs a JSON content type, no CORS header is
// ever sent, and nothing of a request is logged.
//
// Replies: a command's result is its JSON with status 200; its error is {"error": sentence}
// with status 400. Events are kept in memory, the newest 1000, each with a growing id:
// [{"id": 1, "name": "export-progress", "payload": ["Reading messages", 0.01]}, ...].
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "dispatcher.hpp"
#include "events.hpp"
#include "pool.hpp"

namespace threadkeep::devserver {

class EventLog final : public EventSink {
public:
    explicit EventLog(std::size_t keep = 1000) : keep_(keep) {}
    void emit(std::string_view event, const json::Value& payload) override;
    // The kept events whose id is greater than `since`, oldest first.
    json::Value since(std::uint64_t since) const;

private:
    struct Entry {
        std::uint64_t id;
        std::string name;
        json::Value payload;
    };
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    std::uint64_t last_id_ = 0;
    std::size_t keep_;
};

struct BridgeOptions {
    std::filesystem::path ui_dir;  // the page's files
    int port = 0;                  // 0: any free port
    std::string token;             // empty: a random one
};

class Bridge {
public:
    // Quick commands run on `main`, the stand-in for the window's main loop. Everything passed
    // in must outlive the bridge.
    Bridge(Dispatcher& dispatcher, SerialExecutor& main, const EventLog& events, BridgeOptions options);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Binds 127.0.0.1; the port, or a sentence when it cannot.
    [[nodiscard]] std::expected<int, std::string> bind();
    // Serves until stop(); call after bind().
    void run();
    void stop();

    // "http://127.0.0.1:<port>/?token=<token>".
    std::string url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace threadkeep::devserver
