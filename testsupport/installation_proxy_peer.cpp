/*
 * Plays the phone's side of an exchange of length-prefixed property lists. Installing registers a
 * handler with the simulated phone; for a connection it does a TLS handshake if asked to, then
 * reads, records and answers frames until reading or writing fails. The shared app record carries
 * settings in and received requests out, and its mutex guards the list of requests between the
 * handler and the test.
 */
#include "installation_proxy_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tls_server.hpp"

namespace tk_test {

namespace {

// A closed stream, a body that does not parse and a top value that is not a dictionary all give
// nullopt, which ends the serving loop.
std::optional<plist::Dict> read_frame(phonelink::ReadWrite& stream) {
    auto header = phonelink::read_exact(stream, 4);
    if (!header) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(header->data());
    // The length is big-endian: header bytes 00 00 01 02 give 258.
    std::size_t length =
        (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    auto body = phonelink::read_exact(stream, length);
    if (!body) return std::nullopt;
    auto value = plist::read(*body);
    if (!value || !value->as_dict()) return std::nullopt;
    return *value->as_dict();
}

bool write_frame(phonelink::ReadWrite& stream, const plist::Dict& dict) {
    auto body = plist::write_xml(plist::Value(dict));
    if (!body) return false;
    auto n = static_cast<std::uint32_t>(body->size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    return phonelink::write_all(stream, frame + *body).has_value();
}

plist::Dict lookup_reply(const InstalledApps& apps, const plist::Dict& request) {
    plist::Dict found;
    const plist::Value* options = request.find("ClientOptions");
    const plist::Value* ids = options && options->as_dict() ? options->as_dict()->find("BundleIDs") : nullptr;
    if (ids && ids->as_array()) {
        for (const plist::Value& id : *ids->as_array()) {
            const std::string* text = id.as_string();
            // An id that is not installed is left out of the result, and the status is still
            // Complete.
            if (!text || std::ranges::find(apps.bundle_ids, *text) == apps.bundle_ids.end()) continue;
            plist::Dict info;
            info.set("ApplicationType", "User");
            info.set("CFBundleIdentifier", *text);
            found.set(*text, std::move(info));
        }
    }
    plist::Dict reply;
    reply.set("LookupResult", plist::Value(std::move(found)));
    reply.set("Status", "Complete");
    return reply;
}

}  // namespace

std::vector<plist::Dict> InstalledApps::requests() const {
    // The copy is made under the lock, so the caller can walk it while requests still arrive.
    std::lock_guard lock(mutex);
    return received;
}

void install_installation_proxy(SimulatedPhone& phone, SimDevice& device, std::uint16_t port,
                                std::shared_ptr<InstalledApps> apps) {
    device.services[installation_proxy_service] = {port, apps->tls};
    // Copied because the handler can run after this function has returned; the shared pointer
    // keeps apps alive in the same way.
    TlsServerOptions options = device.tls;
    phone.set_service(port, [options, apps](phonelink::Stream stream) {
        if (apps->tls) {
            TlsServerResult accepted = tls_accept(std::move(stream), options);
            if (!accepted.stream) {
                ADD_FAILURE() << "installation proxy TLS: " << accepted.error;
                return;
            }
            stream = std::move(accepted.stream);
        }
        while (auto request = read_frame(*stream)) {
            {
                std::lock_guard lock(apps->mutex);
                apps->received.push_back(*request);
            }
            const plist::Value* command = request->find("Command");
            plist::Dict reply;
            // A preset reply wins over the command, but the request has already been recorded.
            if (apps->reply) {
                reply = *apps->reply;
            } else if (command && *command == plist::Value("Lookup")) {
                reply = lookup_reply(*apps, *request);
            } else {
                reply.set("Error", "UnknownCommand");
            }
            if (!write_frame(*stream, reply)) return;
        }
    });
}

}  // namespace tk_test
