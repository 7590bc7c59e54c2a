// The development bridge program: serves the page and its commands on 127.0.0.1 for a browser.
//
//   tk_devserver [--port N] [--ui DIR]
//
// Prints "http://127.0.0.1:<port>/?token=<token>" on a line of its own once it listens; open
// that address to use the page. Stops on SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "common/memory.hpp"
#include "devserver/bridge.hpp"
#include "dispatcher.hpp"
#include "startup.hpp"

namespace {

struct Options {
    int port = 0;
    std::string ui_dir = TK_SOURCE_UI_DIR;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            std::string_view v = argv[++i];
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.port);
            if (ec != std::errc() || end != v.data() + v.size() || o.port < 0 || o.port > 65535) return false;
        } else if (a == "--ui" && i + 1 < argc) {
            o.ui_dir = argv[++i];
        } else if (!a.starts_with("-")) {
            o.ui_dir = std::string(a);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    tk_core::memory::share_arenas();
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: tk_devserver [--port N] [--ui DIR]\n");
        return 2;
    }
    // Signals are taken by one thread; a client that goes away is a write error, not an exit.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    using namespace threadkeep;
    auto desktop = system_desktop();
    AppState state;
    auto instance = start_up(state, *desktop);
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().c_str());
        return 1;
    }
    devserver::EventLog events;
    Context ctx{state, events, *desktop};
    WorkerPool pool;
    SerialExecutor main_loop;
    Dispatcher dispatcher(command_table(), ctx, pool);
    devserver::Bridge bridge(dispatcher, main_loop, events, {options.ui_dir, options.port, {}});
    auto port = bridge.bind();
    if (!port) {
        std::fprintf(stderr, "%s\n", port.error().c_str());
        return 1;
    }
    std::cout << bridge.url() << std::endl;

    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        bridge.stop();
    });
    bridge.run();
    on_exit(state, *desktop);
    pool.shutdown();
    if (waiter.joinable()) {
        // run() can also end on its own; wake the waiter so that it ends too.
        pthread_kill(waiter.native_handle(), SIGTERM);
        waiter.join();
    }
    return 0;
}
