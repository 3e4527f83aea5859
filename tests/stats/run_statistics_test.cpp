// The statistics kernel against a plain loop over the values, over the
// shapes that change its code paths: widths around its groups of eight
// columns, every polynomial degree, picked (scattered) positions, and
// records measured in parts and merged.
#include "stats/run_statistics.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "calibration/channel_table.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {
namespace {

// The columns to measure can be fewer than the positions a record holds, and in another order. The
// record size follows from positions_in_record, while the number of results follows from
// positions.
struct kernel_case {
  std::string name;
  std::size_t positions_in_record;
  std::vector<std::size_t> positions;  // the columns' sample positions
};

std::vector<kernel_case> kernel_cases() {
  std::vector<kernel_case> cases = {{"one column", 1, {0}},
                                    {"a group of eight", 8, {0, 1, 2, 3, 4, 5, 6, 7}},
                                    {"nine: a group and one", 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
                                    {"picked, out of order", 12, {11, 3, 7, 0, 5}}};
  // Forty columns make five full groups of eight with nothing left over, and the cycle of six
  // polynomials falls differently in each of the first three groups.
  kernel_case forty{"forty", 40, {}};
  for (std::size_t p = 0; p < 40; ++p) {
    forty.positions.push_back(p);
  }
  cases.push_back(forty);
  return cases;
}

// Coefficients of every degree from 0 to 5 in turn, some with large
// leading terms (values far from the counts) and a zero high coefficient
// below a non-zero one.
std::array<double, 6> coefficients_for(std::size_t column) {
  // The choice goes by column index, so neighbouring columns in a group differ in degree. The
  // one-column case meets only the constant and the five picked columns stop at degree 4, so
  // degree 5 needs the cases with eight or more columns.
  switch (column % 6) {
    case 0:
      return {3.25, 0, 0, 0, 0, 0};
    case 1:
      return {-40.0, 0.5, 0, 0, 0, 0};
    case 2:
      return {-10, 0.02, -5e-7, 0, 0, 0};
    case 3:
      return {1e6, -3.0, 0, 1e-12, 0, 0};
    case 4:
      return {0, 1, 1e-5, -1e-10, 2e-16, 0};
    default:
      return {34.26685, -9.137807e-04, -5.439287e-09, 3.483457e-13, -8.110736e-18, -7.992420e-23};
  }
}

TEST(measure_records, gives_the_values_figures_one_by_one) {
  // The fixed seed gives the same records on every run. The generator is shared by the cases, so
  // adding or reordering one changes the records of those after it.
  std::mt19937 random(11);
  for (const kernel_case& k : kernel_cases()) {
    column_sources sources;
    sources.positions = k.positions;
    for (std::size_t c = 0; c < k.positions.size(); ++c) {
      // Coefficients go with the column's index, not its sample position: in the picked case
      // column 0 reads position 11 but uses the constant polynomial.
      sources.coefficients.push_back(coefficients_for(c));
    }
    const statistics_kernel kernel = make_statistics_kernel(sources, true);
    const std::size_t size = 2 * k.positions_in_record;
    const std::size_t count = 5000;
    std::vector<unsigned char> records(count * size);
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t p = 0; p < k.positions_in_record; ++p) {
        // Narrow counts in some columns, so that extremes repeat (ties keep the first).
        const std::uint16_t v = static_cast<std::uint16_t>(p % 3 == 0 ? random() % 5 : random());
        // Each count takes two bytes, low byte first: 258 is stored as 2, then 1.
        records[r * size + 2 * p] = static_cast<unsigned char>(v & 0xFF);
        records[r * size + 2 * p + 1] = static_cast<unsigned char>(v >> 8);
      }
    }
    // Whole, and in parts cut where no chunk would end, merged.
    std::vector<column_statistics> whole(k.positions.size());
    // Stamps 7 s apart from 568000000 + 700: record r at 568000700 + 7 r.
    measure_records(kernel, records.data(), count, size, {100, 568000700, 7}, whole.data());
    // These start empty, so the first merge also checks that merging into empty statistics gives
    // the part's own figures, extremes and stamps included.
    std::vector<column_statistics> parts(k.positions.size());
    // The parts hold 1, 776 and 4223 records, together the 5000 of the whole run.
    for (const auto& [from, to] : {std::pair{0, 1}, std::pair{1, 777}, std::pair{777, 5000}}) {
      std::vector<column_statistics> part(k.positions.size());
      // Each part needs the index and stamp of its own first record. For the part from 777 they
      // are 877 and 568006139; with the whole run's origin, the merged extremes would carry the
      // wrong stamps.
      measure_records(kernel, records.data() + from * size, to - from, size,
                      {static_cast<std::uint64_t>(100 + from),
                       static_cast<std::uint32_t>(568000700 + 7 * from), 7},
                      part.data());
      for (std::size_t c = 0; c < part.size(); ++c) {
        // Parts are merged in record order, so that an extreme found in two parts keeps the
        // earlier stamp.
        merge_statistics(parts[c], part[c]);
      }
    }
    for (std::size_t c = 0; c < k.positions.size(); ++c) {
      double min = 0, max = 0;
      std::uint32_t min_stamp = 0, max_stamp = 0;
      std::uint16_t low = 65535, high = 0;
      long double sum = 0;
      std::vector<double> values;
      for (std::size_t r = 0; r < count; ++r) {
        const std::uint16_t raw = sample_at(records.data() + r * size, k.positions[c]);
        const double v = evaluate_calibration(sources.coefficients[c], raw);
        const auto stamp = static_cast<std::uint32_t>(568000700 + 7 * r);
        // The strict comparison keeps the first of equal values, and the first record sets both
        // extremes whatever the zeros above. For the constant polynomial both stamps therefore
        // stay at record 0.
        if (r == 0 || v < min) min = v, min_stamp = stamp;
        if (r == 0 || v > max) max = v, max_stamp = stamp;
        low = std::min(low, raw);
        high = std::max(high, raw);
        sum += v;
        values.push_back(v);
      }
      const long double mean = sum / count;
      // The deviation takes a second loop over the stored values, because it needs the finished
      // mean. It divides by count, not count - 1.
      long double squares = 0;
      for (const double v : values) {
        squares += (v - mean) * (v - mean);
      }
      const double std = std::sqrt(static_cast<double>(squares / count));
      for (const column_statistics* s : {&whole[c], &parts[c]}) {
        const std::string where = k.name + ", column " + std::to_string(c);
        EXPECT_EQ(s->records, count) << where;
        // Extremes are compared exactly: the kernel has to give the same double as
        // evaluate_calibration, not just a close one.
        EXPECT_EQ(s->min, min) << where;
        EXPECT_EQ(s->max, max) << where;
        EXPECT_EQ(s->min_stamp, min_stamp) << where;
        EXPECT_EQ(s->max_stamp, max_stamp) << where;
        // The stored count is checked through its value, since several counts can give the same
        // one: with the constant polynomial every count gives 3.25.
        EXPECT_EQ(evaluate_calibration(sources.coefficients[c], s->min_value_count), min) << where;
        EXPECT_EQ(evaluate_calibration(sources.coefficients[c], s->max_value_count), max) << where;
        EXPECT_EQ(s->low_count, low) << where;
        EXPECT_EQ(s->high_count, high) << where;
        const double got_mean = statistics_total(*s) / count;
        // The tolerance scales with the mean, and the tiny added term keeps it above zero when the
        // mean is zero.
        EXPECT_NEAR(got_mean, static_cast<double>(mean),
                    1e-12 * std::fabs(static_cast<double>(mean)) + 1e-300)
            << where;
        // The sum of squared deviations is held in two terms, which must be added before dividing.
        // For a constant column the tolerance is only 1e-300, so the result has to be practically
        // zero.
        EXPECT_NEAR(std::sqrt((s->squares + s->squares_lost) / count), std, 1e-12 * std + 1e-300)
            << where;
      }
    }
  }
}

