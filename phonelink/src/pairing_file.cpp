/*
 * Turns the bytes of a pairing record into a PairingFile. The property list is first read into a
 * RawPairingFile, which checks that entries are present and of the right type; try_from then
 * reduces the three certificates to DER, whether they came as PEM, bare base64 or DER, and passes
 * the private keys on unconverted. The inner steps report their reason as a string, and from_bytes
 * replaces it with one fixed error per stage. Both record types wipe their private keys when
 * destroyed.
 */
#include "pairing_file.hpp"

#include <openssl/crypto.h>

#include <cstdint>
#include <utility>

#include "common/hashing.hpp"
#include "common/json.hpp"
#include "common/plist.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace phonelink {

namespace {

// Private keys must not linger in freed memory.
void wipe(std::string& secret) {
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away. Only the string's current size() bytes are cleared.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace

// Members are destroyed after this body has run, so the key buffers are still valid while they are
// overwritten. A private key field added later needs its own wipe here and in PairingFile.
RawPairingFile::~RawPairingFile() {
    wipe(host_private_key);
    wipe(root_private_key);
}

PairingFile::~PairingFile() {
    wipe(host_private_key);
    wipe(root_private_key);
}

namespace {

bool is_base64_char(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The text itself when it is UTF-8 made only of base64 characters and white space.
std::optional<std::string> bare_base64_body(std::string_view bytes) {
    // An empty input gives an empty body, not none. DER that starts with the bytes 30 82 gives
    // none: 30 is the character '0', but 82 cannot start a UTF-8 character.
    std::string body;
    for (std::size_t i = 0; i < bytes.size();) {
        // next() moves i past the character it decodes, so start keeps where that character began
        // for the copy below.
        std::size_t start = i;
        const auto decoded = tk_core::utf8::next(bytes, i);
        if (!decoded) return std::nullopt;
        const char32_t cp = *decoded;
        if (!is_base64_char(cp) && !tk_core::text::is_white_space(cp)) return std::nullopt;
        // Line breaks and spaces are dropped so that ensure_pem_headers can wrap the body afresh.
        // Other white space passes the check above and stays in the body; pem_decode removes tabs
        // itself.
        if (cp == '\n' || cp == '\r' || cp == ' ') continue;
        body.append(bytes.substr(start, i - start));
    }
    return body;
}

}  // namespace

// Text with both PEM marks comes back unchanged, whatever its label. Otherwise a bare base64 body
// is reused as it is, and everything else is taken as binary and encoded. Encoding a base64 text a
// second time would make pem_decode return that text instead of the DER.
std::string ensure_pem_headers(std::string_view bytes, std::string_view label) {
    if (tk_core::utf8::is_valid(bytes) && bytes.find("-----BEGIN") != std::string_view::npos &&
        bytes.find("-----END") != std::string_view::npos)
        return std::string(bytes);
    std::string body;
    if (auto text = bare_base64_body(bytes))
        body = std::move(*text);
    else
        body = tk_core::hashing::base64_encode(bytes);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    // Breaks the body into lines of 64 characters: a body of 100 gives lines of 64 and 36. The
    // break goes before each line but the first, as the end mark brings its own.
    for (std::size_t i = 0; i < body.size(); i += 64) {
        if (i > 0) out += '\n';
        out.append(body, i, 64);
    }
    out += "\n-----END " + std::string(label) + "-----";
    return out;
}

// Returns the decoded content of the first block with this label. Blocks with other labels are
// skipped, but they must be well formed: a broken one ahead of the wanted block fails the whole
// call.
std::expected<std::string, std::string> pem_decode(std::string_view text, std::string_view label) {
    static constexpr std::string_view begin_mark = "-----BEGIN ";
    static constexpr std::string_view dashes = "-----";
    std::size_t pos = 0;
    for (;;) {
        std::size_t begin = text.find(begin_mark, pos);
        if (begin == std::string_view::npos) return std::unexpected("no " + std::string(label) + " block");
        std::size_t label_start = begin + begin_mark.size();
        std::size_t label_end = text.find(dashes, label_start);
        if (label_end == std::string_view::npos) return std::unexpected("malformed begin line");
        std::string_view block_label = text.substr(label_start, label_end - label_start);
        // A line break inside the label means the dashes found belong to a later line, so this
        // begin line was never closed.
        if (block_label.find('\n') != std::string_view::npos) return std::unexpected("malformed begin line");
        // The end line must repeat the block's own label, so the end mark of a different kind of
        // block does not close this one.
        std::string end_line = "-----END " + std::string(block_label) + "-----";
        std::size_t body_start = label_end + dashes.size();
        std::size_t end = text.find(end_line, body_start);
        if (end == std::string_view::npos) return std::unexpected("block without end line");
        // Moves past the block before its label is compared; otherwise the continue below would
        // find the same block again and never finish.
        pos = end + end_line.size();
        if (block_label != label) continue;
        std::string compact;
        for (char c : text.substr(body_start, end - body_start))
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
        auto der = tk_core::hashing::base64_decode(compact);
        if (!der) return std::unexpected("block content is not base64");
        return *der;
    }
}

// Stops at the first certificate that fails, in the order device, host, root. The raw record is
// taken by value, so its destructor wipes the keys it still holds on an early return too.
std::expected<PairingFile, std::string> try_from(RawPairingFile raw) {
    PairingFile file;
    for (auto [from, to] : {std::pair{&raw.device_certificate, &file.device_certificate},
                            std::pair{&raw.host_certificate, &file.host_certificate},
                            std::pair{&raw.root_certificate, &file.root_certificate}}) {
        // The headers are added first so that one decoder serves every input form; DER is encoded
        // and decoded straight back to the same bytes.
        auto der = pem_decode(ensure_pem_headers(*from, "CERTIFICATE"), "CERTIFICATE");
        if (!der) return std::unexpected(der.error());
        *to = std::move(*der);
    }
    file.host_private_key = std::move(raw.host_private_key);
    file.root_private_key = std::move(raw.root_private_key);
    file.system_buid = std::move(raw.system_buid);
    file.host_id = std::move(raw.host_id);
    file.escrow_bag = std::move(raw.escrow_bag);
    file.wifi_mac_address = std::move(raw.wifi_mac_address);
    file.udid = std::move(raw.udid);
    return file;
}

namespace {

namespace plist = tk_core::plist;

// Reads the record's entries; the error says which entry is wrong (never its value).
class RawReader {
public:
    // Keeps a reference, so the dictionary must outlive the reader.
    explicit RawReader(const plist::Dict& dict) : dict_(dict) {}

    std::expected<std::string, std::string> data(std::string_view key) const {
        const plist::Value* v = dict_.find(key);
        if (!v) return std::unexpected(fmt_missing(key));
        if (!v->as_data()) return std::unexpected(std::string(key) + " is not data");
        return v->as_data()->bytes;
    }

    // A missing entry is a success holding an empty optional, while an entry of the wrong type is
    // an error. Callers must test the outer result before looking at the inner one.
    std::expected<std::optional<std::string>, std::string> optional_data(std::string_view key) const {
        if (!dict_.find(key)) return std::nullopt;
        auto v = data(key);
        if (!v) return std::unexpected(v.error());
        return std::optional<std::string>(std::move(*v));
    }

    // A string, data holding UTF-8 text, or a date in its XML text form.
    std::expected<std::string, std::string> text(std::string_view key) const {
        const plist::Value* v = dict_.find(key);
        if (!v) return std::unexpected(fmt_missing(key));
        if (const std::string* s = v->as_string()) return *s;
        // Data that is not valid UTF-8 falls through to the error at the end, as does a date that
        // cannot be converted to UTC.
        if (const plist::Data* d = v->as_data(); d && tk_core::utf8::is_valid(d->bytes)) return d->bytes;
        if (auto date = v->as_date())
            if (auto t = plist::to_utc(*date)) return t->format("%Y-%m-%dT%H:%M:%SZ");
        return std::unexpected(std::string(key) + " is not a string");
    }

    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
        if (!dict_.find(key)) return std::nullopt;
        auto v = text(key);
        if (!v) return std::unexpected(v.error());
        return std::optional<std::string>(std::move(*v));
    }

private:
    static std::string fmt_missing(std::string_view key) { return "missing " + std::string(key); }
    const plist::Dict& dict_;
};

std::expected<RawPairingFile, std::string> read_raw_pairing_file(std::string_view bytes) {
    // Repeated keys are refused, since otherwise it would be unclear which of two certificates or
    // keys the record means.
    auto value = plist::read(bytes, plist::ReadOptions{.refuse_duplicate_keys = true});
    if (!value) return std::unexpected(value.error().message());
    const plist::Dict* dict = value->as_dict();
    if (!dict) return std::unexpected("not a dictionary");
    RawReader r(*dict);
    RawPairingFile raw;
    // The keys and certificates must be data entries, while the identifiers below may take any
    // form text() accepts. All eight are required, and the first one that fails decides the error.
    for (auto [key, field] : {std::pair{"DeviceCertificate", &raw.device_certificate},
                              std::pair{"HostPrivateKey", &raw.host_private_key},
                              std::pair{"HostCertificate", &raw.host_certificate},
                              std::pair{"RootPrivateKey", &raw.root_private_key},
                              std::pair{"RootCertificate", &raw.root_certificate}}) {
        auto v = r.data(key);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    for (auto [key, field] : {std::pair{"SystemBUID", &raw.system_buid}, std::pair{"HostID", &raw.host_id},
                              std::pair{"WiFiMACAddress", &raw.wifi_mac_address}}) {
        auto v = r.text(key);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    // The escrow bag and the UDID may be absent, but one that is present with the wrong type still
    // fails the record.
    auto escrow = r.optional_data("EscrowBag");
    if (!escrow) return std::unexpected(escrow.error());
    raw.escrow_bag = std::move(*escrow);
    auto udid = r.optional_text("UDID");
    if (!udid) return std::unexpected(udid.error());
    raw.udid = std::move(*udid);
    return raw;
}

}  // namespace

// The detailed reason is dropped at both stages, so message() reads, for example, "unexpected
// response from device: failed to parse raw pairing file from bytes".
std::expected<PairingFile, PhonelinkError> PairingFile::from_bytes(std::string_view bytes) {
    auto raw = read_raw_pairing_file(bytes);
    if (!raw) return std::unexpected(PhonelinkError::unexpected_response("failed to parse raw pairing file from bytes"));
    auto file = try_from(std::move(*raw));
    if (!file)
        return std::unexpected(PhonelinkError::unexpected_response("failed to convert raw pairing file into pairing file"));
    // *file is an lvalue, so without the move the record, private keys included, would be copied
    // into the result.
    return std::move(*file);
}

}  // namespace phonelink
