/*
 * Builds a column plan from a header whose channels repeat and are partly missing from the channel
 * table, then compares each column with what the table or the defaults give. The plan must keep
 * one column per header entry, repeats included, while warnings come once per channel through the
 * callback.
 */
#include "plan/column_plan.hpp"

#include <gtest/gtest.h>

namespace kalvero {
namespace {

TEST(column_plan, columns_in_header_order_with_defaults_and_one_warning_each) {
  channel_table table;
  table.entries[0x3A] = {"BATT VOLTAGE", {0.0, 0.02, 0, 0, 0, 0}, "V", true, "RUDAKA"};
  wod_header header;
  // Five entries but three distinct channels: 0A and FF have no table entry, and 0A comes twice,
  // so two warnings are due, in the order the channels are first met. 3A repeats too, but is
  // calibrated and stays silent.
  const std::uint8_t channels[] = {0x0A, 0x3A, 0x0A, 0xFF, 0x3A};
  header.channel_count = 5;
  std::copy(std::begin(channels), std::end(channels), header.channels.begin());
  std::string warnings;
  const column_plan plan =
      make_column_plan(header, table, [&](const warning& w) { warnings += w.text; });
  EXPECT_EQ(warnings, "Uncalibrated channel 0A\nUncalibrated channel FF\n");
  ASSERT_EQ(plan.columns.size(), 5u);
  const std::array<double, 6> raw{0, 1, 0, 0, 0, 0};
  const struct {
    std::uint8_t channel;
    const char* name;
    const char* units;
    bool uncalibrated;
  } expected[] = {{0x0A, "Unknown0A", "counts", true},
                  {0x3A, "BATT VOLTAGE", "V", false},
                  {0x0A, "Unknown0A", "counts", true},
                  {0xFF, "UnknownFF", "counts", true},
                  {0x3A, "BATT VOLTAGE", "V", false}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(plan.columns[i].channel, expected[i].channel) << i;
    EXPECT_EQ(plan.columns[i].name, expected[i].name) << i;
    EXPECT_EQ(plan.columns[i].units, expected[i].units) << i;
    EXPECT_EQ(plan.columns[i].uncalibrated, expected[i].uncalibrated) << i;
    EXPECT_EQ(plan.columns[i].coefficients,
              expected[i].uncalibrated ? raw : table.entries[0x3A].coefficients)
        << i;
  }
  // Nothing of the first plan is kept: a second plan warns again, as a second
  // run would.
  std::string again;
  make_column_plan(header, table, [&](const warning& w) { again += w.text; });
  EXPECT_EQ(again, warnings);
}

}  // namespace
}  // namespace kalvero
