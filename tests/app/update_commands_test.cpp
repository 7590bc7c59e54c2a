// Updates against a loopback HTTPS server with its own certificate authority: the offer, the
// download with progress, the signature and version checks, the switch of the install link.
#include <httplib.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <fstream>

#include "command_harness.hpp"
#include "commands/update_commands.hpp"
#include "common/hashing.hpp"
#include "https_server.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace threadkeep {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed when the statement ends, so the file is complete on disk for
// whatever reads or packs it next. An existing file is overwritten; the parent folder must exist
// already.
void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Returns the 64 raw bytes of the hash, not hex. The null key of length 0 makes it the plain,
// unkeyed hash.
std::string blake2b(std::string_view data) {
    std::string out(64, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), 64,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    return out;
}

// A minisign key pair and signatures in the tool's file format.
struct Signer {
    // Each Signer has this same id, so a signature by a second Signer names the expected key and
    // can only be told apart by checking the signature itself.
    std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];

    // The library must be initialised before a key pair is made. sodium_init answers 1 when an
    // earlier Signer has done so already, hence the check for 0 or more.
    Signer() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    // Encodes 2 + 8 + 32 = 42 bytes: the algorithm mark, the id and the public key. The key's
    // length is passed explicitly because it may hold zero bytes.
    std::string key_line() const {
        return tk_core::hashing::base64_encode("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
    }
    std::string sign(std::string_view msg) const {
        std::string s(64, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(s.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
        return s;
    }
    // Two signatures make up the file. The first covers the hash of the data, which "ED" marks,
    // where the key line has "Ed". The second covers the first signature's 64 raw bytes followed
    // by the trusted comment, so the version and file name in that comment cannot be changed
    // without the secret key.
    std::string signature_file(std::string_view data, std::string_view comment) const {
        const std::string sig = sign(blake2b(data));
        return "untrusted comment: signature from minisign secret key\n" + tk_core::hashing::base64_encode("ED" + id + sig) +
               "\ntrusted comment: " + std::string(comment) + "\n" +
               tk_core::hashing::base64_encode(sign(sig + std::string(comment))) + "\n";
    }
};

// The archive of a version folder holding `program` under `name`, executable.
std::string tar_gz(const fs::path& work, std::string_view program, std::string name = "threadkeep") {
    fs::create_directories(work / "content");
    write_file(work / "content" / name, program);
    // tar stores the permissions with the file, so the program is still executable once unpacked,
    // which place_version demands.
    fs::permissions(work / "content" / name, fs::perms::owner_all, fs::perm_options::add);
    auto tar = tk_core::platform::find_tool({"/usr/bin/tar", "/bin/tar"});
    EXPECT_TRUE(tar.has_value());
    // With -C the entry is stored under its bare name, so the program lies at the top of the
    // archive and not under the path of the work folder.
    std::vector<std::string> args = {"-czf", (work / "a.tar.gz").string(), "-C", (work / "content").string(), name};
    auto ran = tk_core::platform::run_tool(*tar, args);
    EXPECT_TRUE(ran && ran->ok());
    return tk_test::read_text(work / "a.tar.gz");
}

// How the archive is sent: with its size announced, in chunks without a size, or in chunks that
// stop about halfway.
enum class Body { with_length, chunked, cut_short };

// The routes read these members when a request comes in, so a test changes the offer, the archive
// or the signature between calls without a new server. The routes hold a pointer to this object,
// which therefore has to stay where it was built.
struct Server {
    tk_test::TempDir tmp;
    tk_test::HttpsServer https;
    std::string manifest, archive, signature;
    Body body = Body::with_length;

    Server() {
        httplib::SSLServer& http = https.routes();
        http.Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest, "application/json");
        });
        http.Get("/updates/tk.tar.gz.minisig", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(signature, "text/plain");
        });
        http.Get("/updates/tk.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            // set_content knows the whole body, so the reply announces its length and the client
            // can show a total.
            if (body == Body::with_length) return res.set_content(archive, "application/gzip");
            res.set_chunked_content_provider("application/gzip", [this](std::size_t offset, httplib::DataSink& sink) {
                const std::size_t chunk = 512;
                // Returning false breaks the transfer off without its closing chunk, so the client
                // sees an interruption and not a short but complete file. An archive of 20,200
                // bytes stops at offset 10,240, the first multiple of 512 at or past 10,100.
                if (body == Body::cut_short && offset >= archive.size() / 2) return false;
                if (offset >= archive.size()) {
                    sink.done();
                    return true;
                }
                // The last piece is whatever remains, so the provider does not read past the end
                // of the archive.
                sink.write(archive.data() + offset, std::min(chunk, archive.size() - offset));
                return true;
            });
        });
        https.start();
    }
    // The running version is set to 0.1.0 here, and the offers in the tests below are newer or
    // older than that. The server's own authority file goes along so that its certificate can be
    // verified.
    updates::Settings settings(const Signer& signer, const fs::path& root) const {
        return {"https://localhost:" + std::to_string(https.port()) + "/updates/latest.json", signer.key_line(), "0.1.0",
                root, https.ca_file(), root / "records"};
    }
};

