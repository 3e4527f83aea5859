#include "format/fixed_format.hpp"

#include <bit>
#include <cstdio>
#include <cstring>

namespace kalvero {

namespace {

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* write_pair(char* out, unsigned value) {
  std::memcpy(out, digit_pairs + 2 * value, 2);
  return out + 2;
}

// Exact for every 32-bit x; spelled out because the compiler sometimes emits a
// hardware division here, which costs more than the rest of the formatting.
std::uint32_t divide_by_100(std::uint32_t x) {
  return static_cast<std::uint32_t>(std::uint64_t{x} * 0x51EB851Fu >> 37);
}
std::uint32_t divide_by_10000(std::uint32_t x) {
  return static_cast<std::uint32_t>(std::uint64_t{x} * 0xD1B71759u >> 45);
}

// ".dddddd" for 0 <= fraction < 1000000.
char* write_fraction(char* out, std::uint32_t fraction) {
  *out++ = '.';
  const std::uint32_t high = divide_by_10000(fraction);
  const std::uint32_t low = fraction - high * 10000;
  const std::uint32_t middle = divide_by_100(low);
  out = write_pair(out, high);
  out = write_pair(out, middle);
  return write_pair(out, low - middle * 100);
}

__extension__ typedef unsigned __int128 uint128;

// The digits of a 32-bit value, two at a time from the right.
char* format_small_decimal(char* out, std::uint32_t value) {
  const int length = value < 10           ? 1
                     : value < 100        ? 2
                     : value < 1000       ? 3
                     : value < 10000      ? 4
                     : value < 100000     ? 5
                     : value < 1000000    ? 6
                     : value < 10000000   ? 7
                     : value < 100000000  ? 8
                     : value < 1000000000 ? 9
                                          : 10;
  char* const end = out + length;
  char* p = end;
  while (value >= 100) {
    const std::uint32_t rest = divide_by_100(value);
    p = write_pair(p - 2, value - rest * 100) - 2;
    value = rest;
  }
  if (value >= 10) {
    write_pair(p - 2, value);
  } else {
    p[-1] = static_cast<char>('0' + value);
  }
  return end;
}

// round(product / 2^shift) with ties to even, for 1 <= shift < the type's width.
template <typename wide>
std::uint32_t rounded_shift(wide product, int shift) {
  wide quotient = product >> shift;
  const wide remainder = product - (quotient << shift);
  const wide half = static_cast<wide>(1) << (shift - 1);
  if (remainder > half || (remainder == half && (quotient & 1) != 0)) {
    ++quotient;
  }
  return static_cast<std::uint32_t>(quotient);
}

// round(f / 2^shift * 10^6) with ties to even, for f < 2^shift and f < 2^64.
std::uint32_t scaled_fraction(std::uint64_t f, int shift) {
  // Magnitudes of 256 and more (a shift of 44 or less) keep f * 10^6 below 2^64.
  if (shift <= 44) {
    return rounded_shift(f * 1000000u, shift);
  }
  // product < 2^84, so a shift of 85 or more leaves a remainder below half.
  if (shift > 85) {
    return 0;
  }
  return rounded_shift(static_cast<uint128>(f) * 1000000u, shift);
}

}  // namespace

char* format_decimal(char* out, std::uint64_t value) {
  // Digit count from the bit length, corrected by one comparison.
  static constexpr std::uint64_t powers_of_ten[] = {1,
                                                    10,
                                                    100,
                                                    1000,
                                                    10000,
                                                    100000,
                                                    1000000,
                                                    10000000,
                                                    100000000,
                                                    1000000000,
                                                    10000000000,
                                                    100000000000,
                                                    1000000000000,
                                                    10000000000000,
                                                    100000000000000,
                                                    1000000000000000,
                                                    10000000000000000,
                                                    100000000000000000,
                                                    1000000000000000000,
                                                    10000000000000000000u};
  const int guess = (64 - std::countl_zero(value | 1)) * 1233 >> 12;
  const int length = guess + ((value | 1) >= powers_of_ten[guess] ? 1 : 0);
  char* end = out + length;
  char* p = end;
  while (value >= 100) {
    p -= 2;
    std::memcpy(p, digit_pairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (value >= 10) {
    std::memcpy(p - 2, digit_pairs + 2 * value, 2);
  } else {
    p[-1] = static_cast<char>('0' + value);
  }
  return end;
}

char* format_decimal(char* out, std::int64_t value) {
  if (value < 0) {
    *out++ = '-';
    return format_decimal(out, static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value));
  }
  return format_decimal(out, static_cast<std::uint64_t>(value));
}

char* format_decimal(rising_decimal& kept, char* out, std::int32_t value) {
  if (value < 10000) {
    return format_decimal(out, std::int64_t{value});
  }
  const auto whole = static_cast<std::uint32_t>(value);
  const std::uint32_t high = divide_by_10000(whole);
  if (high != kept.high) {
    kept.high = high;  // at most 214748: six digits
    kept.length =
        static_cast<std::uint32_t>(format_decimal(kept.text, std::uint64_t{high}) - kept.text);
  }
  std::memcpy(out, kept.text, sizeof kept.text);
  out += kept.length;
  const std::uint32_t low = whole - high * 10000;
  const std::uint32_t middle = divide_by_100(low);
  out = write_pair(out, middle);
  return write_pair(out, low - middle * 100);
}

char* format_fixed6(char* out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const int biased_exponent = static_cast<int>(bits >> 52 & 0x7FF);
  const std::uint64_t stored_mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  // Infinities, NaNs and magnitudes of 2^63 and more (an exponent of 11 or more
  // above the 52-bit mantissa) take the C library's path: rare, and
  // std::to_chars would bring the maths library into every start-up.
  if (biased_exponent == 0x7FF || biased_exponent >= 1075 + 11) {
    char text[max_fixed6_length + 1];
    const int length = std::snprintf(text, sizeof text, "%.6f", value);
    std::memcpy(out, text, static_cast<std::size_t>(length));
    return out + length;
  }
  // value = mantissa * 2^exponent exactly.
  const std::uint64_t mantissa =
      biased_exponent == 0 ? stored_mantissa : stored_mantissa | std::uint64_t{1} << 52;
  const int exponent = (biased_exponent == 0 ? 1 : biased_exponent) - 1075;
  // Magnitudes from 2^-21 to below 2^32 (the values of channels computed
  // from others, mostly): the millionths at once, as
  // round(mantissa * 10^6 / 2^shift), ties to even, and the integer part in
  // 32 bits.
  if ((bits << 1) == 0) {
    *out = '-';
    out += bits >> 63;
    std::memcpy(out, "0.000000", 8);
    return out + 8;
  }
  if (biased_exponent >= 1023 - 21 && biased_exponent < 1023 + 32) {
    const int shift = -exponent;
    const uint128 product = static_cast<uint128>(mantissa) * 1000000u;
    std::uint64_t millionths = static_cast<std::uint64_t>(product >> shift);
    const uint128 remainder = product - (static_cast<uint128>(millionths) << shift);
    const uint128 half = static_cast<uint128>(1) << (shift - 1);
    millionths += (remainder > half || (remainder == half && (millionths & 1) != 0)) ? 1 : 0;
    const auto integer = static_cast<std::uint32_t>(millionths / 1000000u);
    const auto fraction =
        static_cast<std::uint32_t>(millionths - std::uint64_t{integer} * 1000000u);
    *out = '-';
    out += bits >> 63;
    out = format_small_decimal(out, integer);
    return write_fraction(out, fraction);
  }

  std::uint64_t integer = 0;
  std::uint32_t fraction = 0;
  if (exponent >= 0) {
    integer = mantissa << exponent;
  } else {
    const int shift = -exponent;
    if (shift < 64) {
      integer = mantissa >> shift;
      fraction = scaled_fraction(mantissa & ((std::uint64_t{1} << shift) - 1), shift);
    } else {
      fraction = scaled_fraction(mantissa, shift);
    }
    if (fraction == 1000000) {
      ++integer;
      fraction = 0;
    }
  }
  *out = '-';
  out += bits >> 63;
  out = format_decimal(out, integer);
  return write_fraction(out, fraction);
}

}  // namespace kalvero
