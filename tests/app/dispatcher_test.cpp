/*
 * Checks how commands are looked up, given their arguments, run and answered, using a table of
 * fake commands that only read arguments and report. Quick commands run inside invoke(), async
 * ones on the worker pool, and both answer through a reply object that fires once. The busy tests
 * hold workers at a shared gate, so each must set the gate before it invokes a blocking command
 * and open it before the pool can finish. The global count of running commands has to be back at 0
 * when a test ends.
 */
#include "dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "app_fixture.hpp"

namespace threadkeep {
namespace {

using testing::Answer;
using testing::FakeDesktop;
using testing::RecordingEvents;

// ---- a fake core: commands that only read arguments and report ----

std::shared_future<void> gate;  // what the blocking commands wait for

Outcome echo(Call& c) {
    auto text = c.arg("text", json::read_string);
    if (!text) return std::unexpected(text.error());
    return *text;
}

Outcome index(Call& c) {
    auto i = c.arg("index", json::read_usize);
    if (!i) return std::unexpected(i.error());
    return *i;
}

Outcome two(Call& c) {
    // Read before ask, so a call that lacks both keys is told of chatIds only. One bad element
    // fails the whole list.
    auto ids = c.arg("chatIds", [](const json::Value& v) { return json::read_list(v, json::read_i64); });
    if (!ids) return std::unexpected(ids.error());
    auto ask = c.arg("ask", json::read_string);
    if (!ask) return std::unexpected(ask.error());
    return json::Value::array({*ids, *ask});
}

Outcome flag(Call& c) {
    // Two layers: the outer one holds an error for a value of the wrong type, the inner one is
    // empty when the key is missing or null. Only a real boolean reaches the double dereference.
    auto add = c.opt_arg("add", json::read_bool);
    if (!add) return std::unexpected(add.error());
    if (!*add) return nullptr;
    return **add;
}

Outcome nothing(Call&) { return nullptr; }

// Raises the counter only after its argument was read, then holds its worker until the test opens
// the gate. A test can thus look at the counter while the command is surely still running.
Outcome busy_wait(Call& c) {
    auto key = c.arg("key", json::read_string);
    if (!key) return std::unexpected(key.error());
    c.raise_busy();
    c.raise_busy();  // a second raise counts nothing more
    gate.wait();
    return *key;
}

Outcome refuse_when_busy(Call&) {
    if (busy()) return std::unexpected(std::string(busy_sentence));
    return nullptr;
}

// Raises the counter before throwing, so the test can see that a throw lowers it again. The quote,
// backslash and newline check how the message is escaped.
Outcome boom(Call& c) {
    c.raise_busy();
    throw std::runtime_error("boom \"x\"\\\n");
}

// An int carries no message, so the answer can only say that the task panicked.
Outcome boom_silent(Call&) { throw 5; }

Outcome fail(Call&) { return std::unexpected(std::string("That backup is gone")); }

Outcome progress(Call& c) {
    auto report = events::export_progress(c.events());
    report("Reading messages", 0.01f);
    report("Writing CSV", 0.2f);
    report("Done", 1.0f);
    return nullptr;
}

constexpr Command fake_table[] = {
    {"echo", CommandKind::quick, echo},
    {"index", CommandKind::quick, index},
    {"two", CommandKind::async, two},
    {"flag", CommandKind::async, flag},
    {"nothing", CommandKind::async, nothing},
    {"busy_wait", CommandKind::async, busy_wait},
    {"refuse_when_busy", CommandKind::quick, refuse_when_busy},
    {"boom", CommandKind::async, boom},
    {"boom_silent", CommandKind::async, boom_silent},
    {"fail", CommandKind::quick, fail},
    {"progress", CommandKind::async, progress},
};

struct Harness {
    FakeDesktop desktop;
    RecordingEvents events;
    AppState state;
    Context ctx{state, events, desktop};
    WorkerPool pool;
    Dispatcher dispatcher{fake_table, ctx, pool};

