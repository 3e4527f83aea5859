#include "calibration/channel_table.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace kalvero {
namespace {

TEST(channel_table, uncalibrated_channel_gets_default_and_one_warning) {
  channel_table table;
  std::string warnings;
  const warning_sink sink = [&](const warning& w) { warnings += w.text; };
  EXPECT_EQ(convert_sample(table, 250, 0x0A, sink), 250.0);
  EXPECT_EQ(convert_sample(table, 65535, 0x0A, sink), 65535.0);  // never -1
  EXPECT_EQ(channel_name(table, 0x0A, sink), "Unknown0A");
  EXPECT_EQ(channel_units(table, 0x0A, sink), "counts");
  EXPECT_EQ(channel_name(table, 0x3A, sink), "Unknown3A");
  EXPECT_EQ(warnings, "Uncalibrated channel 0A\nUncalibrated channel 3A\n");
}

// Every channel's default name and warning, against printf's %02X.
TEST(channel_table, uncalibrated_texts_name_the_channel_as_printf_does) {
  for (int channel = 0; channel < 256; ++channel) {
    char name[16];
    char text[32];
    std::snprintf(name, sizeof name, "Unknown%02X", channel);
    std::snprintf(text, sizeof text, "Uncalibrated channel %02X\n", channel);
    const auto number = static_cast<std::uint8_t>(channel);
    EXPECT_EQ(uncalibrated_default(number).name, name);
    EXPECT_EQ(uncalibrated_warning(number).text, text);
    EXPECT_EQ(uncalibrated_warning(number).kind, warning_kind::uncalibrated_channel);
  }
}

// Records are made as channels are written: one held stays where it is
// while the others are made, an unwritten one reads as undefined, and a copy
// of the table is a table of its own.
TEST(channel_table, records_made_as_written_stay_put) {
  channel_table table;
  const channel_table& view = table;
  EXPECT_FALSE(view.entries[0x3A].defined);
  EXPECT_EQ(view.entries[0x3A].name, "");
  channel_record& held = table.entries[0x3A];
  held = {"BATT VOLTAGE", {0.0, 0.02, 0, 0, 0, 0}, "V", true, "RUDAKA"};
  for (std::size_t channel = 0; channel < 256; ++channel) {
    table.entries[channel].units += "";
  }
  EXPECT_EQ(&table.entries[0x3A], &held);
  EXPECT_EQ(view.entries[0x3A].name, "BATT VOLTAGE");
  EXPECT_FALSE(view.entries[0xFF].defined);
  channel_table copy = table;
  copy.entries[0x3A].name = "COPY";
  EXPECT_EQ(view.entries[0x3A].name, "BATT VOLTAGE");
  EXPECT_EQ(copy.entries[0x3A].name, "COPY");
  EXPECT_TRUE(copy.entries[0x3A].defined);
}

TEST(channel_table, defined_channel_is_left_alone) {
  channel_table table;
  table.entries[7] = {"TEMP", {-40.0, 0.5, 0, 0, 0, 0}, "C", true, "RUDAKA"};
  std::string warnings;
  const warning_sink sink = [&](const warning& w) { warnings += w.text; };
  EXPECT_EQ(convert_sample(table, 100, 7, sink), 10.0);
  EXPECT_EQ(channel_name(table, 7, sink), "TEMP");
  EXPECT_EQ(warnings, "");
}

// Values worked out apart from the code, each step rounded to double:
// Horner's nesting from c5 down, no step fused into a multiply-add (the last
// case gives ...d6a with the final step fused), nothing summed by powers.
TEST(evaluate_calibration, follows_horner_nesting_with_every_step_rounded) {
  const std::array<double, 6> quintic{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  const std::array<double, 6> linear{0x1.063b9d3d2b4d8p+3, 0x1.454347eca0e80p-7, 0, 0, 0, 0};
  const struct {
    const std::array<double, 6>& c;
    std::uint16_t raw;
    double value;
  } cases[] = {
      {quintic, 0, 0.1},
      {quintic, 3, 0x1.90fffffffffffp+7},  // 200.49999999999997, not 200.5
      {quintic, 1000, 0x1.1113728610541p+49},
      {quintic, 65535, 0x1.332e333bfff84p+79},
      {linear, 52053, 0x1.067147d479d69p+9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate_calibration(c.c, c.raw), c.value) << c.raw;
  }
  EXPECT_EQ(evaluate_calibration({1, 1, 1, 1, 1, 1}, 2), 63.0);
}

// The polynomial over many counts at once leaves out the leading zero steps:
// every count's value must still be the bits of evaluate_calibration's, with
// negative zeros, zeros between terms, and coefficients that are not finite.
TEST(calibrate_counts, is_evaluate_calibration_bit_for_bit) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::array<double, 6> polynomials[] = {
      {0, 0, 0, 0, 0, 0},
      {-0.0, 0, 0, 0, 0, 0},
      {-0.0, -0.0, -0.0, 0, 0, -0.0},
      {-2000, 0.0625, 0, 0, 0, 0},
      {3.5, -0.0, 0, 0, 0, 0},
      {-50, 0.002, 1e-12, 0, 0, 0},
      {0.1, 0.2, 0.3, 0.4, 0.5, 0.6},
      {1, 0, 0, 1e-20, 0, 0},
      {0, 1, 0, 0, 0, -0.0},
      {0, inf, 0, 0, 0, 0},
      {nan, 1, 0, 0, 0, 0},
      {1e300, 0, 0, 0, 0, 1e300},
  };
  std::vector<std::uint16_t> counts(65536);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] = static_cast<std::uint16_t>(i);
  }
  std::vector<double> values(counts.size());
  for (const auto& c : polynomials) {
    calibrate_counts(c, counts.data(), counts.size(), values.data());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const double expected = evaluate_calibration(c, counts[i]);
      differ += std::memcmp(&expected, &values[i], sizeof expected) != 0;
    }
    EXPECT_EQ(differ, 0u) << c[0] << " " << c[1] << " " << c[5];
  }
}

}  // namespace
}  // namespace kalvero
