#include "silent_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

namespace tk_test {

SilentPeer::SilentPeer() {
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
    std::vector<int> clients;
    std::set<int> asked;
    for (;;) {
        std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (int c : clients) fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) clients.push_back(c);
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const int c = fds[i].fd;
            char buf[4096];
            // What arrives is read and dropped; nothing is ever sent back.
            if (::read(c, buf, sizeof buf) <= 0) {
                ::close(c);
                std::erase(clients, c);
                asked.erase(c);
            } else if (asked.insert(c).second) {
                std::lock_guard lock(mutex_);
                ++requests_;
                changed_.notify_all();
            }
        }
    }
    for (int c : clients) ::close(c);
}

}  // namespace tk_test
