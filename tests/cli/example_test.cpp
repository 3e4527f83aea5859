// The shipped example converts, with the default calibration file name, to the
// committed CSV byte for byte.
#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace kalvero {
namespace {

// Runs in the examples directory, so that wd260601 is found by its bare name, while the output
// goes to a temporary directory and the committed files stay untouched.
TEST(shipped_example, converts_to_the_committed_csv) {
  testing::temp_dir dir;
  const testing::program_result result = testing::run_kalvero(
      KALVERO_EXAMPLES,
      {"-s", "EPS", "-s", "THERMAL", "-s", "ADCS", "-o", dir.file("out.csv"), "wd260601"});
  EXPECT_EQ(result.err, "Channel 21 redefined.\nUncalibrated channel 7F\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(testing::read_file(dir.file("out.csv")),
            testing::read_file(std::string(KALVERO_EXAMPLES) + "/wd260601.csv"));
}

TEST(shipped_example, calibration_check_reports_the_deliberate_redefinition) {
  const testing::program_result result = testing::run_kalvero(
      KALVERO_EXAMPLES, {"--lint", "-s", "EPS", "-s", "THERMAL", "-s", "ADCS", "wd260601"});
  // Findings come before the summary, whose lines about sections begin with subsystem, so the cut
  // keeps the findings alone.
  EXPECT_EQ(result.out.substr(0, result.out.find("subsystem ")),
            "RUDCOEFX:14: warning: Channel 21 redefined. (defined before at line 10)\n"
            "wd260601: warning: Uncalibrated channel 7F\n");
  EXPECT_NE(result.out.find("subsystem ADCS: section at RUDCOEFX:16, 2 channels\n"),
            std::string::npos);
  EXPECT_EQ(result.err, "");
  // The same two warnings that leave a conversion at status 0 make the check end with 1.
  EXPECT_EQ(result.status, 1);
}

}  // namespace
}  // namespace kalvero
