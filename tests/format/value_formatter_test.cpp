// Every value must read exactly as a plain conversion prints it: the
// polynomial by Horner's rule, formatted with snprintf("%lf"), whatever text
// the formatter caches or skips, filled as met or in advance.
#include "format/value_formatter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "calibration/calibration_loader.hpp"
#include "plan/column_plan.hpp"

namespace kalvero {
namespace {

std::string reference_value(const std::array<double, 6>& c, std::uint16_t raw) {
  const double x = raw;
  const double value = x * (c[1] + x * (c[2] + x * (c[3] + x * (c[4] + x * (c[5] + 0.0))))) + c[0];
  char text[400];
  std::snprintf(text, sizeof text, "%lf", value);
  return text;
}

TEST(value_formatter, every_count_of_hard_and_random_channels_matches_the_reference) {
  std::string calibration =
      "HARD\n"
      "01 TIES           0.0 0.0078125 0.0 t\n"  // x/128: exact ties at the 7th decimal
      "02 NEG ZERO       -1e-9 0 0 n\n"          // prints -0.000000 for every count
      "03 HUGE           1e10 0 0 0 0 0 h\n"     // too long for a cached slot
      "04 OVERFLOW       1e300 0 0 0 0 0 o\n"    // inf from 1 upwards
      "05 TINY           1e-300 1e-300 0 s\n"
      "06 NAN            inf -inf 0 0 0 0 q\n"  // inf - inf
      "07 RAW            0 1 0 r\n"             // the identity: raw counts
      "08 NEAR HALF      0 0 0 0 1.00000049999999997e-6 -0.5e-6 m\n";
  std::mt19937_64 random(99);
  std::uniform_real_distribution<double> mantissa(-9.99, 9.99);
  char line[200];
  // More calibrated channels than get cached text, in both line forms.
  for (int n = 0x10; n < 0x30; ++n) {
    if (n % 2 == 0) {
      std::snprintf(line, sizeof line,
                    "%02X RANDOM %02X      %.17g %.17g %.17g %.17g %.17g %.17g u\n", n, n,
                    mantissa(random) * 1e-22, mantissa(random) * 1e-17, mantissa(random) * 1e-13,
                    mantissa(random) * 1e-8, mantissa(random) * 1e-3, mantissa(random) * 100);
    } else {
      std::snprintf(line, sizeof line, "%02X RANDOM %02X      %.17g %.17g %.17g v\n", n, n,
                    mantissa(random) * 100, mantissa(random) * 1e-2, mantissa(random) * 1e-7);
    }
    calibration += line;
  }
  channel_table table;
  const std::vector<std::string> subsystems{"HARD"};
  open_section in_section;
  std::size_t pos = 0;
  while (pos < calibration.size()) {
    const std::size_t end = calibration.find('\n', pos) + 1;
    apply_calibration_line(calibration.substr(pos, end - pos).c_str(), subsystems, in_section,
                           table, [](const warning& w) { FAIL() << w.text; });
    pos = end;
  }
  column_plan plan;
  std::vector<int> channels;
  for (int n = 1; n <= 8; ++n) {
    channels.push_back(n);
  }
  for (int n = 0x10; n < 0x30; ++n) {
    channels.push_back(n);
  }
  for (const int n : channels) {
    ASSERT_TRUE(table.entries[n].defined) << n;
    plan.columns.push_back({static_cast<std::uint8_t>(n), "", "", table.entries[n].coefficients});
  }
  // Filled as met, every count once in order and then again in another order;
  // then read only, from tables filled in advance in three parts.
  value_formatter as_met = make_value_formatter(plan);
  attach_text_tables(as_met);
  value_formatter in_advance = make_value_formatter(plan);
  attach_text_tables(in_advance);
  for (std::size_t part = 0; part < 3; ++part) {
    fill_text_tables(in_advance, part, 3);
  }
  const value_formatter& read_only = in_advance;
  const value_formatter untabled = make_value_formatter(plan);
  int failures = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (int count = 0; count < 65536 && failures < 5; ++count) {
      const auto raw = static_cast<std::uint16_t>(pass == 0 ? count : count * 40503 + 7);
      for (std::size_t i = 0; i < plan.columns.size(); ++i) {
        const std::string expected = reference_value(plan.columns[i].coefficients, raw);
        char text[400];
        const std::size_t f = as_met.columns[i];
        const std::string got[] = {
            std::string(text, format_value_filling(as_met.formats[f], text, raw)),
            std::string(text, format_value(read_only.formats[f], text, raw)),
            std::string(text, format_value(untabled.formats[f], text, raw))};
        for (const std::string& value : got) {
          if (value != expected) {
            ADD_FAILURE() << "channel " << channels[i] << " count " << raw << ": " << value
                          << " instead of " << expected;
            ++failures;
          }
        }
        ASSERT_LE(got[0].size(), value_length_bound(as_met, i));
      }
    }
  }
}

// Channels of one polynomial share a format and a table, bit for bit: -0.0 is
// not 0.0, which prints differently.
TEST(value_formatter, one_format_per_polynomial) {
  column_plan plan;
  const std::array<double, 6> raw{0, 1, 0, 0, 0, 0};
  const std::array<double, 6> negated{0.0, -1, 0, 0, 0, 0};
  const std::array<double, 6> negated_minus_zero{-0.0, -1, 0, 0, 0, 0};
  const std::array<double, 6> volts{0, 0.02, 0, 0, 0, 0};
  for (const auto& c : {raw, volts, raw, negated, negated_minus_zero, volts}) {
    plan.columns.push_back({1, "", "", c});
  }
  value_formatter formatter = make_value_formatter(plan);
  EXPECT_EQ(formatter.formats.size(), 4u);
  EXPECT_EQ(formatter.columns, (std::vector<std::size_t>{0, 1, 0, 2, 3, 1}));
  char text[32];
  EXPECT_EQ(std::string(text, format_value(formatter.formats[2], text, 0)), "0.000000");
  EXPECT_EQ(std::string(text, format_value(formatter.formats[3], text, 0)), "-0.000000");
}

TEST(value_formatter, text_tables_pay_after_more_rows_when_filled_in_advance) {
  EXPECT_FALSE(text_tables_pay(0, false));
  EXPECT_FALSE(text_tables_pay(2047, false));
  EXPECT_TRUE(text_tables_pay(2048, false));
  EXPECT_FALSE(text_tables_pay(65535, true));
  EXPECT_TRUE(text_tables_pay(65536, true));
}

}  // namespace
}  // namespace kalvero
