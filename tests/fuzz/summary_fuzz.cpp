/*
 * Feeds arbitrary bytes to the summary parser, once without a reference time and once with the
 * Apple epoch, and aborts when an accepted result breaks its rules: versions sorted by part, texts
 * in valid UTF-8, and never both a time and its stored form.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "decoders/summary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (auto reference : {std::optional<tk_core::time::UtcTime>{}, std::optional{tk_core::time::UtcTime::apple_epoch()}}) {
        auto s = tk_core::summary::parse(bytes, reference);
        if (!s) continue;
        // Only run, not checked: the result is dropped.
        s->fully_unsent();
        if (!std::ranges::is_sorted(s->versions, {}, &tk_core::summary::Version::part)) std::abort();
        for (const auto& v : s->versions) {
            if (v.time && v.time_as_stored) std::abort();
            if (v.text && !tk_core::utf8::is_valid(*v.text)) std::abort();
            if (v.time_as_stored && !tk_core::utf8::is_valid(*v.time_as_stored)) std::abort();
        }
    }
    return 0;
}