// What rides on the values sees each record once, in order, with the value
// and count the figures are made of.
TEST(measure_records, shows_every_chunk_in_order) {
  column_sources sources;
  // Records hold three positions. The columns take the third and then the first, so a kernel that
  // assumed record order or adjacent columns would show here.
  sources.positions = {2, 0};
  sources.coefficients = {coefficients_for(5), coefficients_for(2)};
  const statistics_kernel kernel = make_statistics_kernel(sources, false);
  const std::size_t size = 6;
  const std::size_t count = 3000;
  std::vector<unsigned char> records(count * size);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i] = static_cast<unsigned char>(i * 37 + i / 7);
  }
  // The callback is a lambda without captures, so everything it needs travels through the context
  // pointer. The index in next starts at 50 to match the origin given to measure_records.
  struct seen {
    const std::vector<unsigned char>* records;
    const column_sources* sources;
    std::uint64_t next = 50;
    bool all_equal = true;
  } s{&records, &sources};
  chunk_observer observer{
      [](void* context, const chunk_view& chunk) {
        auto& s = *static_cast<seen*>(context);
        // Each chunk must start where the last one ended, so a gap, a repeat or a swap clears
        // all_equal for good.
        s.all_equal = s.all_equal && chunk.first == s.next;
        for (std::size_t r = 0; r < chunk.rows; ++r) {
          const unsigned char* record = s.records->data() + (chunk.first - 50 + r) * 6;
          for (std::size_t c = 0; c < 2; ++c) {
            const std::uint16_t raw = sample_at(record, s.sources->positions[c]);
            // Rows lie stride elements apart, which need not equal the number of columns, so the
            // index is r * stride + c for values and counts alike.
            const double v = chunk.values[r * chunk.stride + c];
            s.all_equal = s.all_equal && chunk.counts[r * chunk.stride + c] == raw &&
                          v == evaluate_calibration(s.sources->coefficients[c], raw) &&
                          v >= chunk.low[c] && v <= chunk.high[c];
          }
        }
        s.next += chunk.rows;
      },
      &s};
  std::vector<column_statistics> figures(2);
  measure_records(kernel, records.data(), count, size, {50, 568000000, 1}, figures.data(),
                  &observer);
  EXPECT_TRUE(s.all_equal);
  // If no chunk came, or the last ones were missing, all_equal would still be true. The end index,
  // 3050, catches that.
  EXPECT_EQ(s.next, 50 + count);
}

