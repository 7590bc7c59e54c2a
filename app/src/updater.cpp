/*
 * Finds, downloads, verifies and installs a newer version of the program. Updater::check reads the
 * manifest into an Offer; Updater::install takes that offer, fetches the signature and then the
 * archive, hashing it as it is written, and unpacks it only once the signature and its signed
 * comment agree with the offer. place_version then moves the unpacked folder into versions and
 * turns the "current" link to it. Version strings pass through parse_version before they become
 * folder names, and both text and archive downloads run through Download, which enforces the size
 * caps. Failures come back as sentences.
 */
#include "updater.hpp"

#include <curl/curl.h>
#include <sodium.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/hashing.hpp"
#include "common/json.hpp"
#include "foundation/staging_places.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace threadkeep::updates {

namespace fs = std::filesystem;
namespace json = tk_core::json;

namespace {

// Upper bounds in bytes, 65536 for the manifest and 1 GiB for the archive. They are held against
// the bytes that really arrive, not the length the server announces.
constexpr std::uint64_t manifest_cap = 64 * 1024;
constexpr std::uint64_t signature_cap = 4 * 1024;
constexpr std::uint64_t archive_cap = 1024ull * 1024 * 1024;
constexpr std::string_view not_set_up = "Updates are not set up in this build.";
constexpr std::string_view unreadable = "The update manifest could not be read.";

void global_init() {
    // libcurl and libsodium must be set up before use, and both Download::run and verify_signature
    // can be the first to need them, perhaps on different threads. call_once makes the later
    // callers wait until the first has finished.
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Fails only when no random source exists; verifying needs none.
        if (sodium_init() < 0) return;
    });
}

// A plain semantic version: three numbers, and maybe a pre-release of dot-separated identifiers
// made of letters, digits and hyphens. Nothing else, since a version becomes a folder's name.
struct Version {
    std::array<std::uint64_t, 3> core{};
    // These are views into the text given to parse_version, so a Version must not outlive that
    // text.
    std::vector<std::string_view> pre;  // empty for a release
};

// True for empty text as well, so callers rule out the empty case themselves.
bool all_digits(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Gives each number a single spelling: "0" passes but "01" does not, so one version cannot name
// two folders. Digits beyond 64 bits make from_chars report an error and give none rather than a
// wrapped value.
std::optional<std::uint64_t> number_of(std::string_view s) {
    if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Empty parts are kept, so "1.2." gives "1", "2" and "". Callers count the parts and then refuse
// the empty one, which would go unnoticed if it were dropped here.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s = s.substr(dot + 1);
    }
}

// Splits at the first hyphen only: "1.2.3-rc-1.4" has the core 1.2.3 and the identifiers "rc-1"
// and "4". Slashes and empty parts fail, so an accepted text is a single path component and cannot
// climb out of the versions folder.
std::optional<Version> parse_version(std::string_view text) {
    if (text.size() > 64) return std::nullopt;
    Version v;
    std::string_view core = text;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        v.pre = split_dots(text.substr(dash + 1));
        for (std::string_view id : v.pre) {
            const bool word = !id.empty() && std::ranges::all_of(id, [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            });
            // An identifier made of digits must also be a valid number, so "1.0.0-01" is refused
            // while "1.0.0-0a" passes as a word. compare_pre counts on this: digits that number_of
            // refused would be compared as a word there.
            if (!word || (all_digits(id) && !number_of(id))) return std::nullopt;
        }
    }
    const auto parts = split_dots(core);
    if (parts.size() != 3) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = number_of(parts[i]);
        if (!n) return std::nullopt;
        v.core[i] = *n;
    }
    return v;
}

// Pre-release identifiers in order: numbers numerically and below words, words by their bytes,
// and a longer list above its own beginning.
int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // The first difference decides. For "rc.2" and "rc.10" the words are equal and 2 is below 10,
    // giving -1, where comparing bytes would put "10" first. For "rc" and "rc.1" the shared part
    // is equal, so the lengths decide and "rc" is lower.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const auto na = all_digits(a[i]) ? number_of(a[i]) : std::nullopt;
        const auto nb = all_digits(b[i]) ? number_of(b[i]) : std::nullopt;
        if (na && nb) {
            if (*na != *nb) return *na < *nb ? -1 : 1;
        } else if (na || nb) {
            return na ? -1 : 1;
        } else if (const int c = a[i].compare(b[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// The name is put into a download address and matched against a word of the signed comment.
// Without slash, percent sign, question mark or space it can only name a file beside the manifest
// and stays one word; the ban on a leading dot rules out "..".
bool plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '+';
    });
}