    // Blocks until the answer is there, for async commands too. Text such as "[1]" passes
    // parse_args, because it is valid JSON; it is invoke() that refuses it.
    std::string call(std::string_view name, std::string_view args_text) {
        Answer a;
        auto args = parse_args(args_text);
        EXPECT_TRUE(args.has_value());
        dispatcher.invoke(name, std::move(*args), a.reply());
        return a.get();
    }
};

void wait_for_running(std::uint64_t n) {
    // Polls up to 2000 times, 5 ms apart, about 10 seconds at most. The check after the loop turns
    // a timeout into a failure.
    for (int i = 0; i < 2000 && RUNNING.load() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(RUNNING.load(), n);
}

struct ArgCase {
    std::string_view command;
    std::string_view args;
    std::string answer;
};

TEST(Dispatcher, ReadsArgumentsWithExactTexts) {
    // Names match with their exact case, and of a repeated key the last value wins. Unread keys
    // are ignored even when they hold junk, such as chat_ids beside chatIds. 9223372036854775808
    // is one more than the largest signed 64-bit number, so it is an integer with an invalid
    // value, not a wrong type.
    const ArgCase cases[] = {
        {"peoples", "{}", "error: Command peoples not found"},
        {"People", "{}", "error: Command People not found"},
        {"ECHO", R"({"text":"a"})", "error: Command ECHO not found"},
        {"echo", R"({"text":"a"})", R"("a")"},
        {"echo", R"({"text":"a","text":"b"})", R"("b")"},
        {"echo", R"({"text":"a","other":[1,2]})", R"("a")"},
        {"echo", "{}", "error: invalid args `text` for command `echo`: command echo missing required key text"},
        {"echo", "[1]", "error: invalid args `args` for command `echo`: the arguments must be a JSON object"},
        {"echo", R"({"text":null})", "error: invalid args `text` for command `echo`: invalid type: null, expected a string"},
        {"echo", R"({"text":5})", "error: invalid args `text` for command `echo`: invalid type: integer `5`, expected a string"},
        {"index", R"({"index":3})", "3"},
        {"index", R"({"index":-1})", "error: invalid args `index` for command `index`: invalid value: integer `-1`, expected usize"},
        {"index", R"({"index":2.5})", "error: invalid args `index` for command `index`: invalid type: floating point `2.5`, expected usize"},
        {"two", "{}", "error: invalid args `chatIds` for command `two`: command two missing required key chatIds"},
        {"two", R"({"chat_ids":[1],"ask":"x"})", "error: invalid args `chatIds` for command `two`: command two missing required key chatIds"},
        {"two", R"({"chatIds":[1,2],"chat_ids":"junk","ask":"x"})", R"([[1,2],"x"])"},
        {"two", R"({"chatIds":[1],"ask":5})", "error: invalid args `ask` for command `two`: invalid type: integer `5`, expected a string"},
        {"two", R"({"chatIds":[9223372036854775808],"ask":"x"})",
         "error: invalid args `chatIds` for command `two`: invalid value: integer `9223372036854775808`, expected i64"},
        {"flag", "{}", "null"},
        {"flag", R"({"add":null})", "null"},
        {"flag", R"({"add":true})", "true"},
        {"flag", R"({"add":"yes"})", "error: invalid args `add` for command `flag`: invalid type: string \"yes\", expected a boolean"},
        {"nothing", "{}", "null"},
        {"fail", "{}", "error: That backup is gone"},
    };
    Harness h;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
        EXPECT_EQ(h.call(c.command, c.args), c.answer);
    }
}

TEST(Dispatcher, ArgumentsThatAreNotAnObjectRunNothing) {
    Harness h;
    struct Case {
        std::string_view command;
        json::Value args;
    };
    // The command called nothing reads no arguments and would succeed with any of these, so its
    // rows show that the check comes before the command.
    const Case cases[] = {
        {"nothing", json::Value()},
        {"nothing", json::Value::array()},
        {"nothing", json::Value("s")},
        {"echo", json::Value(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        Answer a;
        EXPECT_FALSE(h.dispatcher.invoke(c.command, c.args, a.reply()));
        EXPECT_EQ(a.get(), "error: invalid args `args` for command `" + std::string(c.command) +
                               "`: the arguments must be a JSON object");
    }
}

TEST(Dispatcher, QuickCommandsHaveAnsweredWhenInvokeReturns) {
    Harness h;
    Answer a;
    EXPECT_TRUE(h.dispatcher.invoke("echo", json::Value::object({{"text", "now"}}), a.reply()));
    ASSERT_EQ(a.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(a.get(), R"("now")");
    Answer unknown;
    // An unknown name makes invoke() return false, yet the caller still gets its one answer
    // through the reply.
    EXPECT_FALSE(h.dispatcher.invoke("nope", json::Value::object(), unknown.reply()));
    EXPECT_EQ(unknown.calls, 1);
}

TEST(Dispatcher, ReplyAnswersExactlyOnce) {
    int calls = 0;
    std::string last;
    {
        Reply r([&](Outcome o) {
            ++calls;
            last = o ? json::dump(*o) : o.error();
        });
        r.set_task(7);
        // This first answer uses the reply up: the later fail() is dropped, and so is the cancel
        // text that an unanswered reply would send at scope end.
        r.ok(1);
        r.fail("again");
        EXPECT_FALSE(r.pending());
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, "1");
    {
        Reply dropped([&](Outcome o) {
            ++calls;
            last = o ? json::dump(*o) : o.error();
        });
        dropped.set_task(9);
        // The move hands over both the callback and task number 9. Only the new owner reports the
        // cancellation when it goes; if the moved-from one spoke too, the count below would be 3.
        Reply moved(std::move(dropped));
    }
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(last, "task 9 was cancelled");
}

TEST(Dispatcher, WorkerFailuresBecomeTaskTexts) {
    Harness h;
    // Tasks are numbered in call order from 1.
    EXPECT_EQ(h.call("boom", "{}"), R"(error: task 1 panicked with message "boom \"x\"\\\n")");
    EXPECT_EQ(h.call("boom_silent", "{}"), "error: task 2 panicked");
    EXPECT_EQ(RUNNING.load(), 0u);
}

TEST(Dispatcher, BusyCommandsCountWhileTheyRunAndNotWhenTheyAnswer) {
    std::promise<void> open;
    gate = open.get_future().share();
    Harness h;

    // A missing argument ends the command before it raises the counter.
    EXPECT_EQ(h.call("busy_wait", "{}"),
              "error: invalid args `key` for command `busy_wait`: command busy_wait missing required key key");
    EXPECT_EQ(RUNNING.load(), 0u);

    std::uint64_t seen_at_reply[2] = {99, 99};
    std::promise<void> both;
    std::atomic<int> answered{0};
    auto reply_for = [&](int i) {
        return Reply([&, i](Outcome o) {
            EXPECT_TRUE(o.has_value());
            // Each reply writes its own slot before it raises the atomic count, so whoever wakes
            // from the promise sees both slots filled. The starting 99 cannot pass for a real
            // count.
            seen_at_reply[i] = RUNNING.load();
            if (++answered == 2) both.set_value();
        });
    };
    h.dispatcher.invoke("busy_wait", json::Value::object({{"key", "a"}}), reply_for(0));
    h.dispatcher.invoke("busy_wait", json::Value::object({{"key", "b"}}), reply_for(1));
    // Two commands that raise twice each must give 2, not 4. Both have to be running at once, so
    // the pool needs at least two workers.
    wait_for_running(2);
    EXPECT_EQ(h.call("refuse_when_busy", "{}"), "error: Wait for the pull or export in progress to finish.");

    open.set_value();
    both.get_future().wait();
    EXPECT_EQ(RUNNING.load(), 0u);
    // Each answered after its own mark went: the last one to answer saw nothing running.
    EXPECT_EQ(std::min(seen_at_reply[0], seen_at_reply[1]), 0u);
    // The first to answer may still see the other one's mark, which gives 1, or see 0 when both
    // marks were already gone.
    EXPECT_LE(std::max(seen_at_reply[0], seen_at_reply[1]), 1u);
    EXPECT_EQ(h.call("refuse_when_busy", "{}"), "null");
}

TEST(Dispatcher, ShutdownCancelsCommandsNotYetStarted) {
    std::promise<void> open;
    gate = open.get_future().share();
    FakeDesktop desktop;
    RecordingEvents events;
    AppState state;
    Context ctx{state, events, desktop};
    // With a single worker, the first command holds it at the gate and the later async one must
    // stay queued.
    WorkerPool pool(1);
    Dispatcher dispatcher(fake_table, ctx, pool);

    Answer running, queued;
    dispatcher.invoke("busy_wait", json::Value::object({{"key", "a"}}), running.reply());
    dispatcher.invoke("echo", json::Value::object(), Answer().reply());  // quick: task 2, answered at once
    dispatcher.invoke("nothing", json::Value::object(), queued.reply());
    wait_for_running(1);
    // Shutdown gets its own thread because the worker is still held at the gate, and this thread
    // opens it only after the queued command was answered. Cancelling therefore does not wait for
    // the running command, which still finishes with its normal result.
    std::thread stopper([&] { pool.shutdown(); });
    EXPECT_EQ(queued.get(), "error: task 3 was cancelled");
    open.set_value();
    stopper.join();
    EXPECT_EQ(running.get(), R"("a")");
    EXPECT_EQ(RUNNING.load(), 0u);

    Answer late;
    // After shutdown a command is still numbered and answered, but as cancelled.
    dispatcher.invoke("nothing", json::Value::object(), late.reply());
    EXPECT_EQ(late.get(), "error: task 4 was cancelled");
}

TEST(Dispatcher, RefusesATableWithARepeatedName) {
    // The two entries differ in kind, so the name alone makes them a repeat.
    static constexpr Command twice[] = {{"echo", CommandKind::quick, echo}, {"echo", CommandKind::async, echo}};
    FakeDesktop desktop;
    RecordingEvents events;
    AppState state;
    Context ctx{state, events, desktop};
    WorkerPool pool;
    EXPECT_THROW(Dispatcher(twice, ctx, pool), std::logic_error);
}

TEST(Dispatcher, EventsArriveInOrderWithExactPayloads) {
    Harness h;
    EXPECT_EQ(h.call("progress", "{}"), "null");
    // The payload must show 0.01 although 0.01f widened to double is about 0.00999999978, and a
    // whole number must keep its decimal, as in 1.0.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"export-progress", R"(["Reading messages",0.01])"},
        {"export-progress", R"(["Writing CSV",0.2])"},
        {"export-progress", R"(["Done",1.0])"},
    };
    EXPECT_EQ(h.events.all(), want);
}

}  // namespace
}  // namespace threadkeep
