/*
 * Pins down how a time given as text becomes a window bound, and which records a window then
 * selects. Text is parsed to whole seconds plus a decimal fraction, bounds are rounded to whole
 * stamps inside the window, and window_range turns window and header into pieces of consecutive
 * records. The range and clipping tests mostly compare with a slow count that looks at one record
 * at a time. Stamps are 32-bit and print signed, so later records can carry negative times, while
 * the bounds are 64-bit.
 */
#include "plan/time_window.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace kalvero {
namespace {

TEST(parse_time_argument, forms_and_their_instants) {
  // The fraction is the digits after the point with trailing zeros dropped, so .250 is kept as 25
  // and .000 as nothing. It counts upward from seconds even below zero: -0.5 is -1 plus 0.5. An
  // offset is taken off to reach UTC, so 03:00:00+02:00 and 00:30:00-0030 are both 01:00, or
  // 1780275600.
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
  // A number needs digits on both sides of its point, a time of day at least hours and minutes,
  // and a zone a time of day before it, which 2026-06-01Z lacks. The last text would fit in 64
  // bits and is refused all the same.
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

TEST(parse_time, a_time_refused_is_told_what_is_wrong_with_it) {
  const std::string format = ": give seconds since 1970 or YYYY-MM-DDTHH:MM:SS in UTC.\n";
  // The form is judged before the calendar: 2026-02-29x names a day that does not exist but gets
  // the message about the form, because of its x. Messages about a date or time of day quote the
  // whole argument first, then just the faulty part without its zone, as in 23:59:60.5 for
  // 23:59:60.5Z.
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"soon", "Invalid time soon" + format},
      {"2026-06-01T01", "Invalid time 2026-06-01T01" + format},
      {"2026-02-29x", "Invalid time 2026-02-29x" + format},
      {"2026-0A-01", "Invalid time 2026-0A-01" + format},
      {"2026-06-01T01:00+01:60", "Invalid time 2026-06-01T01:00+01:60" + format},
      // The form is right, the date or time of day is none.
      {"2026-02-29", "Invalid time 2026-02-29: the date 2026-02-29 does not exist.\n"},
      {"1900-02-29T00:00", "Invalid time 1900-02-29T00:00: the date 1900-02-29 does not exist.\n"},
      {"2026-04-31", "Invalid time 2026-04-31: the date 2026-04-31 does not exist.\n"},
      {"2026-13-01", "Invalid time 2026-13-01: the date 2026-13-01 does not exist.\n"},
      {"2026-06-00 12:00Z",
       "Invalid time 2026-06-00 12:00Z: the date 2026-06-00 does not exist.\n"},
      {"2026-06-01T24:00",
       "Invalid time 2026-06-01T24:00: the time of day 24:00 does not exist.\n"},
      {"2026-06-01 23:59:60.5Z",
       "Invalid time 2026-06-01 23:59:60.5Z: the time of day 23:59:60.5 does not exist.\n"},
  };
  for (const auto& c : cases) {
    try {
      parse_time(c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const run_failure& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message) << c.text;
      EXPECT_EQ(failure.kind, failure_kind::usage) << c.text;
    }
  }
  EXPECT_EQ(parse_time("2024-02-29").seconds, 1709164800);
}

TEST(parse_time_argument, window_bounds_round_toward_the_inside) {
  time_argument time;
  ASSERT_TRUE(parse_time_argument("100.5", time));
  // No whole stamp lies at 100.5, so as a first bound it moves up to 101 and as a last bound down
  // to 100. A window from 100.5 to 100.5 thus holds nothing.
  EXPECT_EQ(first_stamp_from(time), 101);
  EXPECT_EQ(last_stamp_until(time), 100);
  ASSERT_TRUE(parse_time_argument("-0.5", time));
  // -0.5 is stored as -1 and fraction 5, so the first bound goes up to 0 and the last is the
  // stored -1. Cutting toward zero would give 0 for both and let in a stamp past the window's end.
  EXPECT_EQ(first_stamp_from(time), 0);
  EXPECT_EQ(last_stamp_until(time), -1);
  ASSERT_TRUE(parse_time_argument("100", time));
  EXPECT_EQ(first_stamp_from(time), 100);
  EXPECT_EQ(last_stamp_until(time), 100);
  time_argument earlier;
  // The fractions are digits after the point, not integers: 45 must sort before 5, since 0.45 is
  // less than 0.5.
  ASSERT_TRUE(parse_time_argument("100.45", earlier));
  ASSERT_TRUE(parse_time_argument("100.5", time));
  EXPECT_LT(earlier, time);
}