// The raw 42-byte key: "Ed", the key id and the Ed25519 key.
std::optional<std::string> key_bytes(std::string_view configured) {
    // Accepts the bare key or a whole key file encoded once more. Either way the result has
    // exactly 2 + 8 + 32 = 42 bytes, and verify_signature slices it at fixed offsets relying on
    // that.
    auto raw = tk_core::hashing::base64_decode(configured);
    if (!raw) return std::nullopt;
    if (raw->size() == 42 && raw->starts_with("Ed")) return raw;
    // The base64 of the whole key file: its second line is the key.
    std::string_view file = *raw;
    auto nl = file.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = file.substr(nl + 1);
    line = line.substr(0, line.find_first_of("\r\n"));
    auto key = tk_core::hashing::base64_decode(line);
    if (!key || key->size() != 42 || !key->starts_with("Ed")) return std::nullopt;
    return key;
}

// Blank lines are kept and a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
// verify_signature finds its parts by position, so dropping blank lines would shift them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text = text.substr(nl + 1);
    }
    return out;
}

// The value of "name:value" among the trusted comment's words.
std::optional<std::string_view> comment_value(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        auto space = comment.find(' ');
        std::string_view word = comment.substr(0, space);
        // The size test comes first because it makes reading the character after the name valid.
        // That character must be a colon, so "filename:x" is no match for "file", while "file:"
        // matches with an empty value. The first match wins.
        if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == ':')
            return word.substr(name.size() + 1);
        if (space == std::string_view::npos) break;
        comment = comment.substr(space + 1);
    }
    return std::nullopt;
}

// One HTTPS download; every chunk goes to `sink`, which may refuse it (false ends the transfer).
struct Download {
    const Settings& settings;
    std::string url;
    std::uint64_t cap;
    std::function<bool(std::string_view, std::optional<std::uint64_t>)> sink;
    std::uint64_t received = 0;
    // A write callback that stops the transfer looks the same to curl whatever the cause, so these
    // two flags remember which one it was for run to report.
    bool too_large = false;
    bool refused = false;
    CURL* curl = nullptr;

    // Static because curl takes a plain function pointer; the object comes back through
    // CURLOPT_WRITEDATA. Returning anything other than n makes curl end the transfer.
    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto& self = *static_cast<Download*>(self_ptr);
        const std::size_t n = size * count;
        self.received += n;
        // Checked before the sink is called, so the sink never sees a chunk that crosses the cap.
        // With a cap of 4096 and 4000 bytes received, a chunk of 200 makes 4200 and is refused
        // whole.
        if (self.received > self.cap) {
            self.too_large = true;
            return 0;
        }
        // Stays -1 when the server announces no length, and the sink then gets no total.
        curl_off_t length = -1;
        curl_easy_getinfo(self.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::uint64_t> total;
        if (length >= 0) total = static_cast<std::uint64_t>(length);
        if (!self.sink(std::string_view(data, n), total)) {
            self.refused = true;
            return 0;
        }
        return n;
    }

    std::expected<void, std::string> run() {
        global_init();
        curl = curl_easy_init();
        if (curl == nullptr) return std::unexpected(std::string("Could not start the download."));
        std::array<char, CURL_ERROR_SIZE> error{};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        // Redirects are followed, so they need the same limit as the first address; otherwise one
        // could lead the download away from HTTPS.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        // Keeps curl from using signals for its timeouts, which do not mix well with a program of
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
        // Gives up when less than one byte a second arrives for 60 seconds. There is no limit on
        // the total time, so a large archive on a slow line may take as long as it keeps moving.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Download::on_data);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        curl = nullptr;
        // The flags are asked before the curl code, because a stopped transfer also sets that code
        // and would be reported as an unreachable server.
        if (too_large) return std::unexpected(std::string("The update server sent more than expected."));
        if (refused) return std::unexpected(std::string("The download could not be saved."));
        if (code != CURLE_OK) {
            std::string why = error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(code));
            return std::unexpected("Could not reach the update server: " + why);
        }
        // The body of an error answer has already gone to the sink by now, so a caller must throw
        // away what it collected when run fails: fetch_text drops its string and install deletes
        // the file.
        if (status != 200) return std::unexpected("The update server answered " + std::to_string(status) + ".");
        return {};
    }
};

