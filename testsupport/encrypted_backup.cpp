#include "encrypted_backup.hpp"

#include <stdexcept>

#include "common/crypto.hpp"

namespace tk_test {

namespace crypto = tk_core::crypto;

namespace {

std::string text_of(const auto& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string le32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

std::string uuid(std::uint8_t n) { return std::string(15, '\x11') + static_cast<char>(n); }

}  // namespace

std::string be32(std::uint32_t v) {
    std::string out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

std::string keybag_entry(std::string_view tag, std::string_view value) {
    if (tag.size() != 4) throw std::invalid_argument("keybag tags have four letters");
    return std::string(tag) + be32(static_cast<std::uint32_t>(value.size())) + std::string(value);
}

std::string test_key(std::uint8_t seed) {
    std::string key(32, '\0');
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(seed * 31 + i * 7 + 1);
    return key;
}

std::string password_key(const KeybagSpec& spec, std::string_view password) {
    std::string secret(password);
    if (spec.dpic != 0 && !spec.dpsl.empty()) {
        auto stage = crypto::pbkdf2_hmac_sha256(crypto::bytes_of(secret), crypto::bytes_of(spec.dpsl), spec.dpic, 32);
        if (!stage) throw std::runtime_error("pbkdf2-sha256 failed");
        secret = text_of(*stage);
    }
    auto key = crypto::pbkdf2_hmac_sha1(crypto::bytes_of(secret), crypto::bytes_of(spec.salt), spec.iter, 32);
    if (!key) throw std::runtime_error("pbkdf2-sha1 failed");
    return text_of(*key);
}

std::string wrap_key(std::string_view kek, std::string_view key) {
    auto wrapped = crypto::aes256_key_wrap(crypto::bytes_of(kek), crypto::bytes_of(key));
    if (!wrapped) throw std::invalid_argument("key cannot be wrapped");
    return text_of(*wrapped);
}

std::string write_keybag(const KeybagSpec& spec, std::string_view password) {
    const std::string kek = password_key(spec, password);
    std::string out = keybag_entry("VERS", be32(3)) + keybag_entry("TYPE", be32(1)) + keybag_entry("UUID", uuid(0)) +
                      keybag_entry("HMCK", std::string(40, '\x33')) + keybag_entry("WRAP", be32(0)) +
                      keybag_entry("SALT", spec.salt) + keybag_entry("ITER", be32(spec.iter)) +
                      keybag_entry("DPWT", be32(1)) + keybag_entry("DPIC", be32(spec.dpic)) +
                      keybag_entry("DPSL", spec.dpsl);
    std::uint8_t n = 1;
    for (const auto& c : spec.classes) {
        std::string wpky = (c.wrap & 2) != 0 ? wrap_key(kek, c.key) : std::string(40, '\x77');
        out += keybag_entry("UUID", uuid(n++)) + keybag_entry("CLAS", be32(c.protection_class)) +
               keybag_entry("WRAP", be32(c.wrap)) + keybag_entry("KTYP", be32(0)) + keybag_entry("WPKY", wpky);
    }
    return out;
}

std::string file_key_record(std::uint32_t protection_class, std::string_view class_key, std::string_view file_key) {
    return le32(protection_class) + wrap_key(class_key, file_key);
}

}  // namespace tk_test