// Adds an Updater to the shared harness and counts restarts instead of performing them. The
// context points at the member updater and the callback captures this, so a Harness must not be
// copied or moved.
struct Harness : testing::Harness {
    int restarts = 0;
    updates::Updater updater;

    explicit Harness(updates::Settings s) : updater(std::move(s), [this] { ++restarts; }) { ctx.updater = &updater; }

    // Hides the base class's call: this one returns the reply as text, so tests compare "null", a
    // JSON object with its keys in order, or a sentence after "error: ".
    std::string call(std::string_view name, json::Value args = json::Value::object()) {
        testing::Answer a;
        dispatcher.invoke(name, std::move(args), a.reply());
        return a.get();
    }
    // "Install and restart" on the banner that showed `version`.
    std::string install(std::string_view version = "0.2.0") {
        return call("update_install", {{"version", version}});
    }
};

TEST(UpdateCheck, OffersOnlyANewerVersion) {
    Server server;
    Signer signer;
    // The install root is empty, as a check only compares versions and needs no place to install
    // to.
    Harness h(server.settings(signer, {}));
    // An offer that is the same, older, or a pre-release of the running 0.1.0 answers null, while
    // one that cannot be read is an error and not "no update". 0.10.0 counts as newer because its
    // parts compare as numbers. Missing notes come back as null.
    struct Case {
        std::string manifest;
        std::string reply;
    } cases[] = {
        {R"({"version":"0.1.0","archive":"tk.tar.gz"})", "null"},
        {R"({"version":"0.0.9","notes":"old","archive":"tk.tar.gz"})", "null"},
        {R"({"version":"0.1.0-rc.1","archive":"tk.tar.gz"})", "null"},
        {R"({"version":"0.2.0","notes":"Faster.","archive":"tk.tar.gz"})",
         R"({"version":"0.2.0","current":"0.1.0","notes":"Faster."})"},
        {R"({"version":"0.10.0","archive":"tk.tar.gz"})", R"({"version":"0.10.0","current":"0.1.0","notes":null})"},
        {R"({"version":"0.2","archive":"tk.tar.gz"})", "error: The update manifest could not be read."},
        {R"({"version":"1.2.3-../x","archive":"tk.tar.gz"})", "error: The update manifest could not be read."},
        {R"({"version":"1.2.3+build","archive":"tk.tar.gz"})", "error: The update manifest could not be read."},
        {R"({"version":"1.2.3-rc..1","archive":"tk.tar.gz"})", "error: The update manifest could not be read."},
        {R"({"version":"1.2.3/","archive":"tk.tar.gz"})", "error: The update manifest could not be read."},
        {R"({"version":"0.2.0-rc-1.x","archive":"tk.tar.gz"})", R"({"version":"0.2.0-rc-1.x","current":"0.1.0","notes":null})"},
        {R"({"version":"0.2.0","archive":"../tk.tar.gz"})", "error: The update manifest names no valid archive."},
        {"<html>", "error: The update manifest could not be read."},
    };
    // One Harness serves all the cases, so each check has to fetch the manifest afresh.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        server.manifest = c.manifest;
        EXPECT_EQ(h.call("update_check"), c.reply);
    }
    // Only HTTPS, and only with a key: otherwise the build has no updates.
    updates::Settings plain = server.settings(signer, {});
    // Only the scheme differs from the settings that worked above, so the refusal can come from
    // nothing else.
    plain.endpoint = "http://localhost:" + std::to_string(server.https.port()) + "/updates/latest.json";
    Harness insecure(plain);
    EXPECT_EQ(insecure.call("update_check"), "error: Updates are not set up in this build.");
    testing::FakeDesktop desktop;
    testing::RecordingEvents events;
    AppState state;
    // This context gets no updater at all, and the command answers with the same sentence instead
    // of following a null pointer.
    Context none{state, events, desktop};
    WorkerPool pool;
    Dispatcher d(command_table(), none, pool);
    testing::Answer a;
    d.invoke("update_check", json::Value::object(), a.reply());
    EXPECT_EQ(a.get(), "error: Updates are not set up in this build.");
}