std::expected<std::string, std::string> fetch_text(const Settings& settings, const std::string& url, std::uint64_t cap) {
    std::string body;
    Download d{settings, url, cap, [&](std::string_view chunk, std::optional<std::uint64_t>) {
                   body.append(chunk);
                   return true;
               }};
    if (auto r = d.run(); !r) return std::unexpected(r.error());
    return body;
}

// Swaps the last part of the endpoint for the name: "up/latest.json" with "a.tgz" gives
// "up/a.tgz". Both check and install call ready first, so the endpoint has a slash.
std::string beside_manifest(const Settings& settings, std::string_view name) {
    const auto slash = settings.endpoint.rfind('/');
    return settings.endpoint.substr(0, slash + 1) + std::string(name);
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

// Moves `from` to `to`; an existing `to` is swapped out in one step and removed, so that a link
// naming it never points at nothing.
std::expected<void, std::string> replace_folder(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // After the exchange `from` names the old folder, which is why that one is removed. A failed
    // removal is ignored, since the new folder is already in place.
    if (errno == EEXIST && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        std::error_code ignored;
        fs::remove_all(from, ignored);
        return {};
    }
    return std::unexpected(system_text({errno, std::generic_category()}));
}

}  // namespace

std::expected<Offer, std::string> read_manifest(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string(unreadable));
    const json::Value& v = *parsed;
    Offer offer;
    auto version = v.find("version");
    auto archive = v.find("archive");
    if (version == v.end() || !version->is_string() || archive == v.end() || !archive->is_string())
        return std::unexpected(std::string(unreadable));
    offer.version = version->get<std::string>();
    offer.archive = archive->get<std::string>();
    if (!parse_version(offer.version)) return std::unexpected(std::string(unreadable));
    if (!plain_file_name(offer.archive)) return std::unexpected(std::string("The update manifest names no valid archive."));
    if (auto notes = v.find("notes"); notes != v.end() && !notes->is_null()) {
        if (!notes->is_string()) return std::unexpected(std::string(unreadable));
        offer.notes = notes->get<std::string>();
    }
    return offer;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    // The arrays compare number by number from the left, so 1.10.0 is above 1.9.9 because 10 is
    // above 9.
    if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
    if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;  // a release is newer than its pre-releases
    return compare_pre(va->pre, vb->pre);
}

// Checks two signatures with the same key: one over the 64 raw bytes of the archive's hash, the
// other over that signature together with the trusted comment. The comment is returned only when
// both hold, so the caller may rely on the words in it.
std::expected<std::string, std::string> verify_signature(std::string_view hash, std::string_view signature_file,
                                                         std::string_view public_key) {
    global_init();
    const std::string bad = "The update's signature does not match. Nothing was installed.";
    auto key = key_bytes(public_key);
    if (!key) return std::unexpected(std::string("The update key of this build cannot be read."));
    auto lines = lines_of(signature_file);
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(bad);
    // This line holds two letters, an 8-byte key id and a 64-byte signature, 2 + 8 + 64 = 74
    // bytes; the fourth holds a bare 64-byte signature. The offsets below depend on these sizes.
    auto sig = tk_core::hashing::base64_decode(lines[1]);
    auto global = tk_core::hashing::base64_decode(lines[3]);
    // Only the prehashed form: the signature covers the BLAKE2b-512 of the archive.
    if (!sig || sig->size() != 74 || !sig->starts_with("ED") || !global || global->size() != 64 || hash.size() != 64)
        return std::unexpected(bad);
    // Compares the key ids only, which shows whether the file was meant for this key. The proof is
    // in the two checks that follow.
    if (sig->compare(2, 8, *key, 2, 8) != 0) return std::unexpected(bad);
    const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(hash.data()), hash.size(), pk) != 0)
        return std::unexpected(bad);
    const std::string_view comment = lines[2].substr(trusted_prefix.size());
    // Joining the signature and the comment binds them, so a comment taken from another release's
    // signature file fails here.
    std::string signed_part = sig->substr(10) + std::string(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                    pk) != 0)
        return std::unexpected(bad);
    return std::string(comment);
}

