// The operator stage: each block's values made once on its worker, the
// plan's columns calibrated as evaluate_calibration calibrates a count, and
// the operators after it appending columns made from those before them.
#include "pipeline/block_operators.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "arrays/record_arrays.hpp"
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

// An operator that needs the record before a block is handed it calibrated,
// with its stamp, and asks the engine for it; a block without one has none.
TEST(block_operators, an_operator_that_needs_the_record_before_is_handed_it) {
  column_sources sources;
  sources.positions = {1, 0};
  sources.coefficients = {{0, 0.5}, {10, 1}};
  block_operator change;
  change.needs_before = true;
  change.adds = {{"STEP", "V"}};
  std::vector<double> firsts;
  change.apply = [&](block_values& values, std::size_t, std::size_t) {
    // The first record's change since the one before it, where there is one.
    firsts.push_back(values.before != nullptr ? values.column(0)[0] - values.before[0] : -1);
    ++values.columns;
  };
  operator_stage_handle stage = make_operator_stage(sources, 4, 1, {change});
  EXPECT_TRUE(stage.consumer.wants_record_before);
  EXPECT_FALSE(make_operator_stage(sources, 4, 1).consumer.wants_record_before);
  stage.consumer.start({1, 4}, 1);
  const unsigned char records[] = {1, 0, 8, 0};
  const unsigned char before[] = {3, 0, 2, 0};
  stage.consumer.process({records, 1, 0, 100}, 0, 0);
  EXPECT_EQ(stage_values(*stage.stage, 0).before, nullptr);
  stage.consumer.process({records, 1, 5, 100, before, 99}, 0, 0);
  const block_values& made = stage_values(*stage.stage, 0);
  ASSERT_NE(made.before, nullptr);
  EXPECT_EQ(made.before[0], 1.0);
  EXPECT_EQ(made.before[1], 13.0);
  EXPECT_EQ(made.before_stamp, 99U);
  EXPECT_EQ(firsts, (std::vector<double>{-1, 3}));
}

// The arrays store the stage's values as they store their own calibration's,
// whether the rows are known ahead or stored as a stream's are delivered.
TEST(block_operators, the_arrays_store_the_stages_values_as_their_own) {
  column_plan plan;
  plan.sources.positions = {2, 0, 1};
  plan.sources.coefficients = {{1, 0.25}, {-3, 0, 2e-9}, {0, 0, 0, 0, 0, 1e-21}};
  plan.columns.resize(3);
  wod_header header;
  header.channel_count = 3;
  header.interval = 2;
  const std::size_t records = 70;
  const std::vector<unsigned char> bytes = random_records(records, 3, 7);
  for (const long long known : {static_cast<long long>(records), -1LL}) {
    record_arrays own;
    record_arrays staged;
    operator_stage_handle stage = make_operator_stage(plan.sources, 6, header.interval);
    block_consumer plain = make_array_consumer(plan, header, known, own, nullptr);
    block_consumer from_stage = make_array_consumer(plan, header, known, staged, stage.stage.get());
    for (block_consumer* consumer : {&plain, &from_stage, &stage.consumer}) {
      consumer->start({1, 32}, 2);
    }
    for (std::size_t first = 0; first < records; first += 32) {
      const record_block block{bytes.data() + first * 6, std::min<std::size_t>(32, records - first),
                               first, static_cast<std::uint32_t>(100 + 2 * first)};
      plain.process(block, 0, 0);
      stage.consumer.process(block, 0, 0);
      from_stage.process(block, 0, 0);
      plain.deliver(0);
      from_stage.deliver(0);
    }
    finish_arrays(own, records);
    finish_arrays(staged, records);
    ASSERT_EQ(staged.values.size(), records * 3) << known;
    EXPECT_EQ(std::memcmp(own.values.data(), staged.values.data(), records * 3 * sizeof(double)), 0)
        << known;
    EXPECT_EQ(std::vector<std::int64_t>(own.time.begin(), own.time.end()),
              std::vector<std::int64_t>(staged.time.begin(), staged.time.end()))
        << known;
  }
}

}  // namespace
}  // namespace kalvero
