/*
 * Drives a phone link over an in-process stream pair: the test keeps the far end and plays the
 * device by writing raw bytes or hand-built frames, then checks the value or error the link
 * reports. A frame is a four-byte big-endian length followed by a property list body. Short
 * exchanges run on one thread because the bytes wait in the stream until they are read. Large
 * transfers, TLS handshakes and timed replies need a second thread, since both ends must act at
 * the same time.
 */
#include "phonelink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pairing_certs.hpp"
#include "tls_server.hpp"

using phonelink::Phonelink;
using phonelink::PhonelinkError;
namespace plist = tk_core::plist;
using Kind = PhonelinkError::Kind;

namespace {

// Keeps both ends together so that a test can unpack them with `auto [link, peer]`; the far end
// then stays open until the test drops, moves or shuts it down.
struct Link {
    Phonelink link;
    phonelink::Stream peer;
};

Link make_link() {
    auto [host, phone] = tk_test::stream_pair();
    return {Phonelink(std::move(host), "threadkeep"), std::move(phone)};
}

// The braces build a string of exactly four characters, so zero bytes are kept. Each cast keeps
// the low eight bits: 300 becomes 00 00 01 2C.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The length counts the body alone, not its own four bytes: "hello" is sent as 00 00 00 05 and
// then the five letters.
std::string frame(const std::string& body) { return be32(static_cast<std::uint32_t>(body.size())) + body; }

std::string xml(const plist::Dict& d) { return plist::write_xml(plist::Value(d)).value(); }

plist::Dict dict(std::initializer_list<std::pair<const char*, plist::Value>> entries) {
    plist::Dict d;
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

TEST(PhonelinkFrames, DeviceErrorEntriesBecomeErrors) {
    struct Case {
        plist::Dict reply;
        Kind kind;
        std::string text;
    };
    // The table fixes which entry supplies the text. ErrorString replaces a numeric Error, so 7
    // shows up only when it stands alone, and ErrorDescription is added in parentheses. A boolean
    // is neither string nor integer and makes the reply itself unexpected. The cancel text is
    // recognised inside a longer string, and a DetailedError of the wrong type leaves
    // InternalError as it is.
    const Case cases[] = {
        {dict({{"Error", "InvalidHostID"}}), Kind::InvalidHostID, "device does not have pairing file"},
        {dict({{"Error", 7}, {"ErrorString", "PasswordProtected"}}), Kind::UnknownErrorType,
         "unknown error `PasswordProtected` returned from device"},
        {dict({{"Error", 7}}), Kind::UnknownErrorType, "unknown error `7` returned from device"},
        {dict({{"Error", "PasswordProtected"}, {"ErrorDescription", "locked with a code"}}), Kind::UnknownErrorType,
         "unknown error `PasswordProtected (locked with a code)` returned from device"},
        {dict({{"Error", true}}), Kind::UnexpectedResponse,
         "unexpected response from device: error value is not a string or integer"},
        {dict({{"Error", "x NSDebugDescription=Canceled by user. y"}}), Kind::CanceledByUser, "canceled by user"},
        {dict({{"Error", "InternalError"}, {"DetailedError", 5}}), Kind::InternalError, "internal error"},
    };
    for (const auto& c : cases) {
        auto [link, peer] = make_link();
        ASSERT_TRUE(phonelink::write_all(*peer, frame(xml(c.reply))));
        auto got = link.read_plist();
        // Checked with ASSERT because the lines below call error(), which may be used only when
        // there is no value.
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error().kind(), c.kind) << c.text;
        EXPECT_EQ(got.error().message(), c.text);
    }
}

TEST(PhonelinkFrames, ReadsXmlAndBinaryBodiesAndAnyValueShape) {
    auto [link, peer] = make_link();
    plist::Dict reply = dict({{"Value", "17.4"}});
    plist::Array array{plist::Value("DLMessageVersionExchange"), plist::Value(300)};
    // Four frames are queued before the first read. Each read must consume exactly one of them, or
    // the next would take its length from the middle of a body.
    ASSERT_TRUE(phonelink::write_all(*peer, frame(xml(reply))));
    ASSERT_TRUE(phonelink::write_all(*peer, frame(plist::write_binary(plist::Value(reply)).value())));
    ASSERT_TRUE(phonelink::write_all(*peer, frame(plist::write_binary(plist::Value(array)).value())));
    ASSERT_TRUE(phonelink::write_all(*peer, frame(plist::write_xml(plist::Value(array)).value())));
    EXPECT_EQ(link.read_plist().value(), reply);
    EXPECT_EQ(link.read_plist().value(), reply);
    EXPECT_EQ(link.read_plist_value().value(), plist::Value(array));
    // The same array that read_plist_value returned above is refused here, because read_plist
    // accepts only a dictionary at the top.
    auto not_dict = link.read_plist();
    ASSERT_FALSE(not_dict);
    EXPECT_EQ(not_dict.error().kind(), Kind::Plist);
}

TEST(PhonelinkFrames, BrokenFrames) {
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
    };
    // The two zero bytes need the explicit string length, as a plain literal would end at the
    // first zero. The body case announces 100 bytes and delivers five.
    const Case cases[] = {
        {"empty body", be32(0), Kind::Plist},
        {"not a property list", frame("hello"), Kind::Plist},
        {"eof in the length", std::string("\0\0", 2), Kind::Socket},
        {"eof in the body", be32(100) + "<?xml", Kind::Socket},
        // Refused from the length alone: nothing of that size is allocated or awaited.
        {"announced 4 GiB", be32(0xFFFFFFFFu), Kind::Plist},
    };
    for (const auto& c : cases) {
        auto [link, peer] = make_link();
        ASSERT_TRUE(phonelink::write_all(*peer, c.bytes));
        // Ends the stream after the bytes, so that a truncated frame meets end of file instead of
        // waiting for more.
        ASSERT_TRUE(peer->shutdown());
        auto got = link.read_plist_value();
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    }
}

