#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"
#include "foundation/source.hpp"

namespace json = tk_core::json;
namespace library = tk_core::library;
using tk_core::time::UtcTime;

// Stored records and times come from files: parsing and reading must never
// crash, and what is read must write back and read again the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto t = UtcTime::parse_rfc3339(text)) {
        auto again = UtcTime::parse_rfc3339(t->to_rfc3339());
        if (!again || *again != *t) std::abort();
        (void)t->format("%Y-%m-%d %H:%M:%S%.f %a %A %b %B %j %e %:z", -43'200);
    }

    for (auto mode : {json::Duplicates::keep, json::Duplicates::last_wins}) {
        auto v = json::parse(text, mode);
        if (!v) continue;
        (void)json::dump(*v, 2);
        if (auto d = library::read_device_info(*v)) {
            auto back = library::parse_device_info(json::dump(library::to_json(*d)));
            if (!back || *back != *d) std::abort();
        }
        if (auto s = library::read_source(*v)) {
            auto written = library::to_json(*s);
            if (!written) std::abort();  // read paths are always UTF-8
            auto back = library::read_source(*written);
            if (!back || *back != *s) std::abort();
        }
        (void)library::read_load_options(*v);
        (void)json::read_time(*v);
    }
    return 0;
}
