#include "plan/time_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kalvero {
namespace {

TEST(parse_time_argument, forms_and_their_instants) {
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
  ASSERT_TRUE(parse_time_argument("-0.5", time));
  EXPECT_EQ(first_stamp_from(time), 0);
  EXPECT_EQ(last_stamp_until(time), -1);
  ASSERT_TRUE(parse_time_argument("100", time));
  EXPECT_EQ(first_stamp_from(time), 100);
  EXPECT_EQ(last_stamp_until(time), 100);
  time_argument earlier;
  ASSERT_TRUE(parse_time_argument("100.45", earlier));
  ASSERT_TRUE(parse_time_argument("100.5", time));
  EXPECT_LT(earlier, time);
}

TEST(window_range, the_records_of_a_window_are_decided_once) {
  wod_header header;
  header.start_time = 1000;
  header.interval = 10;
  struct range_case {
    long long begin, end;
    std::uint64_t skip, limit;
  };
  const std::vector<range_case> cases = {
      {995, 1000, 0, 1},    {1001, 1019, 1, 1},  {1010, 1010, 1, 1},   {0, 999, 100, 0},
      {1991, 5000, 100, 0}, {1985, 5000, 99, 1}, {1000, 1990, 0, 100},
  };
  for (const range_case& c : cases) {
    time_window window;
    window.begin = c.begin;
    window.end = c.end;
    const record_range range = window_range(header, window, 100);
    EXPECT_EQ(range.skip, c.skip) << c.begin << ".." << c.end;
    EXPECT_EQ(range.limit, c.limit) << c.begin << ".." << c.end;
    EXPECT_FALSE(range.test_each_row) << c.begin << ".." << c.end;
  }
  // No window reads all, untested; stamps that wrap, and a stream of unknown
  // length, are tested row by row; an interval of 0 keeps all or none.
  const record_range all = window_range(header, {}, 100);
  EXPECT_EQ(all.limit, UINT64_MAX);
  EXPECT_FALSE(all.test_each_row);
  EXPECT_TRUE(window_range(header, {0, 10}, -1).test_each_row);
  header.start_time = 2147483600;
  EXPECT_TRUE(window_range(header, {0, 10}, 100).test_each_row);
  header.interval = 0;
  EXPECT_EQ(window_range(header, {0, 10}, 100).limit, 0u);
  EXPECT_EQ(window_range(header, {0, 2147483600}, 100).limit, 100u);
}

TEST(window_range, an_empty_window_is_said_with_where_the_records_are) {
  wod_header header;
  header.start_time = 2147483000;
  header.interval = 600;
  std::string said;
  const warning_sink collect = [&said](const warning& w) { said += w.text; };
  // Stamps past 2^31 - 1 print negative: the window holds the wrapped ones.
  const record_stamps three = stamps_of(header, 3);
  warn_of_empty_window("wd", header, {-2147483648LL, -2147482000LL}, three, false, collect);
  EXPECT_EQ(said, "");
  warn_of_empty_window("wd", header, {0, 10, "1970-01-01", ""}, three, false, collect);
  EXPECT_EQ(said,
            "No record of file wd is in the window from 1970-01-01 to 10: its records run from "
            "2147483000 to -2147483096.\n");
  said.clear();
  warn_of_empty_window("wd", header, {0, 10}, stamps_of(header, 0), true, collect);
  EXPECT_EQ(said,
            "No record of file wd is in the window from 0 to 10: the file holds no record.\n");
}

}  // namespace
}  // namespace kalvero
