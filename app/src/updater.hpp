#pragma once
// The application's own updates. A manifest at the configured HTTPS address names the newest
// version, its release notes and its archive, which lies beside the manifest with a minisign
// signature ("{archive}.minisig"). An archive is installed only when its signature holds under
// the configured public key (Ed25519 over the archive's BLAKE2b-512, and the global signature
// over the trusted comment) and the trusted comment names the archive and the offered version,
// which must be newer than the running one: nothing downloaded is run or unpacked unchecked.
//
// Install layout: {root}/versions/{version}/ holds one version (the program "threadkeep" at its
// top); the link {root}/current names the version in use and is switched atomically. The restart
// itself is an action of the window: it quits the loop, runs the exit handler, then starts
// {root}/current/threadkeep.
//
//   updates::Updater up(settings, restart);
//   auto offer = up.check();                       // none when nothing newer is offered
//   if (offer && *offer) up.install(**offer, on_chunk), up.restart();
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace threadkeep::updates {

struct Settings {
    std::string endpoint;    // "https://{host}/updates/latest.json"; empty: this build has no updates
    std::string public_key;  // the minisign key line (56 base64 characters) or the base64 of the key file
    std::string current;     // the running version
    std::filesystem::path install_root;  // empty: this copy cannot replace itself
    std::filesystem::path ca_file;       // an extra certificate authority, for tests; empty: the system's
    // Where the download and the unpacked archive are recorded before they are made, so that
    // start-up removes them after a crash; empty: not recorded.
    std::filesystem::path staging_records;
};

struct Offer {
    std::string version;
    std::string current;
    std::optional<std::string> notes;
    std::string archive;  // a plain file name beside the manifest
};

// The manifest {"version", "notes"?, "archive"}, or why it cannot be read.
[[nodiscard]] std::expected<Offer, std::string> read_manifest(std::string_view text);

// Versions compared: negative, 0 or positive; none when either is not a plain semantic version
// (major.minor.patch, maybe "-" and a pre-release of dot-separated letters, digits and hyphens;
// numeric identifiers compare as numbers, so rc.10 is newer than rc.9).
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Checks a minisign signature of data whose BLAKE2b-512 is `hash` (64 bytes). Gives the trusted
// comment, or the sentence of what failed.
[[nodiscard]] std::expected<std::string, std::string> verify_signature(std::string_view hash,
                                                                       std::string_view signature_file,
                                                                       std::string_view public_key);

// Whether the folder holds the program: a regular, executable file "threadkeep" (the page and
// its files are inside it).
bool runnable_program(const std::filesystem::path& version_dir);

// Puts a staged version folder at {root}/versions/{version} (replacing one already there) and
// then switches the link {root}/current to it in one step. The version must be a plain semantic
// version and the folder must hold the program; otherwise, and on any failure, `current` stays.
// Gives the system's text of what failed.
[[nodiscard]] std::expected<void, std::string> place_version(const std::filesystem::path& root, std::string_view version,
                                                             const std::filesystem::path& staged);

// The install root of a program at {root}/versions/{version}/threadkeep; none for any other place.
std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& program);
// The version that an install names for the program: {version} of {root}/versions/{version}/
// threadkeep, the version its release was signed and installed as; none for any other place.
std::optional<std::string> installed_version(const std::filesystem::path& program);

// Called for every chunk received: its length and the announced total, when there is one.
using OnChunk = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

class Updater {
public:
    Updater(Settings settings, std::function<void()> restart);

    const Settings& settings() const { return settings_; }
    // "Updates are not set up in this build." when there is no endpoint or key.
    [[nodiscard]] std::expected<void, std::string> ready() const;
    // The offer when the manifest names a newer version; none otherwise.
    [[nodiscard]] std::expected<std::optional<Offer>, std::string> check() const;
    // Downloads the archive and its signature, checks both, unpacks the archive into its
    // version's folder and switches the link. On any failure nothing is switched.
    [[nodiscard]] std::expected<void, std::string> install(const Offer& offer, const OnChunk& on_chunk) const;
    void restart() const;

private:
    Settings settings_;
    std::function<void()> restart_;
};

}  // namespace threadkeep::updates
