/*
 * Routes a command name to its table row, runs the row's function and carries one outcome back
 * through the reply. invoke() numbers the task and turns away unknown names and non-object
 * arguments before a Call exists. Quick and asynchronous commands then share run_guarded(), which
 * turns an escaping exception into an error outcome, so a failing command still answers.
 */
#include "dispatcher.hpp"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/echo.hpp"

namespace threadkeep {

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}

// A moved-from function object may still hold something, so the source is cleared by hand;
// otherwise its destructor could answer as cancelled while the new reply is pending.
Reply::Reply(Reply&& other) noexcept : sink_(std::move(other.sink_)), task_(other.task_) { other.sink_ = nullptr; }

Reply::~Reply() {
    if (sink_) send(std::unexpected(fmt::format("task {} was cancelled", task_)));
}

void Reply::send(Outcome outcome) {
    if (!sink_) return;
    // The sink leaves the member before it runs, so a send() made from inside it finds nothing
    // left to call.
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(outcome));
}

Call::Call(std::string name, json::Value args, Context& ctx)
    : name_(std::move(name)), args_(std::move(args)), ctx_(ctx) {}

void Call::raise_busy() {
    if (!busy_) busy_.emplace();
}

std::string Call::args_error(std::string_view key, std::string_view detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, name_, detail);
}

const json::Value* Call::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const json::Value* found = nullptr;
    // No early exit: parse_args() keeps repeated members, so for {"a": 1, "a": 2} the walk must
    // reach the second to return 2.
    for (auto it = args_.begin(); it != args_.end(); ++it) {
        if (it.key() == key) found = &it.value();
    }
    return found;
}

std::string Call::missing_detail(std::string_view key) const {
    return fmt::format("command {} missing required key {}", name_, key);
}

namespace {

// The message as a quoted literal: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    // Bytes are read unsigned to keep UTF-8 text intact: as a signed char, 0xc3 would be negative
    // and pass the test for control characters.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += '"';
    return out;
}

// Runs the command's function; an escaping exception becomes the panic text.
Outcome run_guarded(const Command& command, Call& call, std::uint64_t task) {
    try {
        return command.run(call);
    } catch (const std::exception& e) {
        return std::unexpected(panic_text(task, std::string_view(e.what())));
    } catch (...) {
        return std::unexpected(panic_text(task, std::nullopt));
    }
}

}  // namespace

std::string panic_text(std::uint64_t task, std::optional<std::string_view> message) {
    if (!message) return fmt::format("task {} panicked", task);
    return fmt::format("task {} panicked with message {}", task, quoted(*message));
}

std::expected<json::Value, std::string> parse_args(std::string_view text) {
    auto v = json::parse(text, json::Duplicates::keep);
    if (!v) return std::unexpected(v.error().message());
    return std::move(*v);
}

Dispatcher::Dispatcher(std::span<const Command> table, Context& ctx, WorkerPool& pool) : ctx_(ctx), pool_(pool) {
    for (const auto& c : table) {
        if (!index_.emplace(std::string(c.name), &c).second) {
            throw std::logic_error("command registered twice: " + std::string(c.name));
        }
    }
}

bool Dispatcher::invoke(std::string_view name, json::Value args, Reply reply) {
    // Numbered before the checks, so a refused call uses up a number too; the first call is task
    // 1.
    reply.set_task(next_task_.fetch_add(1));
    auto it = index_.find(std::string(name));
    if (it == index_.end()) {
        reply.fail(fmt::format("Command {} not found", tk_core::echo::value(name)));
        return false;
    }
    // A body such as `xx` once ran a command that reads no arguments (and erased the store).
    if (!args.is_object()) {
        reply.fail(fmt::format("invalid args `args` for command `{}`: the arguments must be a JSON object", name));
        return false;
    }
    const Command& command = *it->second;
    Call call(std::string(name), std::move(args), ctx_);
    if (command.kind == CommandKind::quick) {
        run_quick(command, std::move(call), std::move(reply));
    } else {
        run_async(command, std::move(call), std::move(reply));
    }
    return true;
}

bool Dispatcher::invoke_text(std::string_view name, std::string_view text, Reply reply) {
    auto args = parse_args(text);
    // The parser's message is dropped here: bad text goes on as an empty Value, so an unknown name
    // is still reported first and the object check in invoke() gives the refusal.
    return invoke(name, args ? std::move(*args) : json::Value(), std::move(reply));
}

void Dispatcher::run_quick(const Command& command, Call call, Reply reply) {
    Outcome out = run_guarded(command, call, reply.task());
    call.release_busy();
    reply.send(std::move(out));
}

void Dispatcher::run_async(const Command& command, Call call, Reply reply) {
    // The job owns the call and the reply, while the command is a reference to a table row that
    // outlives this function. If the job is destroyed without running, the reply's destructor
    // still answers.
    pool_.post([&command, call = std::move(call), reply = std::move(reply)](bool cancelled) mutable {
        if (cancelled) {
            reply.fail(fmt::format("task {} was cancelled", reply.task()));
            return;
        }
        Outcome out = run_guarded(command, call, reply.task());
        // The busy mark goes before the page hears the answer.
        call.release_busy();
        reply.send(std::move(out));
    });
}

}  // namespace threadkeep
