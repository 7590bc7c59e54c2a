#include "common/graphemes.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

namespace tk_core::graphemes {

namespace {

struct BreakClose {
    void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

// Opening a break iterator loads ICU's rules; one per thread is kept and reused.
UBreakIterator* character_breaks() {
    thread_local const std::unique_ptr<UBreakIterator, BreakClose> it = [] {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<UBreakIterator, BreakClose> b(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err));
        if (U_FAILURE(err)) throw std::runtime_error("ICU character break iterator unavailable");
        return b;
    }();
    return it.get();
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text breaks between every two bytes except inside CR LF.
template <typename F>
void each_ascii(std::string_view text, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        f(text.substr(i, n));
        i += n;
    }
}

// ICU indexes with 32 bits; a longer text is segmented in windows, each restarting at the last
// cluster start of the one before.
constexpr std::size_t window = std::size_t{1} << 30;

template <typename F>
void each_cluster(std::string_view text, F&& f) {
    if (is_ascii(text)) return each_ascii(text, f);
    UBreakIterator* breaks = character_breaks();
    std::size_t base = 0;
    while (base < text.size()) {
        std::string_view part = text.substr(base, window);
        bool last_window = base + part.size() == text.size();
        UErrorCode err = U_ZERO_ERROR;
        UText* ut = utext_openUTF8(nullptr, part.data(), static_cast<int64_t>(part.size()), &err);
        if (U_FAILURE(err)) throw std::runtime_error("ICU could not open the text");
        ubrk_setUText(breaks, ut, &err);
        if (U_FAILURE(err)) {
            utext_close(ut);
            throw std::runtime_error("ICU could not segment the text");
        }
        std::size_t start = 0;
        for (int32_t end = ubrk_next(breaks); end != UBRK_DONE; end = ubrk_next(breaks)) {
            auto e = static_cast<std::size_t>(end);
            if (!last_window && e == part.size()) break;  // the window's last cluster may continue
            f(part.substr(start, e - start));
            start = e;
        }
        utext_close(ut);
        if (last_window) break;
        // A single cluster longer than a window is cut at the window's end.
        base += start > 0 ? start : part.size();
        if (start == 0) f(part);
    }
}

}  // namespace

std::vector<std::string_view> clusters(std::string_view text) {
    std::vector<std::string_view> out;
    each_cluster(text, [&](std::string_view c) { out.push_back(c); });
    return out;
}

std::size_t count(std::string_view text) {
    std::size_t n = 0;
    each_cluster(text, [&](std::string_view) { ++n; });
    return n;
}

}  // namespace tk_core::graphemes
