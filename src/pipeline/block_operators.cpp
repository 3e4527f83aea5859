/*
 * Turns each block of raw records into columns of calibrated values and lets a list of operators
 * append their own columns. make_operator_stage builds a consumer whose start sizes the state per
 * worker and whose process gathers the counts, calibrates them, then runs the operators in order.
 * Consumers placed later read the result through stage_values. Workers share the stage but each
 * touches only the entries at its own index, so process takes no lock.
 */
#include "pipeline/block_operators.hpp"

#include <algorithm>

#include "calibration/channel_table.hpp"
#include "wod/wod_reader.hpp"

namespace kalvero {

struct operator_stage {
  column_sources sources;
  std::size_t record_size = 0;
  std::uint16_t interval = 0;
  std::vector<block_operator> operators;
  std::size_t width = 0;  // every column, the operators' too
  // Each worker's: the block's counts of the plan's columns, and its values.
  std::vector<std::vector<std::uint16_t>> counts;
  std::vector<std::vector<double>> values;
  std::vector<block_values> made;
  std::vector<std::vector<double>> before;  // each worker's record before its block
};

namespace {

// The plan's columns' counts, a column's in a row, read from the records a
// few at a time (each record's line of the cache read once for all columns).
void gather_counts(const operator_stage& s, const record_block& block, std::uint16_t* counts) {
  // A block of 100 records is walked as records 0-31, 32-63, 64-95 and 96-99; the min above the
  // column loop keeps the last run inside the block.
  constexpr std::size_t together = 32;
  const std::size_t columns = s.sources.positions.size();
  for (std::size_t first = 0; first < block.count; first += together) {
    const std::size_t last = std::min(block.count, first + together);
    for (std::size_t c = 0; c < columns; ++c) {
      const std::size_t position = s.sources.positions[c];
      std::uint16_t* to = counts + c * block.count;
      for (std::size_t r = first; r < last; ++r) {
        to[r] = sample_at(block.records + r * s.record_size, position);
      }
    }
  }
}

}  // namespace

operator_stage_handle make_operator_stage(const column_sources& sources, std::size_t record_size,
                                          std::uint16_t interval,
                                          std::vector<block_operator> operators) {
  auto stage = std::make_shared<operator_stage>();
  stage->sources = sources;
  stage->record_size = record_size;
  stage->interval = interval;
  stage->operators = std::move(operators);
  stage->width = sources.positions.size();
  for (const block_operator& op : stage->operators) {
    // Room is counted for every operator up front: 3 plan columns and operators adding 1 and 2
    // give a width of 6.
    stage->width += op.adds.size();
  }
  operator_stage_handle handle;
  handle.stage = stage;
  block_consumer& consumer = handle.consumer;
  for (const block_operator& op : stage->operators) {
    consumer.wants_record_before = consumer.wants_record_before || op.needs_before;
  }
  // The closures hold the stage by shared pointer, so it outlives the handle for as long as a copy
  // of the consumer exists.
  consumer.start = [stage](const engine_choice& choice, std::size_t slots) {
    operator_stage& s = *stage;
    s.counts.assign(choice.workers, {});
    s.values.assign(choice.workers, {});
    s.made.assign(choice.workers, {});
    s.before.assign(choice.workers, std::vector<double>(s.sources.positions.size()));
    for (block_operator& op : s.operators) {
      if (op.start) {
        op.start(choice, slots);
      }
    }
  };
  consumer.process = [stage](const record_block& block, std::size_t slot, std::size_t worker) {
    operator_stage& s = *stage;
    const std::size_t columns = s.sources.positions.size();
    std::vector<std::uint16_t>& counts = s.counts[worker];
    std::vector<double>& values = s.values[worker];
    counts.resize(columns * block.count);
    // Sized before any pointer into it is taken, since growing may move the values.
    values.resize(s.width * block.count);
    gather_counts(s, block, counts.data());
    for (std::size_t c = 0; c < columns; ++c) {
      calibrate_counts(s.sources.coefficients[c], counts.data() + c * block.count, block.count,
                       values.data() + c * block.count);
    }
    block_values& made = s.made[worker];
    // Assigning the whole struct also resets before to null, so a pointer set for this worker's
    // previous block cannot linger.
    made = {block.first, block.stamp, s.interval, block.count, columns, values.data()};
    if (block.before != nullptr) {
      std::vector<double>& before = s.before[worker];
      for (std::size_t c = 0; c < columns; ++c) {
        before[c] = evaluate_calibration(s.sources.coefficients[c],
                                         sample_at(block.before, s.sources.positions[c]));
      }
      made.before = before.data();
      made.before_stamp = block.before_stamp;
    }
    // Order matters: an operator finds the columns of those before it and appends at made.columns.
    for (const block_operator& op : s.operators) {
      op.apply(made, slot, worker);
    }
  };
  return handle;
}

const block_values& stage_values(const operator_stage& stage, std::size_t worker) {
  return stage.made[worker];
}

}  // namespace kalvero
