#include "silent_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

namespace tk_test {

SilentPeer::SilentPeer() : SilentPeer(std::string(), std::chrono::milliseconds(0)) {}

SilentPeer::SilentPeer(std::string trickled_reply, std::chrono::milliseconds pause)
    : reply_(std::move(trickled_reply)), pause_(pause) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path();
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
        throw std::runtime_error("the silent peer cannot listen");
    thread_ = std::thread([this] { serve(); });
}

SilentPeer::~SilentPeer() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
}

bool SilentPeer::wait_for_requests(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_ >= n; });
}

void SilentPeer::serve() {
    using clock = std::chrono::steady_clock;
    struct Trickle {
        std::size_t sent = 0;
        clock::time_point next;
    };
    std::vector<int> clients;
    std::set<int> asked;
    std::map<int, Trickle> trickles;
    for (;;) {
        int timeout = -1;
        const auto now = clock::now();
        for (const auto& [c, t] : trickles) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t.next - now).count();
            const int wait = static_cast<int>(std::max<decltype(ms)>(0, ms));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (int c : clients) fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) clients.push_back(c);
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const int c = fds[i].fd;
            char buf[4096];
            // What arrives is read and dropped.
            if (::read(c, buf, sizeof buf) <= 0) {
                ::close(c);
                std::erase(clients, c);
                asked.erase(c);
                trickles.erase(c);
            } else if (asked.insert(c).second) {
                if (!reply_.empty()) trickles[c] = Trickle{0, clock::now() + pause_};
                std::lock_guard lock(mutex_);
                ++requests_;
                changed_.notify_all();
            }
        }
        for (auto it = trickles.begin(); it != trickles.end();) {
            auto& [c, t] = *it;
            if (clock::now() < t.next) {
                ++it;
                continue;
            }
            const bool put = ::send(c, reply_.data() + t.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
            t.next = clock::now() + pause_;
            if (!put || ++t.sent == reply_.size()) {
                it = trickles.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int c : clients) ::close(c);
}

}  // namespace tk_test
