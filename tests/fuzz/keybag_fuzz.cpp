#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "encrypted/encrypted.hpp"

using namespace tk_core;

// The keybag, file-key records and file records come from the backup: any bytes must give a
// keybag or an error, never a crash or a read past the data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crypto::ByteView bytes(data, size);
    if (auto bag = encrypted::parse_keybag(bytes)) {
        if (bag->salt.empty() || bag->iter == 0 || bag->classes.empty()) std::abort();
        // Only cheap derivations: the round counts are what the bounds are for.
        if (bag->iter <= 4 && bag->dpic <= 4) (void)encrypted::unlock_keybag(*bag, "pw");
    }
    static const encrypted::Unlocked unlocked = [] {
        encrypted::Unlocked u;
        u.keys.emplace(3, crypto::SecretBytes(32, 0x42));
        return u;
    }();
    (void)unlocked.file_key(bytes);
    (void)encrypted::file_record(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
