#pragma once
// An HTTPS server on 127.0.0.1 whose certificate comes from an authority of its own, for clients
// that are told to trust that authority (ca_file) and nothing is switched off in them.
//
//   tk_test::HttpsServer server;
//   server.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   server.start();   // "https://localhost:{port}/x" now answers
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "pairing_certs.hpp"
#include "temp_dir.hpp"

namespace tk_test {

class HttpsServer {
public:
    HttpsServer() {
        const auto ca = make_root("Test HTTPS authority");
        const auto leaf = make_leaf(ca, "localhost");
        std::ofstream(ca_file(), std::ios::binary) << ca.cert_pem;
        std::ofstream(tmp_.path() / "leaf.pem", std::ios::binary) << leaf.cert_pem;
        std::ofstream(tmp_.path() / "leaf.key", std::ios::binary) << leaf.key_pem;
        http_ = std::make_unique<httplib::SSLServer>((tmp_.path() / "leaf.pem").c_str(), (tmp_.path() / "leaf.key").c_str());
    }
    ~HttpsServer() {
        http_->stop();
        if (thread_.joinable()) thread_.join();
    }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Handlers are registered before start().
    httplib::SSLServer& routes() { return *http_; }
    // Listens on a free port of 127.0.0.1 and returns once it serves.
    void start() {
        port_ = http_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http_->listen_after_bind(); });
        while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    int port() const { return port_; }
    // The authority's certificate (PEM), for the client to trust.
    std::filesystem::path ca_file() const { return tmp_.path() / "ca.pem"; }
    // A scratch folder that lives as long as the server.
    const std::filesystem::path& dir() const { return tmp_.path(); }

private:
    TempDir tmp_;
    std::unique_ptr<httplib::SSLServer> http_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace tk_test