TEST(PhonelinkFrames, SendsLengthThenXmlDocument) {
    auto [link, peer] = make_link();
    plist::Dict request = dict({{"Label", "threadkeep"}, {"Request", "GetValue"}});
    ASSERT_TRUE(link.send_plist(plist::Value(request)));
    std::string body = xml(request);
    // Reads just the expected frame. A stray extra byte would be taken for the start of the next
    // length, checked below.
    EXPECT_EQ(phonelink::read_exact(*peer, 4 + body.size()).value(), frame(body));

    ASSERT_TRUE(link.send_bplist(plist::Value(request)));
    auto length = phonelink::read_exact(*peer, 4).value();
    auto bin = plist::write_binary(plist::Value(request)).value();
    EXPECT_EQ(length, be32(static_cast<std::uint32_t>(bin.size())));
    // The length is compared in full but the body only by its eight-byte binary property list
    // signature.
    EXPECT_EQ(phonelink::read_exact(*peer, bin.size()).value().substr(0, 8), "bplist00");
}

TEST(PhonelinkRaw, SendsAndReadsExactBytes) {
    auto [link, peer] = make_link();
    // One byte more than 64 KiB, with a different last byte so that a lost or misplaced tail shows
    // in the comparison.
    std::string big(65537, 'x');
    big.back() = 'y';
    // Reads on another thread, since a send this large may block until the far end takes bytes
    // out.
    auto reader = std::async(std::launch::async, [&] { return phonelink::read_exact(*peer, big.size()); });
    ASSERT_TRUE(link.send_raw(big));
    EXPECT_EQ(reader.get().value(), big);
    ASSERT_TRUE(link.send_raw(""));

    ASSERT_TRUE(phonelink::write_all(*peer, "abcdef"));
    EXPECT_EQ(link.read_raw(4).value(), "abcd");
    ASSERT_TRUE(peer->shutdown());
    // Only "ef" is left when four bytes are asked for: a short read is an error and does not
    // return the part that came.
    EXPECT_EQ(link.read_raw(4).error().kind(), Kind::Socket);
}

