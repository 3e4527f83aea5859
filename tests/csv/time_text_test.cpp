/*
 * Checks how instants are turned into text and how time arguments are read. The text is compared
 * with gmtime_r and strftime. An argument parses into whole seconds and the digits of a fraction,
 * from which first_stamp_from and last_stamp_until derive the whole-second stamps that bound a
 * window.
 */
#include "csv/time_text.hpp"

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
  // Instants before 1970 need division that rounds down: -1 is second 86399 of the day before, not
  // a negative time on the first day.
  EXPECT_EQ(format_time_text(-1), "Wed Dec 31 23:59:59 1969");
  EXPECT_EQ(format_time_text(951782400), "Tue Feb 29 00:00:00 2000");
  EXPECT_EQ(format_time_text(2147483647), "Tue Jan 19 03:14:07 2038");
  EXPECT_EQ(format_time_text(-2147483647 - 1), "Fri Dec 13 20:45:52 1901");
}

TEST(format_time_text, agrees_with_gmtime_over_the_whole_range) {
  std::mt19937 random(1988);
  for (int i = 0; i < 100000; ++i) {
    const auto t = static_cast<std::int32_t>(random());
    ASSERT_EQ(format_time_text(t), reference(t)) << t;
  }
}

TEST(parse_time_argument, forms_and_their_instants) {
  // Seconds are rounded down even for negative input, so the fraction counts upwards from them,
  // with its trailing zeros dropped. A zone offset is subtracted: 03:00 at +02:00 and 00:30 at
  // -0030 are both 01:00 UTC. A form without a zone is read as UTC.
  const struct {
    const char* text;
    std::int64_t seconds;
    const char* fraction;
  } accepted[] = {
      {"1780275600", 1780275600, ""},
      {"+5", 5, ""},
      {"1780275600.5", 1780275600, "5"},
      {"1780275600.250", 1780275600, "25"},
      {"1780275600.000", 1780275600, ""},
      {"-12.25", -13, "75"},  // -13 + 0.75
      {"-0.5", -1, "5"},
      {"2026-06-01", 1780272000, ""},
      {"2026-06-01T01:00", 1780275600, ""},
      {"2026-06-01 01:00:30", 1780275630, ""},
      {"2026-06-01t01:00:30.5", 1780275630, "5"},
      {"2026-06-01T01:00:00.000Z", 1780275600, ""},
      {"2026-06-01T01:00:00z", 1780275600, ""},
      {"2026-06-01T03:00:00+02:00", 1780275600, ""},
      {"2026-06-01T00:30:00-0030", 1780275600, ""},
      {"2026-06-01T01:00+00:00", 1780275600, ""},
      {"2000-02-29T00:00:00", 951782400, ""},
  };
  for (const auto& c : accepted) {
    time_argument time;
    ASSERT_TRUE(parse_time_argument(c.text, time)) << c.text;
    EXPECT_EQ(time.seconds, c.seconds) << c.text;
    EXPECT_EQ(time.fraction, c.fraction) << c.text;
  }
  // A date may stand alone, but a time needs hours and minutes, and a zone needs a time. The last
  // entry, of 19 digits, is refused although it would fit 64 bits.
  for (const char* text : {"",
                           "-",
                           "1.",
                           ".5",
                           "1e9",
                           "12a",
                           "2026-06-01T",
                           "2026-06-01T01",
                           "2026-06-01T01:00:",
                           "2026-06-01T01:00:0",
                           "2026-06-01T01:00:00.",
                           "2026-06-01T24:00",
                           "2026-06-01T01:00Z+01:00",
                           "2026-06-01T01:00+1",
                           "2026-06-01T01:00+01:60",
                           "2026-06-01Z",
                           "2026-13-01",
                           "2026-02-29",
                           "2026-06-01x01:00",
                           "1234567890123456789"}) {
    time_argument time;
    EXPECT_FALSE(parse_time_argument(text, time)) << text;
  }
}

TEST(parse_time_argument, window_bounds_round_toward_the_inside) {
  time_argument time;
  ASSERT_TRUE(parse_time_argument("100.5", time));
  EXPECT_EQ(first_stamp_from(time), 101);
  EXPECT_EQ(last_stamp_until(time), 100);
  // This parses as -1 and fraction 5, so the first whole stamp at or after it is -1 + 1 = 0 and
  // the last one at or before it is -1.
  ASSERT_TRUE(parse_time_argument("-0.5", time));
  EXPECT_EQ(first_stamp_from(time), 0);
  EXPECT_EQ(last_stamp_until(time), -1);
  ASSERT_TRUE(parse_time_argument("100", time));
  EXPECT_EQ(first_stamp_from(time), 100);
  EXPECT_EQ(last_stamp_until(time), 100);
  time_argument earlier;
  ASSERT_TRUE(parse_time_argument("100.45", earlier));
  ASSERT_TRUE(parse_time_argument("100.5", time));
  // Fractions compare digit by digit from the point: 45 comes before 5, though as whole numbers
  // they would order the other way.
  EXPECT_LT(earlier, time);
}

}  // namespace
}  // namespace kalvero
