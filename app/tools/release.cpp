// The release tool: the signing key, the update archive with its signature and manifest, and the
// self-updating install of a built program.
//
//   tk_release keygen SECRET_KEY PUBLIC_KEY
//       A new key pair in minisign's file forms (the secret one unencrypted, mode 0600, never
//       overwritten). Prints the public key as the build setting TK_UPDATE_PUBKEY takes it.
//   tk_release pack --program FILE --key SECRET_KEY --out DIR [--version V] [--notes TEXT]
//       DIR/threadkeep-V-linux-x86_64.tar.gz (the version folder: the program, which carries the
//       page), its signature ".minisig" and latest.json. A password-protected secret key reads
//       its password from standard input.
//   tk_release install --program FILE --prefix ROOT [--version V]
//       ROOT/versions/V/threadkeep and the link ROOT/current switched to it. Exit status 3 and
//       nothing changed when ROOT/current already holds V or a newer version.
//
// The version defaults to the one this tool was built with, which is the program's own.
#include <sodium.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/hashing.hpp"
#include "common/json.hpp"
#include "platform/process.hpp"
#include "updater.hpp"
#include "version.hpp"

namespace {

namespace fs = std::filesystem;
using tk_core::hashing::base64_decode;
using tk_core::hashing::base64_encode;

struct Failure {
    std::string what;
};

[[noreturn]] void fail(std::string what) { throw Failure{std::move(what)}; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written to a new file only: a key or a release is never overwritten.
void write_new(const fs::path& path, std::string_view data, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot create " + path.string() + " (it may exist already)");
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    if (::close(fd) != 0 || !ok) fail("cannot write " + path.string());
}

std::uint64_t le64(std::string_view bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return v;
}

std::string as_text(const unsigned char* data, std::size_t size) { return {reinterpret_cast<const char*>(data), size}; }

const unsigned char* as_bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The secret key: its 8-byte key number and its 64-byte Ed25519 secret key.
struct SecretKey {
    std::string keynum;
    std::string sk;
    ~SecretKey() {
        sodium_memzero(sk.data(), sk.size());
    }
};

std::string checksum(std::string_view keynum, std::string_view sk) {
    const std::string data = "Ed" + std::string(keynum) + std::string(sk);
    unsigned char out[32];
    crypto_generichash(out, sizeof out, as_bytes(data), data.size(), nullptr, 0);
    return as_text(out, sizeof out);
}

// minisign's secret key file: "Ed", the key derivation ("\0\0" none, "Sc" scrypt), "B2", the
// salt and limits, then the key number, the secret key and their checksum (encrypted with scrypt).
SecretKey read_secret_key(const fs::path& path) {
    const std::string file = read_file(path);
    const auto nl = file.find('\n');
    std::string line = nl == std::string::npos ? std::string() : file.substr(nl + 1);
    line = line.substr(0, line.find_first_of("\r\n"));
    auto raw = base64_decode(line);
    if (!raw || raw->size() != 158 || raw->compare(0, 2, "Ed") != 0 || raw->compare(4, 2, "B2") != 0)
        fail(path.string() + " is not a minisign secret key");
    std::string secret = raw->substr(54, 104);
    const std::string kdf = raw->substr(2, 2);
    if (kdf == "Sc") {
        std::string password;
        std::getline(std::cin, password);
        std::string stream(104, '\0');
        const std::string salt = raw->substr(6, 32);
        if (crypto_pwhash_scryptsalsa208sha256(reinterpret_cast<unsigned char*>(stream.data()), stream.size(),
                                               password.data(), password.size(), as_bytes(salt),
                                               le64(raw->substr(38, 8)), le64(raw->substr(46, 8))) != 0)
            fail("the secret key's password cannot be applied");
        sodium_memzero(password.data(), password.size());
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>(secret[i] ^ stream[i]);
        sodium_memzero(stream.data(), stream.size());
    } else if (kdf != std::string("\0\0", 2)) {
        fail(path.string() + " uses a key protection this tool does not know");
    }
    sodium_memzero(raw->data(), raw->size());
    SecretKey key{secret.substr(0, 8), secret.substr(8, 64)};
    const bool sound = checksum(key.keynum, key.sk) == secret.substr(72, 32);
    sodium_memzero(secret.data(), secret.size());
    if (!sound) fail("the secret key or its password is wrong");
    return key;
}

std::string public_key_file(std::string_view keynum, std::string_view pk) {
    char id[17];
    std::snprintf(id, sizeof id, "%016" PRIX64, le64(keynum));
    return "untrusted comment: minisign public key " + std::string(id) + "\n" +
           base64_encode("Ed" + std::string(keynum) + std::string(pk)) + "\n";
}

int keygen(const fs::path& secret_path, const fs::path& public_path) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    unsigned char keynum[8];
    randombytes_buf(keynum, sizeof keynum);
    const std::string num = as_text(keynum, sizeof keynum);
    std::string secret = as_text(sk, sizeof sk);
    sodium_memzero(sk, sizeof sk);
    std::string raw = std::string("Ed") + std::string("\0\0", 2) + "B2" + std::string(32 + 16, '\0') + num + secret +
                      checksum(num, secret);
    std::string file = "untrusted comment: minisign encrypted secret key\n" + base64_encode(raw) + "\n";
    write_new(secret_path, file, 0600);
    sodium_memzero(raw.data(), raw.size());
    sodium_memzero(file.data(), file.size());
    sodium_memzero(secret.data(), secret.size());
    const std::string pub = public_key_file(num, as_text(pk, sizeof pk));
    write_new(public_path, pub, 0644);
    std::cout << base64_encode(pub) << "\n";
    return 0;
}

// The prehashed signature of minisign: Ed25519 over the file's BLAKE2b-512, then the global
// signature over that signature and the trusted comment, which names the file and the version.
std::string signature_file(const SecretKey& key, std::string_view data, std::string_view comment) {
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, as_bytes(data), data.size(), nullptr, 0);
    const auto* sk = as_bytes(key.sk);
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    const std::string signed_part = as_text(sig, sizeof sig) + std::string(comment);
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, as_bytes(signed_part), signed_part.size(), sk);
    return "untrusted comment: signature from tk_release secret key\n" +
           base64_encode("ED" + key.keynum + as_text(sig, sizeof sig)) + "\ntrusted comment: " + std::string(comment) +
           "\n" + base64_encode(as_text(global, sizeof global)) + "\n";
}

