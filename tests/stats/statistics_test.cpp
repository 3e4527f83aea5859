// The statistics and samples of records against plain references computed
// value by value, over every way the records come: in parts on several
// workers, one thread, a stream, stamps that wrap with a window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "calibration/calibration_loader.hpp"
#include "calibration/channel_table.hpp"
#include "plan/column_plan.hpp"
#include "stats/column_summary.hpp"
#include "stats/interval_samples.hpp"
#include "stats/statistics_pass.hpp"
#include "support/fixtures.hpp"
#include "wod/wod_input.hpp"

namespace kalvero {
namespace {

// Both loading the calibration and making the plan take a warning sink. These tests check figures
// only, so warnings are dropped.
const warning_sink ignore = [](const warning&) {};

// Channels: a line, a parabola whose top is inside the counts (its maximum
// is not at an extreme count), raw counts, and a stuck sensor.
const std::string calibration =
    "S\n"
    "01 LINE           0.5 0.001 0 V\n"
    "02 PARABOLA       -10 0.02 -0.0000005 C\n"
    "04 STUCK          1 1 0 A\n";

// The start is signed, as stamps are printed, and record r lies r * interval seconds after it.
// Each inner vector is one record, with a count for each of the channels 1 to 4.
struct records_case {
  std::string name;
  std::int32_t start;
  std::uint16_t interval;
  std::vector<std::vector<std::uint16_t>> records;
};

// The long input is 250000 records of four two-byte counts, 2,000,000 bytes. The fixed seed gives
// both tests the same records. In the wrapping input, record 92 is stamped 2147483644 and record
// 93 prints as -2147483645.
std::vector<records_case> cases() {
  std::mt19937 random(42);
  std::vector<std::vector<std::uint16_t>> long_records;
  for (int r = 0; r < 250000; ++r) {
    // The second column runs from 10000 to 29999, on both sides of the parabola's top at count
    // 20000, where the value is 190. The last is always 77, so its deviation must come out as
    // zero.
    long_records.push_back({static_cast<std::uint16_t>(random()),
                            static_cast<std::uint16_t>(10000 + random() % 20000),
                            static_cast<std::uint16_t>(random() % 7), 77});
  }
  std::vector<std::vector<std::uint16_t>> short_records(long_records.begin(),
                                                        long_records.begin() + 500);
  return {{"long, over a megabyte", 568000000, 1, long_records},
          {"short", 568000000, 60, short_records},
          {"stamps that wrap", 2147483000, 7, short_records}};
}

// The extremes start at opposite infinities and the counts at opposite ends of 16 bits, so the
// first record replaces them without a special case. The values are kept because the deviation
// needs the mean first.
struct reference_column {
  std::uint64_t records = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  std::int32_t min_time = 0, max_time = 0;
  long double sum = 0;
  std::vector<double> values;
  std::uint16_t min_count = 65535, max_count = 0;
};

// What one run needs, kept together. The members are filled in steps: the file is written into
// dir, opened, its header read into input, and the plan made from that header.
struct opened {
  testing::temp_dir dir;
  std::FILE* file = nullptr;
  accepted_input input;
  column_plan plan;
  ~opened() {
    if (file != nullptr) {
      std::fclose(file);
    }
  }
};

// One pass of the statistics over the window's records, as the run plan makes it.
records_summary measure(opened& o, const time_window& window, std::size_t threads,
                        const statistics_wanted& wanted) {
  // A negative record count means the length is not known in advance, as for a pipe. The range
  // then gets no descriptor and no offset, and the records are read from the FILE itself.
  const bool stream = o.input.records < 0;
  // For a regular file, ftello gives the position where accepting the header left it, so this must
  // come before any record is read.
  const record_range range =
      window_range(o.input.header, window, o.input.records, stream ? -1 : fileno(o.file),
                   stream ? 0 : ftello(o.file));
  // The consumer adds to these totals while blocks are read, so they are finished only after
  // read_record_blocks returns.
  statistics_totals totals;
  const block_consumer consumer = make_statistics_consumer(o.plan, o.input.header, wanted, totals);
  const record_reading reading = reading_for(o.input.header, range, stream ? o.file : nullptr);
  reading_outcome outcome;
  // The engine is chosen from the reading, the thread count and the consumers, so the same call
  // covers files and streams. A failed read is reported here, and the comparisons that follow
  // still run.
  EXPECT_TRUE(read_record_blocks(reading, {&consumer}, choose_engine(reading, threads, {&consumer}),
                                 {}, outcome));
  return finish_statistics(totals, wanted);
}

void open_case(opened& o, const records_case& c, const channel_table& table, bool stream) {
  testing::write_file(o.dir.file("wd"),
                      testing::wod_bytes(c.start, c.start, c.interval, {1, 2, 3, 4}, c.records));
  // Reading through cat gives a pipe, which has no size and cannot seek, so the same bytes take
  // the stream path.
  o.file = stream ? popen(("cat " + o.dir.file("wd")).c_str(), "r")
                  : std::fopen(o.dir.file("wd").c_str(), "rb");
  o.input = accept_wod_header(o.file, "wd", false, ignore);
  // The plan is made from the accepted header, so it cannot move above the line before.
  o.plan = make_column_plan(o.input.header, table, ignore);
}

// Three inputs, as file and stream, on 1, 2 and 4 threads make eighteen runs. All are held to the
// same reference, so the thread count and the way of reading must not change a figure beyond the
// tolerance.
TEST(statistics_pass, agrees_with_the_values_one_by_one) {
  channel_table table;
  // fmemopen lets the loader read the string as a file. It takes a non-const pointer, hence the
  // cast; mode "r" leaves the string unchanged.
  std::FILE* cal = fmemopen(const_cast<char*>(calibration.data()), calibration.size(), "r");
  load_calibration_stream(cal, "CAL", {"S"}, table, ignore);
  std::fclose(cal);
  for (const records_case& c : cases()) {
    for (const bool stream : {false, true}) {
      for (const std::size_t threads : {1, 2, 4}) {
        const std::string what =
            c.name + (stream ? ", stream, " : ", file, ") + std::to_string(threads);
        opened o;
        open_case(o, c, table, stream);
        // A window in the middle, across the wrap where the stamps wrap.
        time_window window;
        // Where stamps do not wrap, the window runs from 100 to 200000 seconds after the start.
        // That keeps records 100 to 200000 of the long input, and 2 to 499 of the short one, whose
        // records are 60 seconds apart.
        window.begin = c.start < 0 || c.start > 2147480000 ? -2147483648LL + 0 : c.start + 100;
        window.end = c.start > 2147480000 ? -2147481000LL : c.start + 200000;
        if (c.start > 2147480000) {
          // Stamps go up by 7 from 2147483000, so this window keeps records 43 (2147483301) to 92
          // (2147483644). The records after the wrap print negative and fall outside it.
          window.begin = 2147483300;
          window.end = 2147483647;
        }
        // Only the summary is asked for here: no interval length and no callback for samples.
        const records_summary got = measure(o, window, threads, {true, 0, {}});
        std::vector<reference_column> expected(o.plan.columns.size());
        // The stamp is counted unsigned, where passing 2^31 - 1 is well defined, and turned into
        // its signed printed form for each record.
        std::uint32_t stamp = static_cast<std::uint32_t>(c.start);
        for (const auto& record : c.records) {
          const auto printed = static_cast<std::int32_t>(stamp);
          // The stamp moves on before the window check, so that records outside the window still
          // take up their time.
          stamp += c.interval;
          // Both ends of the window are inclusive.
          if (printed < window.begin || printed > window.end) {
            continue;
          }
          for (std::size_t k = 0; k < o.plan.columns.size(); ++k) {
            // The plan says where a column's count lies in the record; k is only the column's
            // place in the results.
            const std::uint16_t count = record[o.plan.columns[k].position];
            const double value = evaluate_calibration(o.plan.columns[k].coefficients, count);
            reference_column& e = expected[k];
            ++e.records;
            if (value < e.min) {
              e.min = value, e.min_time = printed;
            }
            if (value > e.max) {
              e.max = value, e.max_time = printed;
            }
            // Count extremes are kept apart from value extremes, since they can come from
            // different records. On the parabola, count 20000 gives the largest value but is
            // neither the lowest nor the highest count.
            e.min_count = std::min(e.min_count, count);
            e.max_count = std::max(e.max_count, count);
            e.sum += value;
            e.values.push_back(value);
          }
        }
        // The sizes must match before the loop indexes both vectors, so this stops the test
        // instead of only noting a failure.
        ASSERT_EQ(got.columns.size(), expected.size()) << what;
        for (std::size_t k = 0; k < expected.size(); ++k) {
          const reference_column& e = expected[k];
          const column_summary& s = got.columns[k];
          const std::string column = what + ", column " + std::to_string(k);
          ASSERT_EQ(s.records, e.records) << column;
          // An empty window would make the comparisons meaningless and the mean below a division
          // by zero.
          ASSERT_GT(e.records, 0u) << column;
          EXPECT_EQ(s.min_value, e.min) << column;
          EXPECT_EQ(s.max_value, e.max) << column;
          EXPECT_EQ(s.min_time, e.min_time) << column;
          EXPECT_EQ(s.max_time, e.max_time) << column;
          EXPECT_EQ(s.min_count, e.min_count) << column;
          EXPECT_EQ(s.max_count, e.max_count) << column;
          const long double mean = e.sum / static_cast<long double>(e.records);
          long double spread = 0;
          for (const double v : e.values) {
            spread += (v - mean) * (v - mean);
          }
          const double std_dev = static_cast<double>(std::sqrt(spread / e.records));
          EXPECT_NEAR(s.mean, static_cast<double>(mean),
                      1e-12 * std::fabs(static_cast<double>(mean)) + 1e-300)
              << column;
          EXPECT_NEAR(s.std, std_dev, 1e-12 * std_dev + 1e-300) << column;
        }
      }
    }
  }
}

TEST(statistics_pass, samples_agree_with_the_values_grouped_by_interval) {
  channel_table table;
  std::FILE* cal = fmemopen(const_cast<char*>(calibration.data()), calibration.size(), "r");
  load_calibration_stream(cal, "CAL", {"S"}, table, ignore);
  std::fclose(cal);
  for (const records_case& c : cases()) {
    // One second puts each record in an interval of its own, seven groups up to seven of the long
    // input's records, and an hour groups many.
    for (const std::int64_t every : {1LL, 7LL, 3600LL}) {
      for (const std::size_t threads : {1, 4}) {
        const std::string what =
            c.name + ", every " + std::to_string(every) + ", " + std::to_string(threads);
        opened o;
        open_case(o, c, table, false);
        std::vector<interval_sample> got;
        // The default window leaves nothing out, matching the reference, which skips no record.
        // Samples are stored as they arrive, so their order is tested too.
        measure(o, {}, threads, {false, every, [&](const interval_sample& s) {
                                   got.push_back(s);
                                   return true;
                                 }});
        // The reference: each record into the interval of its printed stamp,
        // in order of first appearance (time order but where the stamps wrap).
        std::vector<std::int64_t> order;
        // The map sorts by start, which would put the negative starts after the wrap first. The
        // separate order vector keeps the order in which intervals appear.
        std::map<std::int64_t, std::vector<std::vector<double>>> groups;
        std::uint32_t stamp = static_cast<std::uint32_t>(c.start);
        for (const auto& record : c.records) {
          const auto printed = static_cast<std::int64_t>(static_cast<std::int32_t>(stamp));
          stamp += c.interval;
          // Division truncates toward zero, so negative stamps need their own branch to round
          // down: with every = 7, stamp -1 gives -((1 + 6) / 7) * 7 = -7. The arithmetic is 64-bit
          // because a start can lie below the smallest 32-bit stamp.
          const std::int64_t start =
              (printed >= 0 ? printed / every : -((-printed + every - 1) / every)) * every;
          // This check must come before groups[start] is used below, since that creates the entry
          // and the start would never be added to order.
          if (groups.find(start) == groups.end()) {
            order.push_back(start);
          }
          std::vector<double> values;
          for (const plan_column& column : o.plan.columns) {
            values.push_back(evaluate_calibration(column.coefficients, record[column.position]));
          }
          groups[start].push_back(values);
        }
        ASSERT_EQ(got.size(), order.size()) << what;
        for (std::size_t i = 0; i < order.size(); ++i) {
          const auto& rows = groups[order[i]];
          ASSERT_EQ(got[i].start, order[i]) << what;
          ASSERT_EQ(got[i].records, rows.size()) << what;
          for (std::size_t k = 0; k < o.plan.columns.size(); ++k) {
            // A group exists only once a record has been put in it, so the first row is there to
            // start from.
            double low = rows[0][k], high = rows[0][k];
            long double sum = 0;
            for (const auto& row : rows) {
              low = std::min(low, row[k]);
              high = std::max(high, row[k]);
              sum += row[k];
            }
            const sample_cell& cell = got[i].cells[k];
            EXPECT_EQ(cell.min, low) << what;
            EXPECT_EQ(cell.max, high) << what;
            // The count is checked by the value it gives, because on the parabola two counts can
            // share one value.
            EXPECT_EQ(evaluate_calibration(o.plan.columns[k].coefficients, cell.min_count), low);
            const double mean = static_cast<double>(sum / rows.size());
            // A cell does not carry its number of records; the sample holds it once for all
            // columns, so it is passed along.
            EXPECT_NEAR(cell_mean(cell, got[i].records), mean, 1e-12 * std::fabs(mean) + 1e-300)
                << what;
          }
        }
      }
    }
  }
}

// A channel stuck at one count: its mean is that value, in the summary and in
// every interval, however the sum of many equal values rounds.
TEST(statistics_pass, a_stuck_channel_has_the_mean_of_its_one_value) {
  channel_table table;
  // Count 2911 gives about -15.2489, a value with no exact binary form, so adding it 250000 times
  // builds up rounding error.
  const std::string stuck = "S\n3A BATT VOLTAGE   -67.0 0.017777777 0.0 V\n";
  std::FILE* cal = fmemopen(const_cast<char*>(stuck.data()), stuck.size(), "r");
  load_calibration_stream(cal, "CAL", {"S"}, table, ignore);
  std::fclose(cal);
  const records_case c{"stuck", 568000000, 1, std::vector<std::vector<std::uint16_t>>(250000, {2911})};
  // Zero asks for the summary instead of samples; the other lengths give from one record to a
  // whole day in an interval.
  for (const std::int64_t every : {0LL, 1LL, 7LL, 60LL, 3600LL, 86400LL}) {
    for (const std::size_t threads : {1, 4}) {
      opened o;
      testing::write_file(o.dir.file("wd"), testing::wod_bytes(c.start, c.start, c.interval, {0x3A},
                                                               c.records));
      o.file = std::fopen(o.dir.file("wd").c_str(), "rb");
      o.input = accept_wod_header(o.file, "wd", false, ignore);
      o.plan = make_column_plan(o.input.header, table, ignore);
      const double value = evaluate_calibration(o.plan.columns[0].coefficients, 2911);
      std::size_t intervals = 0;
      const records_summary summary =
          measure(o, {}, threads, {every == 0, every, [&](const interval_sample& sample) {
                                     ++intervals;
                                     // The comparison is exact, unlike the tolerance used for
                                     // mixed values. A plain sum divided by the record count could
                                     // miss in the last digits.
                                     EXPECT_EQ(cell_mean(sample.cells[0], sample.records), value)
                                         << every << ", " << threads;
                                     return true;
                                   }});
      if (every == 0) {
        EXPECT_EQ(summary.columns[0].mean, value) << threads;
        // A mean off by even the last bit would leave a small deviation in every record, so an
        // exact zero also confirms the mean.
        EXPECT_EQ(summary.columns[0].std, 0.0) << threads;
      } else {
        // The means are checked inside the callback, so without this the test would pass if no
        // sample ever came.
        EXPECT_GT(intervals, 0u);
      }
    }
  }
}

// The value 99999999999 is all digits and fits in 64 bits, yet it must be refused, so there is an
// upper limit as well as the lower one of 1. Empty text, a sign and a fraction are failures too,
// never rounded or taken as zero.
TEST(parse_every, whole_seconds_from_one) {
  EXPECT_EQ(parse_every("1"), 1);
  EXPECT_EQ(parse_every("86400"), 86400);
  for (const char* text : {"0", "1.5", "x", "", "-5", "99999999999"}) {
    EXPECT_THROW(parse_every(text), run_failure) << text;
  }
}

}  // namespace
}  // namespace kalvero