namespace {

// {root}/versions/{version} of an installed program, where it lies really.
std::optional<fs::path> version_folder_of(const fs::path& program) {
    // Resolving links first lets a program started through "current" count: current/threadkeep
    // becomes versions/1.2.3/threadkeep, whose parent is the version folder. A program lying
    // elsewhere gives none.
    std::error_code ec;
    fs::path real = fs::canonical(program, ec);
    if (ec) return std::nullopt;
    const fs::path version = real.parent_path();
    if (version.parent_path().filename() != "versions" || !parse_version(version.filename().string()))
        return std::nullopt;
    return version;
}

}  // namespace

std::optional<fs::path> install_root_of(const fs::path& program) {
    auto version = version_folder_of(program);
    if (!version) return std::nullopt;
    return version->parent_path().parent_path();
}

std::optional<std::string> installed_version(const fs::path& program) {
    auto version = version_folder_of(program);
    if (!version) return std::nullopt;
    return version->filename().string();
}

bool runnable_program(const fs::path& version_dir) {
    std::error_code ec;
    // Looks at the entry itself, so a link named threadkeep does not count as a program even when
    // it points to one.
    const auto status = fs::symlink_status(version_dir / "threadkeep", ec);
    return !ec && fs::is_regular_file(status) && (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

std::expected<void, std::string> place_version(const fs::path& root, std::string_view version, const fs::path& staged) {
    if (!parse_version(version)) return std::unexpected(std::string(unreadable));
    if (!runnable_program(staged)) return std::unexpected(std::string("the folder holds no program"));
    const std::string pid = std::to_string(tk_core::platform::current_pid());
    std::error_code ec;
    const fs::path target = root / "versions" / std::string(version);
    // The folder is put in place before the link is touched, so "current" never names a version
    // that is not there yet. On success `staged` no longer exists under its old name.
    if (auto moved = replace_folder(staged, target); !moved) return moved;
    const fs::path link = root / ("current.new-" + pid);
    fs::remove(link, ec);
    fs::create_symlink(fs::path("versions") / std::string(version), link, ec);
    // Renaming over "current" replaces the link in one step, so a start at that moment finds
    // either the old version or the new one. The link's target is relative, so it still holds when
    // the whole root is moved.
    if (!ec) fs::rename(link, root / "current", ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(link, ignored);
        return std::unexpected(system_text(ec));
    }
    return {};
}

Updater::Updater(Settings settings, std::function<void()> restart)
    : settings_(std::move(settings)), restart_(std::move(restart)) {}

std::expected<void, std::string> Updater::ready() const {
    if (!settings_.endpoint.starts_with("https://") || settings_.public_key.empty())
        return std::unexpected(std::string(not_set_up));
    return {};
}

std::expected<std::optional<Offer>, std::string> Updater::check() const {
    if (auto r = ready(); !r) return std::unexpected(r.error());
    auto text = fetch_text(settings_, settings_.endpoint, manifest_cap);
    if (!text) return std::unexpected(text.error());
    auto offer = read_manifest(*text);
    if (!offer) return std::unexpected(offer.error());
    auto newer = compare_versions(offer->version, settings_.current);
    // An empty answer means nothing to offer, as opposed to an error. It also covers a running
    // version that does not parse, which cannot be compared.
    if (!newer || *newer <= 0) return std::optional<Offer>();
    offer->current = settings_.current;
    return std::optional<Offer>(std::move(*offer));
}

std::expected<void, std::string> Updater::install(const Offer& offer, const OnChunk& on_chunk) const {
    if (auto r = ready(); !r) return std::unexpected(r.error());
    // Checked again here although check did so, because install takes whatever Offer it is handed.
    auto newer = compare_versions(offer.version, settings_.current);
    if (!newer || *newer <= 0)
        return std::unexpected(std::string("The update is not newer than this version. Nothing was installed."));
    if (!plain_file_name(offer.archive)) return std::unexpected(std::string("The update manifest names no valid archive."));
    const fs::path& root = settings_.install_root;
    if (root.empty())
        return std::unexpected(std::string("This copy of Threadkeep cannot update itself. Install the new version by hand."));
    std::error_code ec;
    const fs::path versions = root / "versions";
    fs::create_directories(versions, ec);
    if (ec) return std::unexpected("The update could not be installed: " + system_text(ec));

    // Fetched before the archive, so a missing signature ends the install before the large
    // download starts.
    auto signature = fetch_text(settings_, beside_manifest(settings_, offer.archive + ".minisig"), signature_cap);
    if (!signature) return std::unexpected(signature.error());

    const std::string pid = std::to_string(tk_core::platform::current_pid());
    const fs::path download = versions / (".download-" + pid);
    // Recorded before the file exists, so that there is no moment when a process could die and
    // leave a download that start-up's sweep has no record of.
    auto download_record = tk_core::staging::Record::make(settings_.staging_records, download);
    if (!download_record) return std::unexpected("The update could not be installed: " + download_record.error().message());
    fs::remove(download, ec);
    // The "x" makes opening fail when the name exists, so the data goes into a file made here and
    // not into one that appeared after the removal above.
    std::FILE* out = std::fopen(download.c_str(), "wxb");
    if (out == nullptr) return std::unexpected("The update could not be installed: " + system_text({errno, std::generic_category()}));
    crypto_generichash_state hashing;
    // Asks for 64 bytes, the BLAKE2b-512 that verify_signature expects. Hashing each chunk as it
    // is written spares reading the archive a second time.
    crypto_generichash_init(&hashing, nullptr, 0, 64);
    Download d{settings_, beside_manifest(settings_, offer.archive), archive_cap,
               [&](std::string_view chunk, std::optional<std::uint64_t> total) {
                   crypto_generichash_update(&hashing, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
                   if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return false;
                   if (on_chunk) on_chunk(chunk.size(), total);
                   return true;
               }};
    auto fetched = d.run();
    // Closing writes out what is still buffered, so a full disk may show only here. It comes
    // before the test of the download, so the file is closed on failure too.
    const bool closed = std::fclose(out) == 0;
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove(download, ignored);
        return std::unexpected(std::move(why));
    };
    if (!fetched) return fail(fetched.error());
    if (!closed) return fail("The update could not be installed: the download could not be written.");
    std::string hash(64, '\0');
    crypto_generichash_final(&hashing, reinterpret_cast<unsigned char*>(hash.data()), hash.size());

    auto comment = verify_signature(hash, *signature, settings_.public_key);
    if (!comment) return fail(comment.error());
    // Ties the archive to the offer: if the manifest says 2.0.0 but the signed comment says
    // version:1.4.0, an older archive with a valid signature is refused. A missing word gives
    // none, which equals no string and is refused as well.
    if (comment_value(*comment, "file") != offer.archive || comment_value(*comment, "version") != offer.version)
        return fail("The update's signed version does not match the offer. Nothing was installed.");

    // Unpacked beside its final place, then moved there whole.
    const fs::path staging = versions / (".partial-" + pid);
    auto staging_record = tk_core::staging::Record::make(settings_.staging_records, staging);
    if (!staging_record) return fail("The update could not be installed: " + staging_record.error().message());
    fs::remove_all(staging, ec);
    // create_directory gives false without an error when the folder already exists, so both are
    // tested and the archive is unpacked only into a new, empty folder.
    if (!fs::create_directory(staging, ec) || ec) return fail("The update could not be installed: " + system_text(ec));
    auto tar = tk_core::platform::find_tool({"/usr/bin/tar", "/bin/tar"});
    if (!tar) return fail("The update could not be installed: the tar tool is missing.");
    const std::vector<std::string> args = {"--extract", "--gzip", "--no-same-owner", "--file", download.string(),
                                           "--directory", staging.string()};
    auto ran = tk_core::platform::run_tool(*tar, args);
    // The archive is no longer needed whether or not tar succeeded, so from here on only the
    // staging folder has to be removed on failure.
    fs::remove(download, ec);
    if (!ran || !ran->ok()) {
        fs::remove_all(staging, ec);
        return std::unexpected(std::string("The update could not be installed: the archive could not be unpacked."));
    }
    if (!runnable_program(staging)) {
        fs::remove_all(staging, ec);
        return std::unexpected(std::string("The update could not be installed: the archive holds no program. Nothing was installed."));
    }
    if (auto placed = place_version(root, offer.version, staging); !placed) {
        fs::remove_all(staging, ec);
        return std::unexpected("The update could not be installed: " + placed.error());
    }
    return {};
}

// Separate from install, which replaces files but leaves the running program as it is. Without a
// restart function this does nothing.
void Updater::restart() const {
    if (restart_) restart_();
}

}  // namespace threadkeep::updates
