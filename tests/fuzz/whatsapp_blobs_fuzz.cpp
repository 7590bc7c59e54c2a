// WhatsApp's receipt-info and media metadata blobs, read as the message reader reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "whatsapp/messages.hpp"
#include "whatsapp/reactions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tk_core::whatsapp::Directory directory;
    static const tk_core::contacts::Contacts contacts;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto message_date = tk_core::time::UtcTime::apple_epoch();
    for (const auto& r : tk_core::whatsapp::reactions(bytes, message_date, directory, contacts)) {
        // Texts come from inside the blob; a reaction never carries more than it held.
        if (r.emoji && r.emoji->size() > size) std::abort();
        if (r.kind != "Reaction" && r.emoji) std::abort();
    }
    if (auto id = tk_core::whatsapp::quoted_stanza(bytes); id && (id->size() < 8 || id->size() > 64)) std::abort();
    return 0;
}
