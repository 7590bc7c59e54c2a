#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "pairing_file.hpp"
#include "phonelink.hpp"
#include "replay_stream.hpp"
#include "usbmuxd.hpp"

// Bytes from the phone or the daemon: frames, daemon packets and pairing records
// must give a value or an error, never a crash or an outsized allocation.
using fuzz::Replay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            phonelink::Phonelink link(std::make_unique<Replay>(bytes), "fuzz");
            for (int i = 0; i < 4 && link.read_plist(); ++i) {
            }
            break;
        }
        case 1: {
            phonelink::usbmuxd::UsbmuxdConnection connection(std::make_unique<Replay>(bytes), 0);
            (void)connection.get_devices();
            break;
        }
        default: (void)phonelink::PairingFile::from_bytes(bytes); break;
    }
    return 0;
}
