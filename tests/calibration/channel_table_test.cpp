#include "calibration/channel_table.hpp"

#include <gtest/gtest.h>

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

TEST(channel_table, defined_channel_is_left_alone) {
  channel_table table;
  table.entries[7] = {"TEMP", {-40.0, 0.5, 0, 0, 0, 0}, "C", true};
  std::string warnings;
  const warning_sink sink = [&](const warning& w) { warnings += w.text; };
  EXPECT_EQ(convert_sample(table, 100, 7, sink), 10.0);
  EXPECT_EQ(channel_name(table, 7, sink), "TEMP");
  EXPECT_EQ(warnings, "");
}

TEST(evaluate_calibration, follows_horner_nesting_with_every_step_rounded) {
  const std::array<double, 6> c{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  for (unsigned raw : {0u, 1u, 3u, 1000u, 65535u}) {
    const double x = raw;
    volatile double acc = 0.0;  // volatile: keep each step a separate rounding
    for (int k = 5; k >= 1; --k) {
      volatile double sum = c[k] + acc;
      acc = x * sum;
    }
    EXPECT_EQ(evaluate_calibration(c, static_cast<std::uint16_t>(raw)), acc + c[0]) << raw;
  }
  EXPECT_EQ(evaluate_calibration({1, 1, 1, 1, 1, 1}, 2), 63.0);
}

}  // namespace
}  // namespace kalvero