// The extremes' stamps are the first record's that holds each, also where
// the extreme is infinite, repeats across the chunks, or follows a value
// that is not a number; each case's counts repeat a pattern, one column.
TEST(measure_records, stamps_the_first_record_of_each_extreme) {
  struct extreme_case {
    std::string name;
    std::array<double, 6> coefficients;
    std::vector<std::uint16_t> pattern;  // record r's count: pattern[r % size], from record 0
    std::uint32_t min_record;
    std::uint32_t max_record;
  };
  const std::vector<extreme_case> cases = {
      // 0 for count 0, +inf above: the highest is met first at record 1.
      {"plus infinity repeated", {0, 1e308, 1e308, 0, 0, 0}, {0, 3, 0, 5}, 0, 1},
      {"minus infinity repeated", {0, -1e308, -1e308, 0, 0, 0}, {2, 0, 2, 0, 9}, 0, 1},
      // The lowest count 7 first at record 1000, after many chunks of higher ones.
      {"the lowest late, the highest early", {-40.0, 0.5, 0, 0, 0, 0}, {}, 1000, 3},
      // -inf for count 0 and not a number above: the first value, not a
      // number, is kept as both extremes, as a plain loop keeps it.
      {"not a number first",
       {-std::numeric_limits<double>::infinity(), 1e308, 1e308, 0, 0, 0},
       {1, 0, 1},
       0,
       0},
      {"ties everywhere", {1.5, 0, 0, 0, 0, 0}, {4, 9, 4}, 0, 0},
  };
  for (const extreme_case& e : cases) {
    column_sources sources;
    sources.positions = {1};
    sources.coefficients = {e.coefficients};
    const statistics_kernel kernel = make_statistics_kernel(sources, true);
    const std::size_t size = 4;
    const std::size_t count = 3000;
    std::vector<unsigned char> records(count * size);
    for (std::size_t r = 0; r < count; ++r) {
      std::uint16_t raw = 0;
      if (e.pattern.empty()) {
        raw = r == 1000 ? 7 : r == 3 || r == 2500 ? 900 : static_cast<std::uint16_t>(100 + r % 50);
      } else {
        raw = e.pattern[r % e.pattern.size()];
      }
      records[r * size + 2] = static_cast<unsigned char>(raw & 0xFF);
      records[r * size + 3] = static_cast<unsigned char>(raw >> 8);
    }
    column_statistics s;
    measure_records(kernel, records.data(), count, size, {0, 1000000, 2}, &s);
    EXPECT_EQ(s.min_stamp, 1000000 + 2 * e.min_record) << e.name;
    EXPECT_EQ(s.max_stamp, 1000000 + 2 * e.max_record) << e.name;
    const std::uint16_t min_raw = sample_at(records.data() + e.min_record * size, 1);
    const std::uint16_t max_raw = sample_at(records.data() + e.max_record * size, 1);
    EXPECT_EQ(s.min_value_count, min_raw) << e.name;
    EXPECT_EQ(s.max_value_count, max_raw) << e.name;
  }
}

