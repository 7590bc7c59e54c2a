#pragma once
// A phone service that has stopped answering: a Unix socket in a scratch folder that accepts
// every connection and reads what arrives, but never sends a byte. Given a reply, it answers
// every connection's first request with it, a byte at a time: alive, but too slow to wait for.
//
//   tk_test::SilentPeer silent;
//   tk_test::ScopedEnv env{"TK_USBMUXD_SOCKET", silent.socket_path()};
//   silent.wait_for_requests(1);   // a request now waits for its answer
//   tk_test::SilentPeer trickling(reply_bytes, 20ms);
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "temp_dir.hpp"

namespace tk_test {

class SilentPeer {
public:
    SilentPeer();
    SilentPeer(std::string trickled_reply, std::chrono::milliseconds pause);
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    std::string socket_path() const { return (dir_ / "usbmuxd").string(); }
    // Whether `n` connections have sent something by then; a last resort against a hang.
    bool wait_for_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60));

private:
    void serve();

    TempDir dir_;
    std::string reply_;
    std::chrono::milliseconds pause_{0};
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t requests_ = 0;
    std::thread thread_;
};

}  // namespace tk_test