void run(const fs::path& tool, std::vector<std::string> args) {
    auto ran = tk_core::platform::run_tool(tool, args);
    if (!ran || !ran->ok()) fail(tool.filename().string() + " failed");
}

// A version folder of its own beside `parent`, holding the program, executable.
fs::path stage(const fs::path& parent, const fs::path& program) {
    const fs::path dir = parent / (".partial-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    fs::copy_file(program, dir / "threadkeep");
    fs::permissions(dir / "threadkeep", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    return dir;
}

int pack(const fs::path& program, const fs::path& key_path, const fs::path& out, const std::string& version,
         const std::optional<std::string>& notes) {
    const SecretKey key = read_secret_key(key_path);
    fs::create_directories(out);
    const std::string archive = "threadkeep-" + version + "-linux-x86_64.tar.gz";
    const fs::path dir = stage(out, program);
    auto tar = tk_core::platform::find_tool({"/usr/bin/tar", "/bin/tar"});
    if (!tar) fail("the tar tool is missing");
    const fs::path made = out / (archive + ".new");
    run(*tar, {"--create", "--gzip", "--owner=0", "--group=0", "--numeric-owner", "--file", made.string(), "--directory",
               dir.string(), "threadkeep"});
    fs::remove_all(dir);
    const std::string data = read_file(made);
    fs::remove(made);
    write_new(out / archive, data, 0644);
    const std::string comment =
        "timestamp:" + std::to_string(std::time(nullptr)) + " file:" + archive + " version:" + version;
    write_new(out / (archive + ".minisig"), signature_file(key, data, comment), 0644);
    tk_core::json::Value manifest = tk_core::json::Value::object();
    manifest["version"] = version;
    manifest["notes"] = notes ? tk_core::json::Value(*notes) : tk_core::json::Value(nullptr);
    manifest["archive"] = archive;
    write_new(out / "latest.json", manifest.dump() + "\n", 0644);
    std::cout << (out / archive).string() << "\n";
    return 0;
}

int install(const fs::path& program, const fs::path& root, const std::string& version) {
    std::error_code ec;
    const fs::path current = fs::read_symlink(root / "current", ec);
    if (!ec && current.parent_path() == "versions") {
        const auto order = threadkeep::updates::compare_versions(version, current.filename().string());
        if (order && *order <= 0) {
            std::cout << "install: " << root.string() << " already has version " << current.filename().string()
                      << "; nothing changed\n";
            return 3;
        }
    }
    fs::create_directories(root / "versions");
    const fs::path dir = stage(root / "versions", program);
    if (auto placed = threadkeep::updates::place_version(root, version, dir); !placed) {
        fs::remove_all(dir, ec);
        fail("cannot install: " + placed.error());
    }
    std::cout << "install: " << (root / "current" / "threadkeep").string() << " is version " << version << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage =
        "usage: tk_release keygen SECRET_KEY PUBLIC_KEY\n"
        "       tk_release pack --program FILE --key SECRET_KEY --out DIR [--version V] [--notes TEXT]\n"
        "       tk_release install --program FILE --prefix ROOT [--version V]\n";
    if (sodium_init() < 0 || argc < 2) {
        std::cerr << usage;
        return 2;
    }
    const std::string command = argv[1];
    std::vector<std::string> plain;
    std::map<std::string, std::string> options;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with("--") && i + 1 < argc) {
            options[a.substr(2)] = argv[++i];
        } else {
            plain.push_back(a);
        }
    }
    auto option = [&](const std::string& name) -> std::optional<std::string> {
        auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    };
    const std::string version = option("version").value_or(std::string(threadkeep::app_version));
    try {
        if (threadkeep::updates::compare_versions(version, version) != 0)
            fail("\"" + version + "\" is not a plain semantic version");
        if (command == "keygen" && plain.size() == 2) return keygen(plain[0], plain[1]);
        if (command == "pack" && option("program") && option("key") && option("out"))
            return pack(*option("program"), *option("key"), *option("out"), version, option("notes"));
        if (command == "install" && option("program") && option("prefix"))
            return install(*option("program"), *option("prefix"), version);
    } catch (const Failure& f) {
        std::cerr << "tk_release: " << f.what << "\n";
        return 1;
    } catch (const fs::filesystem_error& e) {
        std::cerr << "tk_release: " << e.what() << "\n";
        return 1;
    }
    std::cerr << usage;
    return 2;
}