TEST(UpdateInstall, InstallsOnlyASignedNewerArchive) {
    Server server;
    Signer signer, stranger;
    // Content that does not compress, so that the archive comes in many pieces.
    std::string program(20000, '\0');
    randombytes_buf(program.data(), program.size());
    const std::string archive = tar_gz(server.tmp.path() / "build", program);
    const std::string good_comment = "timestamp:1 file:tk.tar.gz version:0.2.0";
    // Signed as it should be, but the program is missing (a folder in its place, or another name).
    const std::string no_program = tar_gz(server.tmp.path() / "other", program, "threadkeep-bin");
    // Apart from the first two, each case spoils one thing and leaves the rest valid, so the reply
    // shows which check stopped it.
    struct Case {
        std::string name;
        Body body = Body::with_length;
        std::string served;     // the archive as served
        const Signer* by;       // who signed
        std::string comment;
        std::string reply;      // starts with
    } cases[] = {
        {"announced length", Body::with_length, archive, &signer, good_comment, "null"},
        {"no length", Body::chunked, archive, &signer, good_comment, "null"},
        {"tampered archive", Body::with_length, archive + "x", &signer, good_comment,
         "error: The update's signature does not match. Nothing was installed."},
        {"another key", Body::with_length, archive, &stranger, good_comment,
         "error: The update's signature does not match. Nothing was installed."},
        {"signed for an older version", Body::with_length, archive, &signer, "timestamp:1 file:tk.tar.gz version:0.0.9",
         "error: The update's signed version does not match the offer. Nothing was installed."},
        {"signed for another file", Body::with_length, archive, &signer, "file:other.tar.gz version:0.2.0",
         "error: The update's signed version does not match the offer. Nothing was installed."},
        {"interrupted", Body::cut_short, archive, &signer, good_comment, "error: Could not reach the update server: "},
        {"no program inside", Body::with_length, no_program, &signer, good_comment,
         "error: The update could not be installed: the archive holds no program. Nothing was installed."},
    };
    server.manifest = R"({"version":"0.2.0","archive":"tk.tar.gz"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root and Harness for each case, so nothing installed or counted by an earlier one
        // can make a later one pass.
        tk_test::TempDir root;
        Harness h(server.settings(signer, root.path()));
        server.body = c.body;
        server.archive = c.served;
        // The signature is made over the untouched archive even when the served one has an "x"
        // added, which is what makes that case tampered. The archive without a program is signed
        // for its own bytes, so it passes the signature check and fails only on its content.
        server.signature = c.by->signature_file(c.served == no_program ? no_program : archive, c.comment);
        const std::string reply = h.install();
        // Compared by its start, because after "update server: " comes the reason for the broken
        // connection, which is not fixed here.
        EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
        const bool ok = c.reply == "null";
        EXPECT_EQ(h.restarts, ok ? 1 : 0);
        EXPECT_EQ(fs::is_symlink(root.path() / "current"), ok);
        std::vector<std::string> left;
        // Whatever the outcome, versions must exist, or the iterator throws. After a refusal it
        // must be empty, with no partial download or unpacked folder left in it.
        for (const auto& e : fs::directory_iterator(root.path() / "versions")) left.push_back(e.path().filename());
        EXPECT_EQ(left, ok ? std::vector<std::string>{"0.2.0"} : std::vector<std::string>{});
        // The download and the unpacked archive were recorded for start-up's sweep, and the records
        // went with them.
        EXPECT_TRUE(fs::exists(root.path() / "records") && fs::is_empty(root.path() / "records"));
        auto sent = h.events.all();
        if (!ok) continue;
        // The link holds a relative target, so it stays valid when the whole install folder is
        // moved.
        EXPECT_EQ(fs::read_symlink(root.path() / "current"), fs::path("versions/0.2.0"));
        EXPECT_EQ(tk_test::read_text(root.path() / "current" / "threadkeep"), program);
        ASSERT_FALSE(sent.empty());
        // The last event gives the bytes received and the total. For an archive of 20,200 bytes
        // that is [20200,20200], or [20200,null] when no length was announced.
        const std::string total = c.body == Body::with_length ? std::to_string(archive.size()) : "null";
        EXPECT_EQ(sent.back(), (std::pair<std::string, std::string>{"update-progress",
                                                                    "[" + std::to_string(archive.size()) + "," + total + "]"}));
        if (c.body == Body::chunked) {
            EXPECT_GT(sent.size(), 1u);
        }
    }
}

