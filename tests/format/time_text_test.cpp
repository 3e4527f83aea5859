/*
 * Checks format_time_text against literal examples at the edges of the 32-bit range and against
 * gmtime_r with strftime for random stamps of either sign.
 */
#include "format/time_text.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

namespace kalvero {
namespace {

std::string reference(std::int32_t t) {
  const std::time_t seconds = t;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &parts);  // C locale names
  return text;
}

TEST(format_time_text, worked_examples) {
  EXPECT_EQ(format_time_text(568000000), "Fri Jan 01 01:46:40 1988");
  EXPECT_EQ(format_time_text(0), "Thu Jan 01 00:00:00 1970");
  EXPECT_EQ(format_time_text(-1), "Wed Dec 31 23:59:59 1969");
  // A leap day in a century year: 2000 has one because it divides by 400.
  EXPECT_EQ(format_time_text(951782400), "Tue Feb 29 00:00:00 2000");
  EXPECT_EQ(format_time_text(2147483647), "Tue Jan 19 03:14:07 2038");
  EXPECT_EQ(format_time_text(-2147483647 - 1), "Fri Dec 13 20:45:52 1901");
}

TEST(format_time_text, agrees_with_gmtime_over_the_whole_range) {
  // The fixed seed repeats the same 100000 stamps on every run, so a failure can be reproduced.
  std::mt19937 random(1988);
  for (int i = 0; i < 100000; ++i) {
    const auto t = static_cast<std::int32_t>(random());
    ASSERT_EQ(format_time_text(t), reference(t)) << t;
  }
}

}  // namespace
}  // namespace kalvero
