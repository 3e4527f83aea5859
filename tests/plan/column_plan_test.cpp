/*
 * Holds make_column_plan to one column per channel entry of the header, in the header's order and
 * with repeats kept, taking name, units and coefficients from the channel table or defaults where
 * the table has no entry. Also holds parse_pick_list to sorting a comma-separated list into
 * channel ranges and names. Both report through what the caller passes in: a warning callback for
 * the plan, two vectors for the list.
 */
#include "plan/column_plan.hpp"

#include <gtest/gtest.h>

namespace kalvero {
namespace {

TEST(column_plan, columns_in_header_order_with_defaults_and_one_warning_each) {
  channel_table table;
  table.entries[0x3A] = {"BATT VOLTAGE", {0.0, 0.02, 0, 0, 0, 0}, "V", true, "RUDAKA"};
  wod_header header;
  const std::uint8_t channels[] = {0x0A, 0x3A, 0x0A, 0xFF, 0x3A};
  header.channel_count = 5;
  std::copy(std::begin(channels), std::end(channels), header.channels.begin());
  std::string warnings;
  const column_plan plan =
      make_column_plan(header, table, [&](const warning& w) { warnings += w.text; });
  // 0x0A and 0x3A each stand twice in the header, yet the text has one line for 0A, one for FF and
  // none for the calibrated 3A.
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

namespace kalvero {
namespace {

// Names in a --pick list are derived channels' only where names are taken;
// a name that reads as a channel number is the channel.
TEST(parse_pick_list, names_beside_channel_numbers_where_taken) {
  // FA,Fa gives two ranges though both spell channel 250, as repeats are kept. FACE is made of hex
  // digits too, but is too long for a channel and becomes a name.
  const struct {
    const char* text;
    bool with_names;
    bool valid;
    std::size_t ranges;
    std::vector<std::string> names;
  } rows[] = {
      {"10,1A,P_BUS", true, true, 2, {"P_BUS"}},
      {"10,1A,P_BUS", false, false, 0, {}},
      {"P_BUS,T2,3-5", true, true, 1, {"P_BUS", "T2"}},
      {"FA,Fa", true, true, 2, {}},
      {"FACE", true, true, 0, {"FACE"}},
      {"1X", true, false, 0, {}},
      {"P-Q", true, false, 0, {}},
      {"_P", true, false, 0, {}},
      {"P,", true, false, 0, {}},
  };
  for (const auto& row : rows) {
    std::vector<picked_range> picked;
    std::vector<std::string> names;
    // A null names pointer is what forbids names, so the same text 10,1A,P_BUS passes in the first
    // row and fails in the second.
    EXPECT_EQ(parse_pick_list(row.text, picked, row.with_names ? &names : nullptr), row.valid)
        << row.text;
    if (row.valid) {
      EXPECT_EQ(picked.size(), row.ranges) << row.text;
      EXPECT_EQ(names, row.names) << row.text;
    }
  }
}

}  // namespace
}  // namespace kalvero