TEST(UpdateInstall, RefusesWhileBusyOrWhenTheOfferIsWithdrawn) {
    Server server;
    Signer signer;
    tk_test::TempDir root;
    Harness h(server.settings(signer, root.path()));
    server.manifest = R"({"version":"0.1.0","archive":"tk.tar.gz"})";
    EXPECT_EQ(h.install(), "error: No update is available any more.");
    // The offer is valid from here on, so the next refusal comes from the BusyMark alone, which
    // lasts until the closing brace.
    server.manifest = R"({"version":"0.2.0","archive":"tk.tar.gz"})";
    {
        BusyMark running;
        EXPECT_EQ(h.install(), "error: Wait for the pull or export in progress to finish.");
    }
    // Both refusals come before any download, so no progress was ever sent.
    EXPECT_TRUE(h.events.all().empty());
    EXPECT_EQ(h.restarts, 0);
}

// The site changed its offer after the banner showed one: only the version shown is installed.
TEST(UpdateInstall, InstallsOnlyTheVersionShown) {
    Server server;
    Signer signer;
    tk_test::TempDir root;
    Harness h(server.settings(signer, root.path()));
    // The offer may have moved either way since the banner, and each way has its own sentence. In
    // the last case the reply quotes 40 characters of what was sent, 5 of "0.1.0", the direction
    // mark counted as one, and 34 of the 100 x, then an ellipsis.
    struct Case {
        std::string offered, shown, reply;
    } cases[] = {
        {"0.3.0", "0.2.0", "error: A newer version appeared since this one was shown. Nothing was installed."},
        {"0.2.0", "0.3.0", "error: Threadkeep 0.3.0 is no longer offered. Nothing was installed."},
        // The version sent comes back by its start, its direction marks as escapes.
        {"0.2.0", "0.1.0\u202E" + std::string(100, 'x'),
         "error: Threadkeep 0.1.0\\u{202e}" + std::string(34, 'x') + "\u2026 is no longer offered. Nothing was installed."},
    };
    for (const auto& c : cases) {
        // Ten bytes end between characters: 5 for "0.1.0", 3 for the mark in UTF-8 and 2 x.
        SCOPED_TRACE(c.offered + " offered, " + c.shown.substr(0, 10) + " shown");
        server.manifest = R"({"version":")" + c.offered + R"(","archive":"tk.tar.gz"})";
        EXPECT_EQ(h.install(c.shown), c.reply);
    }
    EXPECT_EQ(h.call("update_install"),
              "error: invalid args `version` for command `update_install`: command update_install missing required key "
              "version");
    EXPECT_TRUE(h.events.all().empty());
    EXPECT_EQ(h.restarts, 0);
    EXPECT_FALSE(fs::exists(root.path() / "current"));
}

