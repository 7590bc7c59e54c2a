#pragma once
// Numbers as the system writes them into texts: the shortest digits that read
// back to the same value, in plain decimal notation.
#include <string>

namespace tk_core::decimal {

// Never an exponent: 1e300 is a one and 300 zeros, 1.5e-7 is 0.00000015, a
// whole number has no fractional part. "NaN", "inf" and "-inf" otherwise.
std::string plain(double r);

}  // namespace tk_core::decimal
