/*
 * Takes the shortest round-trip digits of a double from its scientific form and rewrites them
 * without an exponent. The text is split into sign, bare digits and exponent; the exponent then
 * decides where the point falls among the digits and how many zeros pad them.
 */
#include "common/decimal.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tk_core::decimal {

std::string plain(double r) {
    if (std::isnan(r)) return "NaN";
    if (std::isinf(r)) return r > 0 ? "inf" : "-inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX"
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars accepts a minus sign but not a plus.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // The decimal point stands after `point` digits of `digits`.
    const long point = 1L + exponent;
    const long count = static_cast<long>(digits.size());
    // 1.5e-7 gives digits "15" and point -6: six zeros after "0.", then 15.
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
        out += digits + std::string(static_cast<std::size_t>(point - count), '0');
    } else {
        // 12.5 arrives as 1.25e+01: digits "125", point 2, so "12" and "5".
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    (void)ec;
    return out;
}

}  // namespace tk_core::decimal