TEST(Updater, ComparesPlainSemanticVersions) {
    // The order is the sign of a against b, or nullopt when a is no valid version. Numeric parts
    // compare as numbers, so rc.10 is above rc.9, but "rc-2" is a single word and is above "rc-10"
    // because the character 2 sorts after 1.
    struct Case {
        std::string a, b;
        std::optional<int> order;
    } cases[] = {
        {"0.2.0", "0.1.0", 1},
        {"0.10.0", "0.9.0", 1},
        {"1.0.0", "1.0.0-rc.1", 1},
        {"1.0.0-rc.10", "1.0.0-rc.9", 1},
        {"1.0.0-rc.1", "1.0.0-rc.1", 0},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.11", "1.0.0-beta.2", 1},
        {"1.0.0-rc-2", "1.0.0-rc-10", 1},  // one identifier holding a hyphen compares as a word
        {"1.2.3-../x", "1.0.0", std::nullopt},
        {"1.2.3+abc", "1.0.0", std::nullopt},
        {"1.2.3-rc.01", "1.0.0", std::nullopt},
        {"01.2.3", "1.0.0", std::nullopt},
        {"1.2.3-", "1.0.0", std::nullopt},
        {"1.2", "1.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(updates::compare_versions(c.a, c.b), c.order);
        // Swapping the two must turn the sign round, and 0 stays 0. Pairs without an order are not
        // tried the other way.
        if (c.order) {
            EXPECT_EQ(updates::compare_versions(c.b, c.a), -*c.order);
        }
    }
}

TEST(Updater, PlacesOnlyAVersionFolderHoldingTheProgram) {
    tk_test::TempDir root;
    // Builds the same folder anew each time, since a successful place_version takes it away and a
    // refused one may leave the previous case's file in it.
    auto staged = [&](std::string_view name, bool executable) {
        const fs::path dir = root.path() / "staged";
        fs::remove_all(dir);
        fs::create_directories(dir);
        write_file(dir / name, "program");
        if (executable) fs::permissions(dir / name, fs::perms::owner_all, fs::perm_options::add);
        return dir;
    };
    fs::create_directories(root.path() / "versions");
    // Puts a working version in place first, so that each refusal below can be seen to leave the
    // current link on 0.1.0.
    ASSERT_TRUE(updates::place_version(root.path(), "0.1.0", staged("threadkeep", true)));
    // The first two have a valid version and a wrong file; the third has the right file and a
    // version whose slash would make it more than one folder name.
    struct Case {
        std::string name, version, file;
        bool executable;
    } refused[] = {
        {"not executable", "0.2.0", "threadkeep", false},
        {"another name", "0.2.0", "program", true},
        {"a version leaving its folder", "1.2.3-../x", "threadkeep", true},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(updates::place_version(root.path(), c.version, staged(c.file, c.executable)));
        EXPECT_EQ(fs::read_symlink(root.path() / "current"), fs::path("versions/0.1.0"));
        EXPECT_FALSE(fs::exists(root.path() / "versions/0.2.0"));
    }
    // The version in use again: swapped whole, the link never dangling.
    write_file(staged("threadkeep", true) / "threadkeep", "again");
    // The version is already installed and in use, so its folder has to be replaced. Reading
    // "again" through the link proves the new content arrived, and the staged folder must be gone
    // afterwards.
    ASSERT_TRUE(updates::place_version(root.path(), "0.1.0", root.path() / "staged"));
    EXPECT_EQ(tk_test::read_text(root.path() / "current/threadkeep"), "again");
    EXPECT_FALSE(fs::exists(root.path() / "staged"));
}

TEST(Updater, InstallRootOfAProgramInItsVersionFolder) {
    tk_test::TempDir tmp;
    fs::create_directories(tmp.path() / "versions/0.2.0");
    fs::create_directories(tmp.path() / "bin");
    write_file(tmp.path() / "versions/0.2.0/threadkeep", "p");
    write_file(tmp.path() / "bin/threadkeep", "p");
    // The relative target is resolved from the folder the link lies in, not from the working
    // directory.
    fs::create_directory_symlink("versions/0.2.0", tmp.path() / "current");
    // The program is named through the link, yet the root found is the folder above versions. It
    // is compared in canonical form because the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(updates::install_root_of(tmp.path() / "current/threadkeep"), fs::canonical(tmp.path()));
    // A program outside a versions folder has no install root, even though versions and current
    // lie right beside its folder.
    EXPECT_EQ(updates::install_root_of(tmp.path() / "bin/threadkeep"), std::nullopt);
}

}  // namespace
}  // namespace threadkeep
