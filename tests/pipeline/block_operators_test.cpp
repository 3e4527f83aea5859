// The operator stage: each block's values made once on its worker, the
// plan's columns calibrated as evaluate_calibration calibrates a count, and
// the operators after it appending columns made from those before them.
#include "pipeline/block_operators.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "calibration/channel_table.hpp"

namespace kalvero {
namespace {

// Records of channels samples each, every count random.
std::vector<unsigned char> random_records(std::size_t records, std::size_t channels,
                                          unsigned seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> bytes(records * channels * 2);
  for (unsigned char& byte : bytes) {
    byte = static_cast<unsigned char>(random());
  }
  return bytes;
}

TEST(block_operators, the_values_are_the_calibrated_counts_of_the_plans_columns) {
  const std::size_t channels = 5;
  column_sources sources;
  sources.positions = {3, 0, 3, 4};  // a channel twice, out of order
  sources.coefficients = {{0, 0.5}, {-40, 0, 0, 0, 0, 1e-20}, {1e300, 1e300}, {7}};
  struct block_case {
    std::size_t records;
    std::uint64_t first;
  };
  for (const block_case c :
       {block_case{1, 0}, block_case{31, 5}, block_case{33, 64}, block_case{1000, 1 << 20}}) {
    const std::vector<unsigned char> bytes =
        random_records(c.records, channels, static_cast<unsigned>(c.records));
    operator_stage_handle stage = make_operator_stage(sources, 2 * channels, 60);
    stage.consumer.start({2, 4}, 8);
    const record_block block{bytes.data(), c.records, c.first, 1000};
    stage.consumer.process(block, 3, 1);
    const block_values& made = stage_values(*stage.stage, 1);
    ASSERT_EQ(made.rows, c.records);
    ASSERT_EQ(made.columns, sources.positions.size());
    EXPECT_EQ(made.first, c.first);
    EXPECT_EQ(made.stamp, 1000U);
    EXPECT_EQ(made.interval, 60U);
    for (std::size_t col = 0; col < sources.positions.size(); ++col) {
      for (std::size_t r = 0; r < c.records; ++r) {
        const std::uint16_t count =
            sample_at(bytes.data() + r * 2 * channels, sources.positions[col]);
        const double expected = evaluate_calibration(sources.coefficients[col], count);
        ASSERT_EQ(std::memcmp(&made.column(col)[r], &expected, sizeof expected), 0)
            << "column " << col << " record " << r << " of " << c.records;
      }
    }
  }
}

// An operator after the calibration reads the columns before it and appends
// its own, on the worker that processes the block; its state is its own.
TEST(block_operators, an_operator_appends_columns_made_from_those_before_it) {
  column_sources sources;
  sources.positions = {0, 1};
  sources.coefficients = {{0, 1}, {0, 2}};
  block_operator sum;
  sum.adds = {{"SUM", "V"}};
  std::size_t started_slots = 0;
  sum.start = [&](const engine_choice&, std::size_t slots) { started_slots = slots; };
  std::vector<std::size_t> seen_workers;
  sum.apply = [&](block_values& values, std::size_t, std::size_t worker) {
    seen_workers.push_back(worker);
    double* out = values.column(values.columns);
    for (std::size_t r = 0; r < values.rows; ++r) {
      out[r] = values.column(0)[r] + values.column(1)[r];
    }
    ++values.columns;
  };
  block_operator twice;
  twice.adds = {{"TWICE_SUM", "V"}};
  twice.apply = [](block_values& values, std::size_t, std::size_t) {
    double* out = values.column(values.columns);
    for (std::size_t r = 0; r < values.rows; ++r) {
      out[r] = 2 * values.column(2)[r];
    }
    ++values.columns;
  };
  operator_stage_handle stage = make_operator_stage(sources, 4, 1, {sum, twice});
  stage.consumer.start({3, 16}, 6);
  EXPECT_EQ(started_slots, 6U);
  const unsigned char records[] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
  stage.consumer.process({records, 3, 0, 0}, 0, 2);
  const block_values& made = stage_values(*stage.stage, 2);
  ASSERT_EQ(made.columns, 4U);
  EXPECT_EQ(seen_workers, std::vector<std::size_t>{2});
  const std::vector<double> expected = {1, 3, 5, 4, 8, 12, 5, 11, 17, 10, 22, 34};
  EXPECT_EQ(std::vector<double>(made.values, made.values + 12), expected);
}

}  // namespace
}  // namespace kalvero
