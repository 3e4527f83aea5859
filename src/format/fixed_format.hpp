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

// Time stamps of consecutive rows share all but their last four digits for
// thousands of rows: those digits are kept as text and written again while
// they hold. Writes 8 bytes at out or more, whatever the length.
struct rising_decimal {
  std::uint32_t high = 0;  // value / 10000 of the kept text; 0: none kept
  std::uint32_t length = 0;
  char text[8] = {};
};
char* format_decimal(rising_decimal& kept, char* out, std::int32_t value);

}  // namespace kalvero