TEST(PhonelinkSession, ConfigurationFailureKeepsThePlainSocket) {
    auto certs = tk_test::PairingCerts::generate();
    auto [link, peer] = make_link();
    auto record = tk_test::pairing_file_of(certs);
    // The key fails to parse before any handshake byte is sent. Nobody answers TLS on the far end
    // here, and the plain frame below shows that the socket was kept.
    record.host_private_key = "not PEM";
    auto failed = link.start_session(record, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::PemParseFailed);
    ASSERT_TRUE(phonelink::write_all(*peer, frame(xml(dict({{"Value", 1}})))));
    EXPECT_TRUE(link.read_plist());
}

TEST(PhonelinkSession, FailedHandshakeLeavesNoSocket) {
    auto certs = tk_test::PairingCerts::generate();
    auto stranger = tk_test::make_root("Device");
    auto [link, peer] = make_link();
    // The server takes ownership of the far end; the lambda is mutable so that it can move the
    // stream on into tls_accept.
    auto server = std::async(std::launch::async, [&, p = std::move(peer)]() mutable {
        return tk_test::tls_accept(std::move(p), {stranger, {}, 0});
    });
    auto failed = link.start_session(tk_test::pairing_file_of(certs), false);
    server.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::Socket);
    // Unlike a configuration error, a failed handshake has used up the stream, so later reads and
    // sends report a missing connection.
    EXPECT_FALSE(link.has_socket());
    EXPECT_EQ(link.read_plist().error().kind(), Kind::NoEstablishedConnection);
    EXPECT_EQ(link.send_raw("x").error().kind(), Kind::NoEstablishedConnection);
}

TEST(PhonelinkSession, FramesTravelThroughTls) {
    auto certs = tk_test::PairingCerts::generate();
    auto [link, peer] = make_link();
    auto server = std::async(std::launch::async, [&, p = std::move(peer)]() mutable {
        auto accepted = tk_test::tls_accept(std::move(p), {certs.device, certs.root.cert_der, 0});
        if (accepted.stream) (void)phonelink::write_all(*accepted.stream, frame(xml(dict({{"Value", "secure"}}))));
        // The returned stream lives in the future, which keeps the TLS connection open while the
        // link reads the frame.
        return accepted;
    });
    ASSERT_TRUE(link.start_session(tk_test::pairing_file_of(certs), false));
    EXPECT_EQ(*link.read_plist().value().find("Value")->as_string(), "secure");
    EXPECT_EQ(server.get().server_name, "Device");
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A request's patience is one deadline: a reply trickled a byte every 20 ms (seconds in all) is
// given up when it passes. A transfer's patience is renewed by each step that arrives: three
// frames, each after a pause under it, are all read although together they take longer.
TEST(PhonelinkPatience, WholeForARequestRenewedByEachStepOfATransfer) {
    const std::string reply = frame(xml(dict({{"Request", "GetValue"}, {"Value", "Anna's iPhone"}})));
    {
        auto [link, peer] = make_link();
        link.set_patience({300ms, nullptr});
        std::atomic<bool> stop{false};
        // Borrows the raw stream pointer, so the thread must be joined before the pair goes out of
        // scope.
        std::thread trickle([&, peer = peer.get()] {
            for (std::size_t i = 0; i < reply.size() && !stop; ++i) {
                std::this_thread::sleep_for(20ms);
                if (!phonelink::write_all(*peer, reply.substr(i, 1))) break;
            }
        });
        auto got = link.read_plist();
        // Lets the writer quit after its current step instead of sending the rest. The join comes
        // before the assertions because a failed ASSERT returns at once, and destroying a thread
        // that is still joinable ends the program.
        stop = true;
        trickle.join();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().io_code(), std::errc::timed_out);
    }
    {
        auto [link, peer] = make_link();
        // The pauses add up to 2100 ms, past the 1500 ms limit, while each is only 700 ms. A
        // single deadline for all three frames would expire before the third.
        link.set_step_patience({1500ms, nullptr});
        std::thread paced([&, peer = peer.get()] {
            for (int i = 0; i < 3; ++i) {
                std::this_thread::sleep_for(700ms);
                if (!phonelink::write_all(*peer, reply)) break;
            }
        });
        int read = 0;
        while (read < 3 && link.read_plist()) ++read;
        paced.join();
        EXPECT_EQ(read, 3);
    }
}

}  // namespace
