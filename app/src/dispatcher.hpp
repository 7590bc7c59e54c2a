#pragma once
// The one entry of the page's commands. A call is a command name, a JSON object of arguments
// and a reply handle that answers exactly once, with the result as JSON or with the error
// sentence that the page shows unchanged. Quick commands run inside invoke() on the caller's
// thread (the main loop) and have answered when it returns; asynchronous ones are handed to the
// worker pool at once, read their arguments there and answer later.
//
//   Dispatcher d(command_table(), ctx, pool);
//   d.invoke("app_info", json::Value::object(), Reply([](Outcome r) { ... }));
//
// A command is one line of the table (commands/table.cpp): its name, its kind and its function.
// The function reads its arguments from the Call, in order; the first that cannot be read ends
// it with "invalid args `{key}` for command `{name}`: {detail}":
//
//   Outcome reveal(Call& call) {
//       auto path = call.arg("path", json::read_string);
//       if (!path) return std::unexpected(path.error());
//       return call.ctx().desktop.reveal(*path);
//   }
//
// An asynchronous command that counts as busy calls call.raise_busy() after its own refusals,
// right before its long work; the frame lowers the counter when the function has returned,
// before the reply is sent. An exception escaping a command is a fault in the program: the call
// answers "task {n} panicked with message \"...\"" and the application goes on.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "busy.hpp"
#include "common/json.hpp"
#include "desktop.hpp"
#include "events.hpp"
#include "pool.hpp"
#include "pulls/phone_pull.hpp"
#include "state.hpp"
#include "updater.hpp"
#include "version.hpp"

namespace threadkeep {

// A command's result: its JSON value (null for nothing) or its error sentence.
using Outcome = std::expected<json::Value, std::string>;

class Reply {
public:
    using Sink = std::move_only_function<void(Outcome)>;

    explicit Reply(Sink sink);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&&) = delete;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    // A reply dropped unanswered answers "task {n} was cancelled".
    ~Reply();

    // The first call answers; any later one is a fault in the program and is dropped.
    void send(Outcome outcome);
    void ok(json::Value value) { send(std::move(value)); }
    void fail(std::string sentence) { send(std::unexpected(std::move(sentence))); }
    bool pending() const { return static_cast<bool>(sink_); }

    // The number of the task that answers it, used in the failure texts.
    void set_task(std::uint64_t id) { task_ = id; }
    std::uint64_t task() const { return task_; }

private:
    Sink sink_;
    std::uint64_t task_ = 0;
};

// What a command reaches besides its arguments: the shared state, the page's events (the
// application handle) and the desktop.
struct Context {
    AppState& state;
    EventSink& events;
    Desktop& desktop;
    // The application's updater; none where updates are not set up (the bridge, most tests).
    const updates::Updater* updater = nullptr;
    // The version app_info reports: an installed program's is the version its install names.
    std::string_view version = app_version;
    // How long the phone commands wait for the phone's service and for a transfer; tests shorten it.
    tk_core::backup::PullPatience phone_patience{};
};

template <class F>
using ReadType = typename std::invoke_result_t<F&, const json::Value&>::value_type;

class Call {
public:
    // Arguments from a JSON value (members outside an object read as absent).
    Call(std::string name, json::Value args, Context& ctx);

    const std::string& name() const { return name_; }
    // The arguments as sent.
    const json::Value& args() const { return args_; }
    Context& ctx() { return ctx_; }
    AppState& state() { return ctx_.state; }
    EventSink& events() { return ctx_.events; }

    // A required argument: absent fails, null is read like any other value.
    template <class F>
    [[nodiscard]] std::expected<ReadType<F>, std::string> arg(std::string_view key, F&& read) const {
        const json::Value* v = find(key);
        if (v == nullptr) return std::unexpected(args_error(key, missing_detail(key)));
        auto r = read(*v);
        if (!r) return std::unexpected(args_error(key, r.error().message()));
        return std::move(*r);
    }

    // An optional argument: absent or null reads as none.
    template <class F>
    [[nodiscard]] std::expected<std::optional<ReadType<F>>, std::string> opt_arg(std::string_view key, F&& read) const {
        const json::Value* v = find(key);
        if (v == nullptr || v->is_null()) return std::optional<ReadType<F>>{};
        auto r = read(*v);
        if (!r) return std::unexpected(args_error(key, r.error().message()));
        return std::optional<ReadType<F>>(std::move(*r));
    }

    // Counts this command in RUNNING until its function has returned. Only for asynchronous
    // commands; a second call changes nothing.
    void raise_busy();
    // Lowers it again, if raised (the frame does this before replying).
    void release_busy() { busy_.reset(); }

    // "invalid args `{key}` for command `{name}`: {detail}".
    std::string args_error(std::string_view key, std::string_view detail) const;

private:
    // The last member with the key, as a map keeps the last of repeated keys.
    const json::Value* find(std::string_view key) const;
    std::string missing_detail(std::string_view key) const;

    std::string name_;
    json::Value args_;
    Context& ctx_;
    std::optional<BusyMark> busy_;
};

using CommandFn = Outcome (*)(Call&);

enum class CommandKind { quick, async };

struct Command {
    std::string_view name;
    CommandKind kind;
    CommandFn run;
};

// The application's commands, one row each (commands/table.cpp).
std::span<const Command> command_table();

class Dispatcher {
public:
    // Names must be unique. The table, the context and the pool must outlive the dispatcher.
    Dispatcher(std::span<const Command> table, Context& ctx, WorkerPool& pool);

    // Routes one call by its exact name. An unknown name answers "Command {name} not found",
    // reads nothing and returns false. Arguments that are not a JSON object are refused with
    // "invalid args `args` for command `{name}`: the arguments must be a JSON object" before the
    // command runs, and false is returned.
    bool invoke(std::string_view name, json::Value args, Reply reply);
    // The same for arguments sent as JSON text (a body, a page message); text that is not JSON
    // is refused as above.
    bool invoke_text(std::string_view name, std::string_view text, Reply reply);

    bool handles(std::string_view name) const { return index_.contains(std::string(name)); }

private:
    void run_quick(const Command& command, Call call, Reply reply);
    void run_async(const Command& command, Call call, Reply reply);

    std::unordered_map<std::string, const Command*> index_;
    Context& ctx_;
    WorkerPool& pool_;
    std::atomic<std::uint64_t> next_task_{1};
};

// "task {id} panicked with message {message quoted}", or "task {id} panicked" without one.
std::string panic_text(std::uint64_t task, std::optional<std::string_view> message);

// Arguments sent as JSON text: repeated members are kept so that records refuse a field given
// twice, while at the top level the last one counts. The parser's message on bad text.
[[nodiscard]] std::expected<json::Value, std::string> parse_args(std::string_view text);

}  // namespace threadkeep
