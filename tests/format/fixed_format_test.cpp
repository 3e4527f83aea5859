/*
 * Compares the project's number formatting with the C library, character for character.
 * format_fixed6 must print what snprintf prints with six decimals, over chosen hard values, random
 * bit patterns and calibrated results. format_decimal is checked against literal digits in its
 * plain form, and that form then serves as the reference for the one that keeps state in a
 * rising_decimal.
 */
#include "format/fixed_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "calibration/channel_table.hpp"

namespace kalvero {
namespace {

std::string fast(double value) {
  char text[max_fixed6_length + 1];
  // The formatter returns the end of what it wrote, so the string is built from a range and no
  // ending zero is needed.
  return std::string(text, format_fixed6(text, value));
}

std::string reference(double value) {
  char text[400];
  std::snprintf(text, sizeof text, "%lf", value);
  return text;
}

TEST(format_fixed6, hard_values_print_as_the_c_library_does) {
  // A tie is a value exactly halfway between two sixth decimals, and the even digit wins:
  // 0.0078125 is 7812.5 millionths and gives 7812, 0.0234375 is 23437.5 and gives 23438. The
  // literal 9007199254740993.0 is 2^53 + 1, which no double holds, so it is already ...992 before
  // the call.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.000000"},
      {-0.0, "-0.000000"},
      {250.0, "250.000000"},
      {-0.003906, "-0.003906"},
      {0.0078125, "0.007812"},        // tie, rounds to even
      {0.0234375, "0.023438"},        // tie, rounds to even (up)
      {4096.0078125, "4096.007812"},  // the same ties where f * 10^6 fits 64 bits
      {4096.0234375, "4096.023438"},
      {0.5e-6, "0.000000"},  // 0.5e-6 is just below the tie in binary
      {-1e-300, "-0.000000"},
      {std::numeric_limits<double>::denorm_min(), "0.000000"},
      {0.9999995, "1.000000"},  // binary value just above the tie: carries
      {0.9999994999999999, "0.999999"},
      {1e15 + 0.5, "1000000000000000.500000"},
      {9007199254740993.0, "9007199254740992.000000"},
      {18446744073709551616.0, "18446744073709551616.000000"},  // 2^64
      {9223372036854775808.0,
       "9223372036854775808.000000"},  // 2^63, the first on the library's path
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fast(c.value), c.text) << c.text;
    EXPECT_EQ(fast(c.value), reference(c.value)) << c.text;
  }
  EXPECT_EQ(fast(std::numeric_limits<double>::max()),
            reference(std::numeric_limits<double>::max()));
  // How a NaN and its sign are spelled is left to the C library, so there is no literal text for
  // these two.
  EXPECT_EQ(fast(std::nan("")), reference(std::nan("")));
  EXPECT_EQ(fast(-std::nan("")), reference(-std::nan("")));
}

TEST(format_fixed6, random_bit_patterns_match_the_c_library) {
  std::mt19937_64 random(20261222);
  for (int i = 0; i < 300000; ++i) {
    const std::uint64_t bits = random();
    // Half the patterns over every double, half over magnitudes near the decimals that matter.
    double value = std::bit_cast<double>(bits);
    if (i % 2 == 1) {
      // Replaces the exponent and keeps the sign and the 52 fraction bits. The result lies between
      // 2^-40, about 9e-13, and just under 2^70, so it covers values that round to zero as well as
      // those beyond 2^63.
      const std::uint64_t exponent = 1023 - 40 + (bits >> 52) % 110;
      value = std::bit_cast<double>((bits & 0x800FFFFFFFFFFFFFull) | exponent << 52);
    }
    ASSERT_EQ(fast(value), reference(value)) << std::hexfloat << value;
  }
}

TEST(format_fixed6, random_calibrated_results_match_the_c_library) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> coefficient(-2.0, 2.0);
  std::uniform_int_distribution<int> scale(-24, 2);
  for (int i = 0; i < 2000; ++i) {
    std::array<double, 6> c{};
    for (int k = 0; k < 6; ++k) {
      // Each power's coefficient draws its own scale, from 10^-24 to 10^2 for the constant and
      // 1000 times less for each further power, so sums mix terms of very different size.
      c[k] = coefficient(random) * std::pow(10.0, scale(random) - 3 * k);
    }
    for (int j = 0; j < 100; ++j) {
      const auto raw = static_cast<std::uint16_t>(random());
      const double value = evaluate_calibration(c, raw);
      ASSERT_EQ(fast(value), reference(value)) << std::hexfloat << value;
    }
  }
}

TEST(format_decimal, integers) {
  char text[24];
  const struct {
    std::int64_t value;
    const char* text;
  } cases[] = {{0, "0"},
               {7, "7"},
               {10, "10"},
               {-2147483648LL, "-2147483648"},
               {2147483647, "2147483647"},
               {65535, "65535"}};
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(text, format_decimal(text, c.value)), c.text);
  }
}

// Runs of stamps as rows give them: across the changes of the kept digits,
// into more digits, below 10000 and negative (stamps that wrapped), with the
// steps of intervals from 0 to 65535.
TEST(format_decimal, rising_time_stamps_match_the_plain_digits) {
  // Only one run reaches the limit below: from 5 in steps of 65535, stamp 32768 is 2147450885 and
  // the next would pass INT32_MAX.
  const struct {
    std::int64_t first;
    std::int64_t step;
    int count;
  } runs[] = {{9990, 1, 30},      {99990, 3, 20},    {568000000, 1, 20050},
              {2147483600, 7, 7}, {-20, 1, 40},      {-2147483648LL, 65535, 40},
              {123456789, 0, 5},  {5, 65535, 40000}, {1000000000, 9999, 300}};
  for (const auto& run : runs) {
    // The kept digits belong to one rising sequence, so each run starts with a fresh one; runs
    // themselves may start lower than the last one ended.
    rising_decimal kept;
    char row[32];
    char plain[24];
    for (int i = 0; i < run.count; ++i) {
      const std::int64_t wide = run.first + run.step * i;
      if (wide > INT32_MAX) {
        break;
      }
      const auto stamp = static_cast<std::int32_t>(wide);
      // Wiping the row each time means that digits left by the previous stamp cannot pass for
      // digits written now.
      std::memset(row, '#', sizeof row);
      char* const end = format_decimal(kept, row, stamp);
      ASSERT_EQ(std::string(row, end), std::string(plain, format_decimal(plain, wide)))
          << "stamp " << stamp;
    }
  }
}

}  // namespace
}  // namespace kalvero
