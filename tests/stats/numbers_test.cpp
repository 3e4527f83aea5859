// The numbers a user reads at a glance, end to end: values that are not
// finite give what numpy gives, an interval's start in ISO form is the same
// instant as its seconds, and a limit check classes the calibrated value
// with or without --raw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/run_cases.hpp"

namespace kalvero {
namespace {

using testing::wod_bytes;

// The three-coefficient lines give the constant first, so count 100 on channel 3A is 0.02 * 100 =
// 2 V. The six-coefficient line gives the highest power first: 1e300 multiplies the fifth power of
// the count, so 0 stays 0, 1 gives 1e300 and 65535 overflows a double to infinity.
const std::string calibration =
    "S\n"
    "3A BATT VOLTAGE   0.0 0.02 0.0 V\n"
    "FF HUGE           1e300 0 0 0 0 0 h\n"
    "0E NOTANUMBER     nan 0 0 u\n";

TEST(numbers, not_finite_values_wrapped_stamps_and_raw_counts_checked) {
  // Infinity comes in the second record, at 568000060, which the summary must name as max_time.
  // The mean is then infinite, and infinity minus infinity makes the deviation nan.
  const std::string finite_or_not =
      wod_bytes(568000000, 568000180, 60, {0xFF, 0x0E}, {{0, 1}, {65535, 2}, {1, 3}});
  // Stamps that pass 2^31 - 1 and print negative.
  const std::string wrapping =
      wod_bytes(2147483000, 2147483000, 600, {0x3A}, {{100}, {200}, {300}, {400}, {500}});
  // A row appears only when the class changes: the volts run 2, 4, 6, 8, 10, and 8 and 10 stay
  // RED_HIGH without new rows. A value equal to a bound is still inside it, so 4 V passes 3.5 but
  // not the red bound 4.
  const std::string events =
      "time,channel,name,value,units,class,bound\n"
      "2147483600,58,\"BATT VOLTAGE\",4.000000,\"V\",YELLOW_HIGH,3.5\n"
      "-2147483096,58,\"BATT VOLTAGE\",6.000000,\"V\",RED_HIGH,4\n"
      "# 3A BATT VOLTAGE: NORMAL 1, YELLOW_LOW 0, YELLOW_HIGH 1, RED_LOW 0, RED_HIGH 3; longest out "
      "of limits: 4 records\n";
  // Interval starts round down, also below zero: stamp -2147483096 falls in the hour from
  // -2147486400. That start is below the smallest signed 32-bit number, so it needs a wider type
  // in both forms.
  const std::vector<testing::cli_case> cases = {
      {"a column reaching +inf: numpy's inf mean and nan std; all nan: nan",
       {"--summary", "nf"},
       "channel,name,units,records,min,min_time,max,max_time,mean,std,min_count,max_count\n"
       "FF,\"HUGE\",\"h\",3,0.000000,568000000,inf,568000060,inf,nan,0,65535\n"
       "0E,\"NOTANUMBER\",\"u\",3,nan,568000000,nan,568000000,nan,nan,1,3\n",
       "",
       0,
       {{"nf", finite_or_not}}},
      {"the same in an interval",
       {"--every=3600", "--csv-header=none", "nf"},
       "567997200,0.000000,inf,inf,nan,nan,nan\n",
       "",
       0,
       {{"nf", finite_or_not}}},
      {"interval starts in seconds across the wrap",
       {"--every=3600", "--csv-header=none", "wrap"},
       "2147482800,2.000000,3.000000,4.000000\n-2147486400,6.000000,6.000000,6.000000\n"
       "-2147482800,8.000000,9.000000,10.000000\n",
       "",
       0,
       {{"wrap", wrapping}}},
      {"the same instants in ISO form",
       {"--every=3600", "--csv-header=none", "--iso-time", "wrap"},
       "2038-01-19T03:00:00Z,2.000000,3.000000,4.000000\n"
       "1901-12-13T20:00:00Z,6.000000,6.000000,6.000000\n"
       "1901-12-13T21:00:00Z,8.000000,9.000000,10.000000\n",
       "",
       0,
       {{"wrap", wrapping}}},
      {"limits in volts, values in volts",
       {"--limits=L", "-o", "/dev/null", "wrap"},
       "",
       events,
       3,
       {{"wrap", wrapping}, {"L", "3A - - 3.5 4\n"}}},
      {"--raw writes counts, and still classes the volts",
       {"--raw", "--limits=L", "-o", "/dev/null", "wrap"},
       "",
       events,
       3,
       {{"wrap", wrapping}, {"L", "3A - - 3.5 4\n"}}},
      {"--raw with the summary: the same events, the values as counts",
       {"--raw", "--limits=L", "--limits-report=-", "--pick=3a", "--summary", "-o", "s.csv", "wrap"},
       events,
       "",
       3,
       {{"wrap", wrapping}, {"L", "3A - - 3.5 4\n"}}},
  };
  testing::run_cli_cases({{"RUDCOEFX", calibration}}, {"-s", "S"}, cases);
}

}  // namespace
}  // namespace kalvero