// The records a range's pieces hold, in order, as (record number, stamp),
// where the record number follows from the piece's offset.
std::vector<std::pair<std::uint64_t, std::uint32_t>> pieces_of(const record_range& range,
                                                               std::uint16_t interval,
                                                               std::uint64_t most) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> held;
  const piece_source pieces = range.pieces();
  // A stream's pieces never run out, so most has to end both this loop and the inner one. It is
  // tested before pieces is called, so no piece is fetched once enough records are held.
  for (record_piece piece; held.size() < most && pieces(piece);) {
    // The ranges under test begin at offset 100, and two channels of two bytes make a record of 4,
    // so an offset of 108 means record 2.
    EXPECT_EQ((piece.offset - 100) % 4, 0);
    const auto first = static_cast<std::uint64_t>((piece.offset - 100) / 4);
    for (std::uint64_t k = 0; k < piece.count && held.size() < most; ++k) {
      held.emplace_back(first + k, piece.stamp + static_cast<std::uint32_t>(k) * interval);
    }
  }
  return held;
}

// Against the plain rule, record by record: a record is read where its
// printed stamp is in the window, whether the stamps wrap or not, for a file
// and for a stream (pieces without end).
TEST(window_range, the_pieces_hold_the_records_whose_printed_stamps_are_in_the_window) {
  struct range_case {
    std::int32_t start;
    std::uint16_t interval;
    long long records;
    std::int64_t begin, end;
  };
  const std::int64_t low = std::numeric_limits<std::int64_t>::min();
  const std::int64_t high = std::numeric_limits<std::int64_t>::max();
  // A records value of -1 stands for a stream. From 2147483600 in steps of 7, record 6 is stamped
  // 2147483642 and record 7 prints as -2147483647, so the window from -2147483648 to 2147483610
  // holds records 0 and 1, skips 2 to 6 and takes 7 onward: one window, two separate stretches.
  // With steps of 60000, 200000 records go round the 32-bit range more than twice and come back
  // into the window.
  const std::vector<range_case> cases = {
      {1000, 10, 100, 995, 1000},
      {1000, 10, 100, 1001, 1019},
      {1000, 10, 100, 1010, 1010},
      {1000, 10, 100, 0, 999},
      {1000, 10, 100, 1991, 5000},
      {1000, 10, 100, 1985, 5000},
      {1000, 10, 100, 1000, 1990},
      {1000, 10, 100, low, high},
      {1000, 10, 0, low, high},
      {1000, 0, 50, 0, 10},
      {1000, 0, 50, 0, 1000},
      {1000, 0, -1, 1000, 1000},
      // Stamps that wrap past 2^31 - 1 and print negative.
      {2147483600, 7, 100, 0, 10},
      {2147483600, 7, 100, low, -2147483600},
      {2147483600, 7, 100, 2147483640, high},
      {2147483600, 7, 100, -2147483648LL, 2147483610},
      {2147483600, 60000, 200000, -2147483000, -2147000000},
      {2147483000, 600, -1, low, high},
      {2147483600, 7, -1, 2147483640, high},
  };
  for (const range_case& c : cases) {
    wod_header header;
    header.start_time = c.start;
    header.interval = c.interval;
    header.channel_count = 2;
    time_window window;
    window.begin = c.begin;
    window.end = c.end;
    const std::uint64_t checked = c.records < 0 ? 3000 : static_cast<std::uint64_t>(c.records);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> expected;
    for (std::uint64_t k = 0; k < checked; ++k) {
      const std::uint32_t stamp = time_stamp_of(header, k);
      const auto printed = static_cast<std::int32_t>(stamp);
      if (printed >= window.begin && printed <= window.end) {
        expected.emplace_back(k, stamp);
      }
    }
    const record_range range = window_range(header, window, c.records, 3, 100);
    // For a file one record more than expected is asked for, so that a surplus record shows as a
    // mismatch. A stream may go on holding records past the 3000 checked, so just the expected
    // number is compared.
    const auto held = pieces_of(range, c.interval, expected.size() + (c.records < 0 ? 0 : 1));
    EXPECT_TRUE(held == expected) << c.start << " + k * " << c.interval << " in " << c.begin << ".."
                                  << c.end << ": " << held.size() << " of " << expected.size();
    EXPECT_EQ(range.known_rows, c.records < 0 ? -1 : static_cast<long long>(expected.size()));
    EXPECT_EQ(window_holds_record(header, window, checked), !expected.empty());
  }
}