// A block's intervals measured in one go give each interval the figures
// measure_records gives it alone, bit for bit, whatever their lengths
// (one record, across a chunk, a chunk exactly, values not finite).
TEST(measure_cells, gives_each_part_the_figures_of_its_records_alone) {
  struct cells_case {
    std::string name;
    std::vector<std::size_t> positions;
    std::vector<std::size_t> lengths;
  };
  std::vector<std::size_t> forty;
  for (std::size_t p = 0; p < 40; ++p) {
    forty.push_back(p);
  }
  const std::vector<cells_case> cases = {
      {"one record each", forty, std::vector<std::size_t>(700, 1)},
      {"mixed, across chunks", forty, {1, 2, 600, 3, 409, 410, 818, 1, 1500}},
      {"one column, a chunk of 512 and more", {0}, {512, 513, 1, 1024, 5}},
      {"picked, out of order", {11, 3, 7, 0, 5}, {7, 1, 2000, 4}}};
  std::mt19937 random(5);
  for (const cells_case& k : cases) {
    column_sources sources;
    sources.positions = k.positions;
    for (std::size_t c = 0; c < k.positions.size(); ++c) {
      sources.coefficients.push_back(coefficients_for(c));
    }
    // Values that are not finite: -inf for count 0, not a number above it.
    sources.coefficients.back() = {-std::numeric_limits<double>::infinity(), 1e308, 1e308, 0, 0, 0};
    const statistics_kernel kernel = make_statistics_kernel(sources, false);
    const std::size_t size = 2 * 40;
    std::size_t count = 0;
    for (const std::size_t n : k.lengths) {
      count += n;
    }
    std::vector<unsigned char> records(count * size);
    for (std::size_t i = 0; i < records.size(); ++i) {
      records[i] = static_cast<unsigned char>(random() % 7 == 0 ? 0 : random());
    }
    const std::size_t width = k.positions.size();
    std::vector<sample_cell> cells(k.lengths.size() * width);
    measure_cells(kernel, records.data(), size, k.lengths.data(), k.lengths.size(), cells.data());
    std::size_t from = 0;
    for (std::size_t p = 0; p < k.lengths.size(); ++p) {
      std::vector<column_statistics> alone(width);
      measure_records(kernel, records.data() + from * size, k.lengths[p], size,
                      {from, static_cast<std::uint32_t>(1000 + from), 1}, alone.data());
      for (std::size_t c = 0; c < width; ++c) {
        const sample_cell& got = cells[p * width + c];
        const column_statistics& want = alone[c];
        const std::string where =
            k.name + ", part " + std::to_string(p) + ", column " + std::to_string(c);
        auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
        EXPECT_EQ(bits(got.min), bits(want.min)) << where;
        EXPECT_EQ(bits(got.max), bits(want.max)) << where;
        EXPECT_EQ(bits(got.sum), bits(want.sum)) << where;
        EXPECT_EQ(bits(got.lost), bits(want.sum_lost)) << where;
        EXPECT_EQ(got.min_count, want.min_value_count) << where;
        EXPECT_EQ(got.max_count, want.max_value_count) << where;
      }
      from += k.lengths[p];
    }
  }
}

}  // namespace
}  // namespace kalvero
