#pragma once

#include <cstddef>
#include <cstdint>

namespace kalvero {

// Longest "%lf" text of a double: sign, 309 integer digits, point, six decimals.
inline constexpr std::size_t max_fixed6_length = 1 + 309 + 1 + 6;

// Writes value exactly as printf("%lf") does in the C locale and the default
// rounding mode (round half to even on the exact binary value); returns the end.
char* format_fixed6(char* out, double value);

// Writes the decimal digits of value; returns the end.
char* format_decimal(char* out, std::uint64_t value);
char* format_decimal(char* out, std::int64_t value);

}  // namespace kalvero