TEST(window_range, an_empty_window_is_said_with_where_the_records_are) {
  wod_header header;
  // Three records from here at 600 apart have stamps 2147483000, 2147483600 and 2147484200, the
  // last of which prints as -2147483096. That one is in the first window below, so the first call
  // stays silent.
  header.start_time = 2147483000;
  header.interval = 600;
  std::string said;
  const warning_sink collect = [&said](const warning& w) { said += w.text; };
  // Stamps past 2^31 - 1 print negative: the window holds the wrapped ones.
  const record_stamps three = stamps_of(header, 3);
  warn_of_empty_window("wd", header, {-2147483648LL, -2147482000LL}, three, false, collect);
  EXPECT_EQ(said, "");
  // The records' times print in the form the bounds were given in.
  const struct {
    // Record times come out in ISO form if a bound was given as a date or iso_time is set,
    // otherwise as seconds. Bounds are quoted from their texts when they have them and from their
    // numbers when not; an open end reads as "the end".
    time_window window;
    bool iso_time;
    const char* said;
  } forms[] = {
      {{0, 10, "0", "10"},
       false,
       "No record of file wd is in the window from 0 to 10: its records run from 2147483000 to "
       "-2147483096.\n"},
      {{0, 10},
       false,
       "No record of file wd is in the window from 0 to 10: its records run from 2147483000 to "
       "-2147483096.\n"},
      {{0, 10, "1970-01-01", "10"},
       false,
       "No record of file wd is in the window from 1970-01-01 to 10: its records run from "
       "2038-01-19T03:03:20Z to 1901-12-13T20:55:04Z.\n"},
      {{2147558400, std::numeric_limits<std::int64_t>::max(), "2038-01-20", ""},
       false,
       "No record of file wd is in the window from 2038-01-20 to the end: its "
       "records run from 2038-01-19T03:03:20Z to 1901-12-13T20:55:04Z.\n"},
      {{0, 10, "0", "10"},
       true,
       "No record of file wd is in the window from 0 to 10: its records run from "
       "2038-01-19T03:03:20Z to 1901-12-13T20:55:04Z.\n"},
  };
  for (const auto& form : forms) {
    said.clear();
    warn_of_empty_window("wd", header, form.window, three, form.iso_time, collect);
    EXPECT_EQ(said, form.said) << form.window.begin_text << " " << form.window.end_text;
  }
  // A merged series the same.
  said.clear();
  warn_of_empty_window("a", header, {0, 10, "1970-01-01", "10"}, three, false, collect, {"a", "b"},
                       0);
  EXPECT_EQ(said,
            "No record of files a, b is in the window from 1970-01-01 to 10: their records run "
            "from 2038-01-19T03:03:20Z to 1901-12-13T20:55:04Z.\n");
  said.clear();
  warn_of_empty_window("wd", header, {0, 10}, stamps_of(header, 0), true, collect);
  EXPECT_EQ(said,
            "No record of file wd is in the window from 0 to 10: the file holds no record.\n");
}

}  // namespace
}  // namespace kalvero

namespace kalvero {
namespace {

// The records of a run in a window, counted one by one: where the first is,
// and how many follow it in the window (they must follow one another).
std::pair<std::uint64_t, std::uint64_t> counted_in_window(std::int64_t stamp, std::uint64_t count,
                                                          std::int64_t interval,
                                                          const time_window& window) {
  std::uint64_t from = 0;
  std::uint64_t held = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::int64_t t = stamp + static_cast<std::int64_t>(i) * interval;
    if (t >= window.begin && t <= window.end) {
      from = held == 0 ? i : from;
      ++held;
    }
  }
  // A window that holds no record has the one answer {0, 0}, wherever it lies, so clip_to_window
  // must not return a position together with a count of 0.
  return held == 0 ? std::pair<std::uint64_t, std::uint64_t>{0, 0}
                   : std::pair<std::uint64_t, std::uint64_t>{from, held};
}

// Every window's bounds around the run's stamps (between them, on them, past
// either end, open), for runs of every length up to 7 and intervals of 0 (one
// stamp repeated), 1 and 3, against the records counted one by one.
TEST(clip_to_window, holds_the_records_of_a_run_in_the_window) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  const std::int64_t stamp = 1000;
  for (const std::int64_t interval : {0, 1, 3}) {
    for (std::uint64_t count = 0; count <= 7; ++count) {
      std::vector<std::int64_t> bounds = {lowest, highest, stamp - 100, stamp + 100};
      // The longest run, seven records 3 apart, ends at 1018, so bounds from 998 to 1024 fall on
      // its stamps, between them and past both ends.
      for (std::int64_t t = stamp - 2; t <= stamp + 24; ++t) {
        bounds.push_back(t);
      }
      for (const std::int64_t begin : bounds) {
        for (const std::int64_t end : bounds) {
          if (begin > end) {
            continue;
          }
          time_window window;
          window.begin = begin;
          window.end = end;
          EXPECT_EQ(clip_to_window(stamp, count, interval, window),
                    counted_in_window(stamp, count, interval, window))
              << "interval " << interval << ", " << count << " records, window " << begin << " to "
              << end;
        }
      }
    }
  }
}

// A run without end (a stream's, of one stamp repeated): all of it or none.
TEST(clip_to_window, a_run_without_end_of_one_stamp_is_all_in_or_all_out) {
  constexpr std::uint64_t without_end = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::int64_t begin;
    std::int64_t end;
    bool in;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), true},
      {50, 50, true},
      {51, 60, false},
      {40, 49, false},
  };
  for (const auto& c : cases) {
    time_window window;
    window.begin = c.begin;
    window.end = c.end;
    const auto [from, count] = clip_to_window(50, without_end, 0, window);
    EXPECT_EQ(from, 0u) << c.begin << " to " << c.end;
    // The count has to come back as the full 2^64 - 1, which means without end, and not as some
    // lowered number. A count that large also rules out checking against counted_in_window.
    EXPECT_EQ(count, c.in ? without_end : 0u) << c.begin << " to " << c.end;
  }
}

}  // namespace
}  // namespace kalvero
